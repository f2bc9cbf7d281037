#!/usr/bin/env bash
# Installs the Debian packages that a task needs, when any of them is missing.
# Safe to run again: it installs nothing twice.
#
#   scripts/deps.sh build       building and running the launcher (scripts/run-demo.sh)
#   scripts/deps.sh package     that, and making the packages (scripts/package.sh)
#   scripts/deps.sh             everything: building, packaging, testing and
#                               benchmarking (scripts/test.sh)
#
# When another package manager holds apt's lock (on a new machine
# unattended-upgrades often does, for a while after the first boot), it says
# so and waits for it, up to VTL_APT_LOCK_TIMEOUT seconds (600).
#
# Recommended packages come along: the web engine plays media and renders
# through them.
set -euo pipefail

# Building and running the launcher. libwebkit2gtk-4.1-dev brings the web
# engine and GTK 3; the compositor's idle inhibitor is written out with
# wayland-scanner (libwayland-dev) from wayland-protocols at build time;
# libsm-dev and libice-dev: the X session managers' protocol (XSMP);
# libxss-dev: the X server's own screen saver, kept off while the game is in
# front.
build_packages=(
  cmake ninja-build g++ pkg-config
  libgtk-3-dev libwebkit2gtk-4.1-dev libasio-dev libwayland-dev wayland-protocols
  libsm-dev libice-dev libxss-dev
)

# Making the packages. dpkg-dev: the .deb lists the libraries it needs; rpm:
# the .rpm; appstream: the software centres' metainfo, validated; icoutils and
# imagemagick: the icons at every size and the Windows program's .ico;
# g++-mingw-w64-x86-64-posix: the Windows program; nsis: its installer;
# osslsigncode and openssl: the Windows programs signed (the tests sign with
# a throwaway certificate).
package_packages=(
  dpkg-dev rpm appstream icoutils imagemagick
  g++-mingw-w64-x86-64-posix nsis osslsigncode openssl
)

# Testing and benchmarking. The GStreamer codec packages are named, so that a
# machine where WebKitGTK came without them still plays H.264 and AAC.
# dbus-daemon, gdbus (libglib2.0-bin) and python3-dbusmock: the desktop's
# session manager and logind, on private buses; dbus-x11 (dbus-launch) and
# at-spi2-core: the session and accessibility buses that a game without a
# session bus has started for it. gnome-session-bin and systemd (its
# systemd-logind): GNOME's session manager and the real logind, on private
# buses; xfce4-session with xfwm4, and xsm (x11-session-utils): X session
# managers that speak XSMP; xscreensaver: a screen saver that starts after
# the game. lintian, desktop-file-utils,
# libgtk-3-bin (gtk-launch) and libglib2.0-bin (gio): the packaging tests meet
# the packages as Debian's tools and a desktop do. xserver-xorg-core with
# xserver-xorg-video-dummy and x11-xserver-utils (xrandr): a display of two
# monitors; i3-wm and sway: tiling window managers, on X and on Wayland;
# weston and mutter (GNOME's): Wayland compositors. wine: the Windows builds'
# tests. nginx and brotli: the engine's own reading of compressed files.
# nodejs and npm: the corpus's engines, installed from npm at build time.
# imagemagick (import, convert): the screenshots whose pixels the tests read.
test_packages=(
  python3
  gstreamer1.0-plugins-good gstreamer1.0-libav gstreamer1.0-plugins-bad gstreamer1.0-gl
  libgtest-dev libgmock-dev libbenchmark-dev nlohmann-json3-dev rapidjson-dev googletest
  clang libclang-rt-14-dev
  xvfb xauth openbox xdotool x11-utils weston mutter
  xserver-xorg-core xserver-xorg-video-dummy x11-xserver-utils i3-wm sway
  dbus-daemon libglib2.0-bin python3-dbusmock dbus-x11 at-spi2-core
  gnome-session-bin systemd xfce4-session xfwm4 x11-session-utils xscreensaver
  lintian desktop-file-utils libgtk-3-bin
  nginx brotli
  wine wine64
  nodejs npm imagemagick
)

# Installed without what they recommend, which for KDE's window manager is
# most of the Plasma desktop: kwin-x11 with its Breeze frames (kwin-style-breeze),
# the window manager the KWin tests run the game on.
test_packages_alone=(kwin-x11 kwin-style-breeze)

