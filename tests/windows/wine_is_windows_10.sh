#!/bin/sh
# Tells the tests' Wine prefix to be Windows 10, as the game asks of the
# system it runs on (a new prefix says Windows 7), and waits until the prefix's
# server has ended: a window test started while it lives would join it, and
# its desktop, made here without a display, would show no window.
#   wine_is_windows_10.sh <prefix> <the Wine command, with its environment>...
set -eu
prefix=$1
shift
"$@" reg add 'HKCU\Software\Wine' /v Version /t REG_SZ /d win10 /f >/dev/null
WINEPREFIX="$prefix" wineserver --wait
