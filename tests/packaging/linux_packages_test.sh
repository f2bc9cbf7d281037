#!/usr/bin/env bash
# The Linux packages of a small game (fixture/, with its own name, version,
# icon, application id and save folder), built as scripts/package.sh builds
# them and met as a player and Debian's tools meet them:
#   - the .deb's files lie at the root, its programs are stripped, hold
#     none of the end-to-end tests' switches, and the game's files are
#     readable by all; lintian finds no error and no warning;
#   - the icon at every size of the hicolor theme, the software centres'
#     metainfo (appstreamcli validates it), a manual page for each program;
#   - the .rpm holds the same files (its programs in /usr/bin), Requires the
#     libraries the programs link and Recommends the codecs, as rpm shows;
#   - only the game ships: no dot-files or dot-folders (.git, .github,
#     .gitignore), nothing that the game's .vantorelignore names;
#   - the tarball's menu entry, written by its install script, starts the
#     game through `gio launch`;
#   - as root: `dpkg -i`, then `gtk-launch <app id>` starts the game, and
#     removing the package leaves nothing of it.
#   - a bad icon (not a PNG, not square, too small) and a bad version are
#     refused when the build is configured, each with its own message.
# The game saves once and closes (fixture/assets/game.js): its save in the
# game's own save folder shows that the page ran in the launcher.
#
#   linux_packages_test.sh SOURCE_DIR WORK_DIR [CMAKE_ARGS...]
set -euo pipefail

src=$1
work=$2
shift 2
here=$src/tests/packaging
name=star-pilot
app_id=com.example.StarPilot
version=1.2.0
saves="Star Saves"

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# Waits up to $1 seconds for the command that follows to succeed.
eventually() {
  local seconds=$1
  shift
  local until=$((SECONDS + seconds))
  until "$@"; do
    ((SECONDS < until)) || return 1
    sleep 0.5
  done
}

rm -rf "$work/game" "$work/dist" "$work/home" "$work/portable" "$work/x"
mkdir -p "$work/home" "$work/portable" "$work/x"
work=$(cd "$work" && pwd)

# The game's files as a developer may keep them: one private to its owner,
# in a git repository published with its own workflow, and a source file that
# the game's .vantorelignore leaves out.
cp -r "$here/fixture" "$work/game"
chmod 600 "$work/game/assets/game.js"
chmod 700 "$work/game/assets"
mkdir -p "$work/game/.git" "$work/game/.github/workflows" "$work/game/assets/sources"
echo "ref: refs/heads/main" >"$work/game/.git/HEAD"
echo "name: pages" >"$work/game/.github/workflows/pages.yml"
echo "*.psd" >"$work/game/.gitignore"
echo "star-pilot.example.org" >"$work/game/CNAME"
touch "$work/game/assets/ship.psd" "$work/game/assets/sources/ship.xcf"
printf '# what the players need not get\nCNAME\n*.psd\n/assets/sources/\n' >"$work/game/.vantorelignore"

# The icon as large as the largest size the desktops show.
icon=$work/icon-512.png
convert "$here/fixture-icon.png" -resize 512x512 "PNG32:$icon"

cmake -S "$src" -B "$work/build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVTL_BUILD_TESTS=OFF -DVTL_BUILD_BENCH=OFF \
  -DVTL_GAME_DIR="$work/game" -DVTL_PRODUCT_NAME="Star Pilot" -DVTL_VERSION=$version \
  -DVTL_SAVE_FOLDER_NAME="$saves" -DVTL_ICON="$icon" -DVTL_APP_ID=$app_id -DVTL_LICENSE=MIT \
  -DVTL_MAINTAINER="Jo Maker <jo@example.org>" -DVTL_SUMMARY="Fly a small ship between the stars" \
  -DVTL_DESCRIPTION="Star Pilot is the packaging tests' game." "$@" >"$work/configure.log" ||
  fail "configure: $(tail -20 "$work/configure.log")"