packages=()
alone=()
groups=("$@")
[[ ${#groups[@]} -eq 0 ]] && groups=(build package test)
for group in "${groups[@]}"; do
  case $group in
    build) packages+=("${build_packages[@]}") ;;
    package) packages+=("${build_packages[@]}" "${package_packages[@]}") ;;
    test)
      packages+=("${build_packages[@]}" "${test_packages[@]}")
      alone+=("${test_packages_alone[@]}")
      ;;
    *)
      echo "usage: scripts/deps.sh [build] [package] [test]   (none: all three)" >&2
      exit 2
      ;;
  esac
done

# Packages that a command already there stands for: a Node.js from elsewhere
# (NodeSource's nodejs package carries its own npm and conflicts with
# Debian's) serves the corpus as well.
declare -A provided_by=([nodejs]=node [npm]=npm)

# The packages of the list named $1 that are not installed yet, one a line.
not_installed() {
  local -n list=$1
  declare -A seen=()
  local p status
  for p in "${list[@]}"; do
    [[ -n ${seen[$p]:-} ]] && continue
    seen[$p]=1
    [[ -n ${provided_by[$p]:-} ]] && command -v "${provided_by[$p]}" >/dev/null && continue
    status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
    [[ "$status" == "install ok installed" ]] || echo "$p"
  done
}
mapfile -t missing < <(not_installed packages)
mapfile -t missing_alone < <(not_installed alone)
[[ ${#missing[@]} -eq 0 && ${#missing_alone[@]} -eq 0 ]] && exit 0

sudo=""
[[ $(id -u) -eq 0 ]] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
lock_timeout=${VTL_APT_LOCK_TIMEOUT:-600}
# The locks that apt and dpkg take (VTL_APT_LOCKS: other files, for the tests).
read -r -a locks <<<"${VTL_APT_LOCKS:-/var/lib/dpkg/lock-frontend /var/lib/dpkg/lock /var/lib/apt/lists/lock}"

# The process that holds one of the locks, as "<pid> (<name>)"; fails when
# none does. Read from /proc/locks, which needs no root.
lock_holder() {
  local lock inode pid
  for lock in "${locks[@]}"; do
    inode=$(stat -c %i "$lock" 2>/dev/null) || continue
    pid=$(awk -v inode="$inode" '{ n = split($6, id, ":"); if (id[n] == inode) { print $5; exit } }' /proc/locks)
    if [[ -n $pid ]]; then
      echo "$pid ($(cat "/proc/$pid/comm" 2>/dev/null || echo gone))"
      return 0
    fi
  done
  return 1
}

# apt-get update gives up at once on a held lock, whatever its options say:
# wait here, and tell why.
wait_for_lock() {
  local holder
  holder=$(lock_holder) || return 0
  echo "deps.sh: waiting for another package manager to finish: process $holder holds apt's lock" \
    "(on a new machine unattended-upgrades installs updates for a while after the first boot);" \
    "waiting up to $((lock_timeout / 60)) minutes (VTL_APT_LOCK_TIMEOUT seconds)..."
  local until=$((SECONDS + lock_timeout))
  while lock_holder >/dev/null; do
    if ((SECONDS >= until)); then
      echo "deps.sh: apt's lock is still held by process $(lock_holder || echo "$holder") after" \
        "$lock_timeout seconds; run this again once it has finished" >&2
      exit 1
    fi
    sleep 2
  done
  echo "deps.sh: apt's lock is free again"
}

echo "deps.sh: installing $((${#missing[@]} + ${#missing_alone[@]})) Debian packages and what they need:" \
  "${missing[*]} ${missing_alone[*]}"
# -q keeps apt's lines (what it fetches, unpacks and sets up) and drops only
# the progress bars, which a log cannot show.
apt_options=(-q -o DPkg::Lock::Timeout="$lock_timeout")
wait_for_lock
$sudo apt-get "${apt_options[@]}" update
if [[ ${#missing[@]} -gt 0 ]]; then
  wait_for_lock
  $sudo apt-get "${apt_options[@]}" install -y "${missing[@]}"
fi
if [[ ${#missing_alone[@]} -gt 0 ]]; then
  wait_for_lock
  $sudo apt-get "${apt_options[@]}" install -y --no-install-recommends "${missing_alone[@]}"
fi
