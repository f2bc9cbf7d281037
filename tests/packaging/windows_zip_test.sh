#!/usr/bin/env bash
# The Windows zip of a small game (fixture/, with its own name, maker,
# version, icon, application id and save folder), cross-built as
# scripts/package.sh builds it, and met as a player meets it under Wine:
#   - the zip holds <Name>.exe, <name>-save.exe, the loader, the notices of
#     what the link pulled in and a README.txt naming the game's files;
#   - the program carries the game's name, maker, version and icon (read back
#     from the file with windres and wrestool);
#   - the programs and the installer are signed by the signing command (a
#     throwaway certificate's), and the signatures verify;
#   - only the game ships: no dot-files, nothing that .vantorelignore names;
#   - on a machine without the WebView2 Runtime (Wine has none) it says, in a
#     box titled with the game's name, that the game needs it, and ends 1
#     once the box is closed;
#   - the installer (NSIS), silent: the program in %LOCALAPPDATA%\Programs,
#     a Start-menu shortcut, an Apps & features entry, the WebView2 Runtime's
#     installer that the game ships run where the runtime is missing; its
#     silent uninstall takes them all out and leaves the player's saves.
#
#   windows_zip_test.sh SOURCE_DIR WORK_DIR WEBVIEW2_SDK WINE WINEPREFIX [CMAKE_ARGS...]
set -euo pipefail

src=$1
work=$2
sdk=$3
wine=$4
prefix=$5
shift 5
here=$src/tests/packaging
name=star-pilot
program="Star Pilot.exe"
version=1.2.0

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

eventually() {
  local seconds=$1
  shift
  local until=$((SECONDS + seconds))
  until "$@"; do
    ((SECONDS < until)) || return 1
    sleep 0.5
  done
}

rm -rf "$work/dist" "$work/zip" "$work/game" "$work/sign" "$work/saves"
mkdir -p "$work/sign"
work=$(cd "$work" && pwd)
cp -r "$here/fixture" "$work/game"
mkdir -p "$work/game/.git" "$work/game/.github/workflows"
echo "ref: refs/heads/main" >"$work/game/.git/HEAD"
echo "name: pages" >"$work/game/.github/workflows/pages.yml"
echo "*.psd" >"$work/game/.gitignore"
touch "$work/game/assets/ship.psd"
echo "*.psd" >"$work/game/.vantorelignore"

# A throwaway code-signing certificate, and the signing command that uses it.
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$work/sign/key.pem" -out "$work/sign/cert.pem" -days 2 \
  -subj "/CN=Star Makers test signing" -addext extendedKeyUsage=codeSigning >/dev/null 2>&1 || fail "no certificate"
openssl pkcs12 -export -out "$work/sign/cert.p12" -inkey "$work/sign/key.pem" -in "$work/sign/cert.pem" \
  -passout pass:throwaway || fail "no PKCS#12 file"
sign="osslsigncode sign -pkcs12 $work/sign/cert.p12 -pass throwaway -n Star\\ Pilot -in @in@ -out @out@"
signed() {
  osslsigncode verify -CAfile "$work/sign/cert.pem" -in "$1" >"$work/sign/verify.log" 2>&1 &&
    grep -q "Signature verification: ok" "$work/sign/verify.log"
}

# A stand-in for the WebView2 Runtime's installer that the game ships: it
# writes its arguments where VTL_STANDIN_MARKER says.
cat >"$work/sign/standin.c" <<'STANDIN'
#include <stdio.h>
#include <stdlib.h>
#include <windows.h>
int main(void) {
  const char* marker = getenv("VTL_STANDIN_MARKER");
  FILE* f = marker ? fopen(marker, "w") : NULL;
  if (!f) return 3;
  fprintf(f, "%s\n", GetCommandLineA());
  fclose(f);
  return 0;
}
STANDIN
x86_64-w64-mingw32-gcc-posix -O2 -o "$work/sign/MicrosoftEdgeWebview2Setup.exe" "$work/sign/standin.c" ||
  fail "no stand-in WebView2 installer"

