#!/usr/bin/env bash
# Builds the launcher and starts it on the bundled demo game (placed beside the
# launcher when no game.html is there yet). Installs only what building and
# running the launcher need (scripts/deps.sh build); a first build leaves the
# tests out, and scripts/test.sh builds them later in the same folder.
set -euo pipefail
cd "$(dirname "$0")/.."

# The launcher opens a window: say so now, not after the build. A display is
# an X server's DISPLAY or a Wayland compositor's socket.
has_display() {
  if [[ -n ${WAYLAND_DISPLAY:-} ]]; then
    local socket=$WAYLAND_DISPLAY
    [[ $socket == /* ]] || socket=${XDG_RUNTIME_DIR:-/nonexistent}/$socket
    [[ -S $socket ]] && return 0
  fi
  [[ -n ${DISPLAY:-} ]]
}
if ! has_display; then
  cat >&2 <<'EOF'
run-demo.sh: the demo opens a window, and there is no display here (neither DISPLAY nor WAYLAND_DISPLAY
names one). Run it from a desktop session, or give it a virtual one:
  sudo apt-get install xvfb && xvfb-run -a scripts/run-demo.sh
EOF
  exit 1
fi

scripts/deps.sh build

echo "run-demo.sh: building the launcher (build/release; a minute or two the first time)"
if [[ ! -f build/release/CMakeCache.txt ]]; then
  cmake --preset release -DVTL_BUILD_TESTS=OFF -DVTL_BUILD_BENCH=OFF
fi
cmake --build --preset release --target vantorel
[[ -e build/release/game.html ]] || cp examples/demo/game.html build/release/game.html
echo "run-demo.sh: starting build/release/vantorel: the demo game, Vesk Orbit, opens full screen (Q or its Quit button ends it)"
exec build/release/vantorel