cmake --build "$work/build" --target vantorel vantorel-save >"$work/build.log" || fail "build: $(tail -20 "$work/build.log")"
(cd "$work/build" && cpack -B "$work/dist" -G "TGZ;DEB;RPM" >"$work/cpack.log") || fail "cpack: $(tail -20 "$work/cpack.log")"
deb=$work/dist/${name}_${version}_amd64.deb
rpm=$work/dist/$name-$version-1.x86_64.rpm
tarball=$work/dist/$name-$version-linux-x86_64.tar.gz
[[ -f $deb && -f $rpm && -f $tarball ]] || fail "no packages: $(ls "$work/dist")"

# The .deb's files.
listing=$(dpkg-deb -c "$deb")
sizes=(16 22 24 32 48 64 128 256 512)
icons=()
for size in "${sizes[@]}"; do icons+=("./usr/share/icons/hicolor/${size}x$size/apps/$app_id.png"); done
for entry in "./usr/games/$name -> ../lib/$name/$name" "./usr/games/$name-save -> ../lib/$name/$name-save" \
  ./usr/lib/$name/$name ./usr/lib/$name/$name-save ./usr/lib/$name/game.html \
  ./usr/share/applications/$app_id.desktop "${icons[@]}" ./usr/share/metainfo/$app_id.metainfo.xml \
  ./usr/share/man/man6/$name.6.gz ./usr/share/man/man6/$name-save.6.gz ./usr/share/doc/$name/copyright \
  ./usr/share/doc/$name/changelog.gz; do
  grep -qF -- " $entry" <<<"$listing" || fail "the .deb has no $entry:
$listing"
done
grep -qE '^-rw-r--r-- .* \./usr/lib/'$name'/assets/game\.js$' <<<"$listing" || fail "game files not 644:
$listing"
grep -qE '^drwxr-xr-x .* \./usr/lib/'$name'/assets/$' <<<"$listing" || fail "game folders not 755:
$listing"
# Only the game: no dot-files, nothing that its .vantorelignore names.
left_out=$(awk '{print $6}' <<<"$listing" | grep -E '/\.|CNAME|\.psd|sources' || true)
[[ -z $left_out ]] || fail "the .deb carries what is not the game's: $left_out"
outside=$(awk '{print $6}' <<<"$listing" | grep -vE '^\./(usr/.*)?$' || true)
[[ -z $outside ]] || fail "files outside /usr: $outside"

unpacked=$work/x/deb
dpkg-deb -x "$deb" "$unpacked"
stripped() { ! readelf -S "$1" | grep -q '\.symtab'; }
for program in "$unpacked/usr/lib/$name/$name" "$unpacked/usr/lib/$name/$name-save"; do
  stripped "$program" || fail "$program is not stripped"
  # A player's build reads none of the end-to-end tests' switches: it does
  # not even hold their names.
  ! grep -qa 'VTL_TEST_' "$program" || fail "$program reads the tests' switches: $(grep -ao 'VTL_TEST_[A-Z_]*' "$program" | sort -u)"
done
grep -q "Exec=/usr/games/$name\$" "$unpacked/usr/share/applications/$app_id.desktop" || fail "the menu entry:
$(cat "$unpacked/usr/share/applications/$app_id.desktop")"
for size in "${sizes[@]}"; do
  made=$(identify -format '%m %wx%h' "$unpacked/usr/share/icons/hicolor/${size}x$size/apps/$app_id.png")
  [[ $made == "PNG ${size}x$size" ]] || fail "the ${size}x$size icon is $made"
done
appstreamcli validate --no-net "$unpacked/usr/share/metainfo/$app_id.metainfo.xml" >"$work/appstream.log" 2>&1 ||
  fail "appstreamcli: $(cat "$work/appstream.log")"
grep -qF "<launchable type=\"desktop-id\">$app_id.desktop</launchable>" "$unpacked/usr/share/metainfo/$app_id.metainfo.xml" ||
  fail "the metainfo does not name the menu entry"
man -l "$unpacked/usr/share/man/man6/$name-save.6.gz" 2>/dev/null | grep -qF "$name-save - look at and repair" ||
  fail "no manual page of $name-save"
