#!/usr/bin/env bash
# Builds everything and runs every test: the release build (unit and
# end-to-end tests), then the ASan+UBSan build, then the Windows cross build
# (MinGW-w64) with its tests under Wine, Vantorel.exe included when
# VTL_WEBVIEW2_SDK names the WebView2 SDK.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh

cmake --preset release
cmake --build --preset release
ctest --preset release

cmake --preset asan
cmake --build --preset asan
ctest --preset asan

# Windows: cross-built and run under Wine in a Wine prefix of its own inside
# the build folder, made once here. Vantorel.exe and its WebView2 engine need
# the WebView2 SDK, named by VTL_WEBVIEW2_SDK (README.md, "Cross build on
# Linux"); without it everything else is built and tested.
if [[ -z "${VTL_WEBVIEW2_SDK:-}" ]]; then
  echo "WebView2 engine skipped: VTL_WEBVIEW2_SDK names no WebView2 SDK, so Vantorel.exe is neither built nor tested"
fi
cmake --preset mingw -DVTL_WEBVIEW2_SDK="${VTL_WEBVIEW2_SDK:-}"
cmake --build --preset mingw
wine=$(command -v wine64 || echo /usr/lib/wine/wine64)
if [[ ! -f build/mingw/wineprefix/system.reg ]]; then
  WINEPREFIX="$PWD/build/mingw/wineprefix" WINEDEBUG=-all DISPLAY= "$wine" wineboot --init >/dev/null 2>&1
  WINEPREFIX="$PWD/build/mingw/wineprefix" wineserver --wait
fi
ctest --preset mingw
