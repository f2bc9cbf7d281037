#!/usr/bin/env bash
# Makes the release packages of a game from Release builds, in dist/:
#   <name>-<version>-linux-x86_64.tar.gz   the program, its save tool, the
#                                          game's files, a menu entry and its
#                                          install script, an icon, a README
#   <name>_<version>_<arch>.deb            the same, installed under /usr
#   <name>-<version>-1.<arch>.rpm          the same, for Fedora and openSUSE
#   <name>-<version>-windows-x64.zip       when VTL_WEBVIEW2_SDK names the
#                                          WebView2 SDK: <Name>.exe, its save
#                                          tool and loader, notices, a README,
#                                          the game's files
#   <name>-<version>-windows-x64-setup.exe its installer (NSIS), beside it
#
#   scripts/package.sh GAME_DIR [-DVTL_PRODUCT_NAME="Star Pilot" -DVTL_VERSION=1.2.0 ...]
#
# GAME_DIR is the folder of the game's page, game.html, and everything it
# loads. The CMake settings after it (cmake/Game.cmake) name the game, its
# window title, save folder, icon and version; without them the packages are
# Vantorel's.
set -euo pipefail

if [[ $# -lt 1 || "$1" == -* ]]; then
  echo "usage: scripts/package.sh GAME_DIR [-DVTL_PRODUCT_NAME=... -DVTL_VERSION=... ...]" >&2
  exit 2
fi
game_dir=$1
shift
if [[ ! -f "$game_dir/game.html" ]]; then
  echo "package.sh: $game_dir holds no game.html; name the folder of the game's page" >&2
  exit 2
fi
game_dir=$(cd "$game_dir" && pwd)
settings=("$@")

cd "$(dirname "$0")/.."
root=$PWD
dist=$root/dist
mkdir -p "$dist"
scripts/deps.sh package

launcher=()
[[ -n "${CMAKE_CXX_COMPILER_LAUNCHER:-}" ]] && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER="$CMAKE_CXX_COMPILER_LAUNCHER")

# Linux: a Release build of the launcher alone, then the three packages.
build=build/package-linux
rm -f "$build/CMakeCache.txt"  # only this run's settings
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVTL_BUILD_TESTS=OFF -DVTL_BUILD_BENCH=OFF \
  -DVTL_GAME_DIR="$game_dir" "${launcher[@]}" "${settings[@]}"
cmake --build "$build" --target vantorel vantorel-save
(cd "$build" && cpack -B "$dist" -G "TGZ;DEB;RPM")
rm -rf "$dist/_CPack_Packages"

# Windows: the cross build's Release preset (stripped, no tests) and its zip,
# named as cmake/Packaging.cmake names it.
if [[ -n "${VTL_WEBVIEW2_SDK:-}" ]]; then
  windows_build=build/mingw-release
  rm -f "$windows_build/CMakeCache.txt"  # only this run's settings
  cmake --preset mingw-release -DVTL_GAME_DIR="$game_dir" -DVTL_WEBVIEW2_SDK="$VTL_WEBVIEW2_SDK" \
    "${launcher[@]}" "${settings[@]}"
  cmake --build --preset mingw-release --target vantorel vantorel-save vtl_notices
  (cd "$windows_build" && cpack -B "$dist" -G ZIP)
  rm -rf "$dist/_CPack_Packages"
else
  echo "package.sh: Windows zip skipped: VTL_WEBVIEW2_SDK names no WebView2 SDK (docs/windows.md, \"Cross build on Linux\")"
fi

echo "Packages in $dist:"
ls -1 "$dist"