dpkg-deb -f "$deb" Recommends | grep -qF gstreamer1.0-libav || fail "the codecs are not recommended: $(dpkg-deb -I "$deb")"
! dpkg-deb -f "$deb" Depends | grep -qF gstreamer1.0-libav || fail "the .deb depends on the codecs that some games need"

# Neither error nor warning; lintian's only words are about being root.
lintian_out=$(lintian --fail-on error,warning "$deb" 2>&1 | grep -v 'running with root privileges') || true
[[ -z $lintian_out ]] || fail "lintian:
$lintian_out"
echo "lintian: clean"

# The .rpm, as rpm shows it: the same files, the programs in /usr/bin.
info=$(rpm -qip "$rpm" 2>&1) || fail "rpm -qip: $info"
for field in "Name        : $name" "Version     : $version" "License     : MIT" "Group       : Amusements/Games"; do
  grep -qF "$field" <<<"$info" || fail "rpm -qip lacks $field:
$info"
done
rpm_files=$(rpm -qp --qf '[%{FILEMODES:perms} %{FILENAMES}\n]' "$rpm" | awk '$1 !~ /^d/ {print $2}' | sort)
deb_files=$(awk '$1 !~ /^d/ {print substr($6, 2)}' <<<"$listing" | sort)
shared() { grep -E '^/usr/(lib|share/(applications|icons|metainfo|man))/'; }
[[ $(shared <<<"$rpm_files") == $(shared <<<"$deb_files") ]] || fail "the .rpm's files are not the .deb's:
$(diff <(shared <<<"$deb_files") <(shared <<<"$rpm_files"))"
for entry in /usr/bin/$name /usr/bin/$name-save /usr/share/licenses/$name/copyright; do
  grep -qxF "$entry" <<<"$rpm_files" || fail "the .rpm has no $entry:
$rpm_files"
done
mine=$(rpm -qlp "$rpm" | grep -vE "^/usr/(bin|lib/$name|share/(applications|icons/hicolor/[0-9x]+/apps|metainfo|man/man6|licenses/$name))/" |
  grep -vxE "/usr/lib/$name|/usr/share/licenses/$name" || true)
[[ -z $mine ]] || fail "the .rpm owns what is not its own: $mine"
requires=$(rpm -qp --requires "$rpm")
for library in 'libwebkit2gtk-4.1.so.0()(64bit)' 'libgtk-3.so.0()(64bit)'; do
  grep -qxF "$library" <<<"$requires" || fail "the .rpm does not require $library:
$requires"
done
rpm -qp --recommends "$rpm" | grep -qF gstreamer1-plugin-libav || fail "the .rpm recommends no codecs"
[[ -z $(rpm -qp --scripts "$rpm") ]] || fail "the .rpm runs scripts: $(rpm -qp --scripts "$rpm")"

# What the build refuses, with its reason, when it is configured.
convert -size 300x200 xc:red "$work/wide.png"
convert -size 128x128 xc:red "$work/small.png"
echo '<svg xmlns="http://www.w3.org/2000/svg" width="512" height="512"/>' >"$work/icon.svg"
refusals=(
  "-DVTL_ICON=$work/wide.png|is 300 x 200 pixels: give a square PNG"
  "-DVTL_ICON=$work/small.png|is 128 x 128 pixels: give a square PNG of at least 256 x 256"
  "-DVTL_ICON=$work/icon.svg|is no PNG"
  "-DVTL_VERSION=v1.2.0|give the version as major.minor.patch"
  "-DVTL_VERSION=1.2|give the version as major.minor.patch"
)
for refusal in "${refusals[@]}"; do
  setting=${refusal%%|*}
  rm -rf "$work/refused"
  out=$(cmake -S "$src" -B "$work/refused" -G Ninja -DVTL_BUILD_TESTS=OFF -DVTL_BUILD_BENCH=OFF "$setting" 2>&1) &&
    fail "$setting was taken"
  grep -qF "${refusal#*|}" <<<"$(tr -s ' \n' ' ' <<<"$out")" || fail "$setting: not refused with its reason: $out"
