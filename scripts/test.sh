#!/usr/bin/env bash
# Builds everything and runs every test: the release build (unit and
# end-to-end tests), then the ASan+UBSan build, then the Windows cross build
# (MinGW-w64) with its tests under Wine.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh

cmake --preset release
cmake --build --preset release
ctest --preset release

cmake --preset asan
cmake --build --preset asan
ctest --preset asan

# Windows: everything but the WebView2 engine, cross-built and run under Wine
# in a Wine prefix of its own inside the build folder, made once here.
cmake --preset mingw
cmake --build --preset mingw
wine=$(command -v wine64 || echo /usr/lib/wine/wine64)
if [[ ! -f build/mingw/wineprefix/system.reg ]]; then
  WINEPREFIX="$PWD/build/mingw/wineprefix" WINEDEBUG=-all DISPLAY= "$wine" wineboot --init >/dev/null 2>&1
  WINEPREFIX="$PWD/build/mingw/wineprefix" wineserver --wait
fi
ctest --preset mingw
