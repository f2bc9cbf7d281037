#!/usr/bin/env bash
# Builds the launcher and starts it on the bundled demo game (placed beside the
# launcher when no game.html is there yet).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh

cmake --preset release
cmake --build --preset release --target vantorel
[[ -e build/release/game.html ]] || cp examples/demo/game.html build/release/game.html
exec build/release/vantorel