cmake -S "$src" -B "$work/build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$src/cmake/toolchains/mingw-w64.cmake" \
  -DCMAKE_BUILD_TYPE=Release -DVTL_BUILD_TESTS=OFF -DVTL_BUILD_BENCH=OFF -DVTL_REQUIRE_WEBVIEW2=ON \
  -DVTL_WEBVIEW2_SDK="$sdk" -DVTL_GAME_DIR="$work/game" -DVTL_PRODUCT_NAME="Star Pilot" -DVTL_VERSION=$version \
  -DVTL_SAVE_FOLDER_NAME="Star Saves" -DVTL_ICON="$here/fixture-icon.png" -DVTL_APP_ID=com.example.StarPilot \
  -DVTL_COMPANY_NAME="Star Makers" -DVTL_COPYRIGHT="Copyright (C) 2026 Star Makers" -DVTL_SIGN_COMMAND="$sign" \
  -DVTL_WEBVIEW2_INSTALLER="$work/sign/MicrosoftEdgeWebview2Setup.exe" "$@" >"$work/configure.log" ||
  fail "configure: $(tail -20 "$work/configure.log")"
cmake --build "$work/build" >"$work/build.log" || fail "build: $(tail -20 "$work/build.log")"
(cd "$work/build" && cpack -B "$work/dist" -G ZIP >"$work/cpack.log") || fail "cpack: $(tail -20 "$work/cpack.log")"
zip=$work/dist/$name-$version-windows-x64.zip
installer=$work/dist/$name-$version-windows-x64-setup.exe
[[ -f $zip && -f $installer ]] || fail "no zip and installer: $(ls "$work/dist")"
unzip -q "$zip" -d "$work/zip"
folder=$work/zip/$name-$version-windows-x64

for file in "$program" $name-save.exe WebView2Loader.dll THIRD-PARTY-NOTICES.txt README.txt game.html assets/game.js; do
  [[ -f $folder/$file ]] || fail "the zip has no $file: $(cd "$folder" && find . | sort)"
done
left_out=$(cd "$folder" && find . -mindepth 1 \( -name '.*' -o -name '*.psd' \))
[[ -z $left_out ]] || fail "the zip carries what is not the game's: $left_out"
for file in "$folder/$program" "$folder/$name-save.exe" "$installer"; do
  signed "$file" || fail "$file: no signature that verifies: $(cat "$work/sign/verify.log")"
done
for words in "David M. Gay" "Lucent Technologies" winpthreads "WebView2 loader"; do
  grep -qF "$words" "$folder/THIRD-PARTY-NOTICES.txt" || fail "the notices lack $words"
done
for words in "Start $program" 'Star Saves' "$name-save.exe where" "Extract everything"; do
  grep -qF "$words" "$folder/README.txt" || fail "README.txt lacks \"$words\""
done

# The version information and the icon, read back from the program.
resources=$(x86_64-w64-mingw32-windres -i "$folder/$program" -O rc 2>/dev/null) || fail "windres cannot read $program"
for value in '"ProductName", "Star Pilot"' '"CompanyName", "Star Makers"' \
  '"LegalCopyright", "Copyright (C) 2026 Star Makers"' "\"FileVersion\", \"$version\"" \
  "\"OriginalFilename\", \"$program\""; do
  grep -qF "VALUE $value" <<<"$resources" || fail "the version information lacks $value"
done
# The icon at every size that Windows shows, 256 the game's own PNG.
wrestool -x -t14 "$folder/$program" >"$work/icon.ico" || fail "no icon in $program"
frames=$(icotool -l "$work/icon.ico" | sed -E 's/.*--width=([0-9]+).*/\1/' | sort -n | paste -sd' ')
[[ $frames == "16 20 24 32 40 48 64 256" ]] || fail "the icon's sizes are $frames"
icotool -x -w 256 -o "$work/icon-256.png" "$work/icon.ico" || fail "no 256 frame"
[[ $(identify -format '%wx%h' "$work/icon-256.png") == 256x256 ]] || fail "the 256 frame is not 256 x 256"
wrestool -x --raw -t24 "$folder/$program" | grep -qF 'name="com.example.StarPilot"' ||
  fail "the manifest's identity is not the game's"

# Under Wine, where no WebView2 Runtime is installed: the box, then status 1.
exec 3< <(exec Xvfb -displayfd 4 -screen 0 1280x800x24 -nolisten tcp 4>&1 2>"$work/xvfb.log")
xvfb_pid=$!
read -r -t 30 display <&3 || fail "Xvfb did not start: $(cat "$work/xvfb.log")"
export DISPLAY=:$display
# At the end the prefix's server goes too, before its display: a window test
# started while it lived would join it, and its desktop, whose display is
# gone, would show no window.
trap 'kill ${wine_pid:-} 2>/dev/null || true; WINEPREFIX="$prefix" wineserver -k 2>/dev/null || true; kill $xvfb_pid 2>/dev/null || true' EXIT

