#!/usr/bin/env bash
# Installs the Debian packages that building, testing and benchmarking need,
# when any of them is missing. Safe to run again: it installs nothing twice.
# Recommended packages come along: the web engine plays media and renders
# through them. The GStreamer codec packages are named as well, so that a
# machine where WebKitGTK came without them still plays H.264 and AAC.
# dpkg-dev: the .deb of scripts/package.sh lists the libraries it needs.
# dbus-daemon, gdbus (libglib2.0-bin) and python3-dbusmock: the desktop's
# session manager and logind, on private buses, for the end-to-end tests.
# icoutils: the Windows program's .ico from the game's PNG, and the zip test
# reads it back. lintian, desktop-file-utils, libgtk-3-bin (gtk-launch) and
# libglib2.0-bin (gio): the packaging tests meet the packages as Debian's
# tools and a desktop do. libwayland-dev and wayland-protocols: the
# compositor's idle inhibitor, written out with wayland-scanner at build time.
# xserver-xorg-core with xserver-xorg-video-dummy and x11-xserver-utils
# (xrandr): a display of two monitors; i3-wm and sway: tiling window
# managers, on X and on Wayland; weston and mutter (GNOME's): Wayland compositors.
set -euo pipefail

packages=(
  cmake ninja-build g++ pkg-config python3
  libgtk-3-dev libwebkit2gtk-4.1-dev libasio-dev libwayland-dev wayland-protocols
  gstreamer1.0-plugins-good gstreamer1.0-libav gstreamer1.0-plugins-bad gstreamer1.0-gl
  dpkg-dev
  libgtest-dev libgmock-dev libbenchmark-dev nlohmann-json3-dev rapidjson-dev
  clang libclang-rt-14-dev
  xvfb xauth openbox xdotool x11-utils imagemagick weston mutter icoutils
  xserver-xorg-core xserver-xorg-video-dummy x11-xserver-utils i3-wm sway
  dbus-daemon libglib2.0-bin python3-dbusmock
  lintian desktop-file-utils libgtk-3-bin
  nginx brotli
  g++-mingw-w64-x86-64-posix wine wine64 googletest
)

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$p")
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

echo "Installing: ${missing[*]}"
sudo=""
[[ $(id -u) -eq 0 ]] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq "${missing[@]}"
