#!/usr/bin/env bash
# The Windows zip of a small game (fixture/, with its own name, maker,
# version, icon, application id and save folder), cross-built as
# scripts/package.sh builds it, and met as a player meets it under Wine:
#   - the zip holds <Name>.exe, <name>-save.exe, the loader, the notices of
#     what the link pulled in and a README.txt naming the game's files;
#   - the program carries the game's name, maker, version and icon (read back
#     from the file with windres and wrestool);
#   - on a machine without the WebView2 Runtime (Wine has none) it says, in a
#     box titled with the game's name, that the game needs it, and ends 1
#     once the box is closed.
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

rm -rf "$work/dist" "$work/zip" "$work/game"
mkdir -p "$work"
work=$(cd "$work" && pwd)
cp -r "$here/fixture" "$work/game"

cmake -S "$src" -B "$work/build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$src/cmake/toolchains/mingw-w64.cmake" \
  -DCMAKE_BUILD_TYPE=Release -DVTL_BUILD_TESTS=OFF -DVTL_BUILD_BENCH=OFF -DVTL_REQUIRE_WEBVIEW2=ON \
  -DVTL_WEBVIEW2_SDK="$sdk" -DVTL_GAME_DIR="$work/game" -DVTL_PRODUCT_NAME="Star Pilot" -DVTL_VERSION=$version \
  -DVTL_SAVE_FOLDER_NAME="Star Saves" -DVTL_ICON="$here/fixture-icon.png" -DVTL_APP_ID=com.example.StarPilot \
  -DVTL_COMPANY_NAME="Star Makers" -DVTL_COPYRIGHT="Copyright (C) 2026 Star Makers" "$@" >"$work/configure.log" ||
  fail "configure: $(tail -20 "$work/configure.log")"
cmake --build "$work/build" >"$work/build.log" || fail "build: $(tail -20 "$work/build.log")"
(cd "$work/build" && cpack -B "$work/dist" -G ZIP >"$work/cpack.log") || fail "cpack: $(tail -20 "$work/cpack.log")"
zip=$work/dist/$name-$version-windows-x64.zip
[[ -f $zip ]] || fail "no zip: $(ls "$work/dist")"
unzip -q "$zip" -d "$work/zip"
folder=$work/zip/$name-$version-windows-x64

for file in "$program" $name-save.exe WebView2Loader.dll THIRD-PARTY-NOTICES.txt README.txt game.html assets/game.js; do
  [[ -f $folder/$file ]] || fail "the zip has no $file: $(cd "$folder" && find . | sort)"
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
wrestool -x --raw -t3 "$folder/$program" >"$work/icon.bin" || fail "no icon in $program"
cmp -s "$work/icon.bin" "$here/fixture-icon.png" || fail "the program's icon is not the game's"
wrestool -x --raw -t24 "$folder/$program" | grep -qF 'name="com.example.StarPilot"' ||
  fail "the manifest's identity is not the game's"

# Under Wine, where no WebView2 Runtime is installed: the box, then status 1.
exec 3< <(exec Xvfb -displayfd 4 -screen 0 1280x800x24 -nolisten tcp 4>&1 2>"$work/xvfb.log")
xvfb_pid=$!
read -r -t 30 display <&3 || fail "Xvfb did not start: $(cat "$work/xvfb.log")"
export DISPLAY=:$display
trap 'kill $xvfb_pid ${wine_pid:-} 2>/dev/null || true' EXIT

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
echo "windows zip: all checks passed"