done

# An X session for the game, and a session bus as a desktop has.
exec 3< <(exec Xvfb -displayfd 4 -screen 0 1280x800x24 -nolisten tcp 4>&1 2>"$work/xvfb.log")
xvfb_pid=$!
read -r -t 30 display <&3 || fail "Xvfb did not start: $(cat "$work/xvfb.log")"
export DISPLAY=:$display
bus=$(dbus-daemon --session --fork --print-address=1 --print-pid=1) || fail "no session bus"
export DBUS_SESSION_BUS_ADDRESS=$(sed -n 1p <<<"$bus")
bus_pid=$(sed -n 2p <<<"$bus")
cleanup() {
  [[ -n ${game_pid:-} ]] && kill "$game_pid" 2>/dev/null
  kill "$bus_pid" "$xvfb_pid" 2>/dev/null || true
}
trap cleanup EXIT

export HOME=$work/home
unset APPDATA VTL_SAVE_DIR XDG_DATA_HOME XDG_CONFIG_HOME XDG_CACHE_HOME
save_file="$HOME/$saves/GameData.json"

# Starts the game through `$@` and waits for its save and for its end.
plays() {
  rm -rf "${HOME:?}/$saves"
  "$@" >"$work/launch.log" 2>&1 || fail "$*: $(cat "$work/launch.log")"
  eventually 120 grep -qsE '"max": ?3[,}]' "$save_file" || fail "$*: the game did not save in $save_file"
  game_pid=$(pgrep -x $name || true)
  [[ -z $game_pid ]] || eventually 60 bash -c "! kill -0 $game_pid 2>/dev/null" || fail "$*: the game did not end"
  game_pid=
}

# The tarball: its entry, written by its install script, starts the game.
tar -xzf "$tarball" -C "$work/portable"
folder=$work/portable/$name-$version-linux-x86_64
left_out=$(cd "$folder" && find . -mindepth 1 \( -name '.*' -o -name CNAME -o -name '*.psd' -o -name sources \))
[[ -z $left_out ]] || fail "the tarball carries what is not the game's: $left_out"
for program in "$folder/$name" "$folder/$name-save"; do
  stripped "$program" || fail "$program is not stripped"
done
"$folder/install-menu-entry.sh" >/dev/null
[[ -f $HOME/.local/share/applications/$app_id.desktop ]] || fail "install-menu-entry.sh wrote no menu entry"
plays gio launch "$folder/$name.desktop"
"$folder/install-menu-entry.sh" --remove
[[ ! -e $HOME/.local/share/applications/$app_id.desktop ]] || fail "the menu entry is still there after --remove"

# The .deb, installed as a player installs it.
if [[ $(id -u) -ne 0 ]]; then
  echo "the .deb's install: skipped (not root)"
  exit 0
fi
dpkg -r $name >/dev/null 2>&1 || true
dpkg -i "$deb" >"$work/dpkg.log" 2>&1 || fail "dpkg -i: $(cat "$work/dpkg.log")"
plays gtk-launch $app_id
/usr/games/$name-save where | grep -qF "$HOME/$saves" || fail "$name-save looks elsewhere: $(/usr/games/$name-save where)"
/usr/games/$name-save --help | grep -qF "usage: $name-save " || fail "$name-save names another: $(/usr/games/$name-save --help)"
dpkg -r $name >"$work/dpkg.log" 2>&1 || fail "dpkg -r: $(cat "$work/dpkg.log")"
for left in /usr/lib/$name /usr/games/$name /usr/games/$name-save /usr/share/applications/$app_id.desktop \
  "${icons[@]#.}" /usr/share/metainfo/$app_id.metainfo.xml /usr/share/man/man6/$name.6.gz /usr/share/doc/$name; do
  [[ ! -e $left && ! -L $left ]] || fail "removing the package left $left"
done
echo "packages: all checks passed"