(cd "$folder" && exec env WINEPREFIX="$prefix" WINEDEBUG=trace+msgbox VTL_SAVE_DIR="Z:$work/saves" "$wine" "$program" \
  >"$work/wine.out" 2>"$work/wine.log") &
wine_pid=$!
eventually 120 grep -qF "needs the Microsoft Edge WebView2 Runtime" "$work/wine.log" ||
  fail "no box about the WebView2 Runtime: $(grep -i msgbox "$work/wine.log" | head -20)"
box=""
eventually 30 bash -c "xdotool search --name '^Star Pilot\$' >/dev/null" || fail "no window titled Star Pilot"
box=$(xdotool search --name '^Star Pilot$' | head -1)
# No, as a player who does not want the download page now.
eventually 30 bash -c "xdotool key --window $box n; sleep 1; ! kill -0 $wine_pid 2>/dev/null" ||
  fail "the program did not end once the box was closed"
status=0
wait "$wine_pid" || status=$?
wine_pid=
[[ $status -eq 1 ]] || fail "the program ended with status $status, not 1"

# The installer, silent, as a player's machine without the WebView2 Runtime
# meets it; the saves that the game made stay through the uninstall.
user_dir=$(WINEPREFIX="$prefix" WINEDEBUG=-all "$wine" cmd /c echo %USERPROFILE% 2>/dev/null | tr -d '\r')
user_dir=$prefix/drive_c/users/${user_dir##*\\}
installed="$user_dir/AppData/Local/Programs/Star Pilot"
shortcut="$user_dir/AppData/Roaming/Microsoft/Windows/Start Menu/Programs/Star Pilot.lnk"
key='HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\com.example.StarPilot'
saves_left="$user_dir/AppData/Roaming/Star Saves/GameData.json"
mkdir -p "$(dirname "$saves_left")"
echo '{"max":3}' >"$saves_left"
reg() { WINEPREFIX="$prefix" WINEDEBUG=-all "$wine" reg "$@" 2>/dev/null | tr -d '\r'; }
WINEPREFIX="$prefix" WINEDEBUG=-all VTL_STANDIN_MARKER="Z:$work/standin-ran.txt" "$wine" "$installer" /S \
  >"$work/install.log" 2>&1 || fail "the silent install failed: $(cat "$work/install.log")"
for file in "$program" $name-save.exe WebView2Loader.dll game.html assets/game.js uninstall.exe; do
  [[ -f $installed/$file ]] || fail "the install has no $file: $(ls -R "$installed" 2>&1)"
done
signed "$installed/uninstall.exe" || fail "the uninstaller: no signature that verifies: $(cat "$work/sign/verify.log")"
[[ -f $shortcut ]] || fail "no Start-menu shortcut at $shortcut"
entry=$(reg query "$key")
for value in "DisplayName    REG_SZ    Star Pilot" "Publisher    REG_SZ    Star Makers" \
  "DisplayVersion    REG_SZ    $version" "QuietUninstallString    REG_SZ    \"C:\\users\\" "EstimatedSize    REG_DWORD" \
  "DisplayIcon    REG_SZ    \"C:\\users\\"; do
  grep -qF "$value" <<<"$entry" || fail "the Apps & features entry lacks $value:
$entry"
done
grep -qiF "/silent /install" "$work/standin-ran.txt" 2>/dev/null ||
  fail "the WebView2 Runtime's installer did not run: $(cat "$work/standin-ran.txt" 2>&1)"
uninstaller=$(sed -nE 's/.*QuietUninstallString +REG_SZ +"([^"]+)".*/\1/p' <<<"$entry")
WINEPREFIX="$prefix" WINEDEBUG=-all "$wine" "$uninstaller" /S >"$work/uninstall.log" 2>&1 ||
  fail "the silent uninstall failed: $(cat "$work/uninstall.log")"
# The uninstaller runs on from a copy of itself: wait for it to end.
WINEPREFIX="$prefix" wineserver --wait
[[ ! -e $installed ]] || fail "the uninstall left $(find "$installed")"
[[ ! -e $shortcut ]] || fail "the uninstall left the shortcut"
! reg query "$key" >/dev/null || fail "the uninstall left the Apps & features entry"
[[ -f $saves_left ]] || fail "the uninstall took the player's saves"
rm -rf "$(dirname "$saves_left")"
echo "windows zip and installer: all checks passed"
