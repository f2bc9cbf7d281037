#!/usr/bin/env bash
# A newcomer's first run, with apt-get, sudo and the build's tools stood in
# for by scripts that record how they were called (nothing is installed or
# built):
#   - scripts/run-demo.sh without a display ends before it installs or builds
#     anything, saying so and naming the line that gives one;
#   - with one, it installs only what building and running need (no test
#     tools), then builds the launcher alone;
#   - scripts/deps.sh waits for apt's lock while another process holds it,
#     says which and why, and installs once the lock is free.
#
#   first_run_test.sh SOURCE_DIR WORK_DIR
set -euo pipefail

src=$1
work=$2

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

rm -rf "$work"
mkdir -p "$work/bin" "$work/tree/scripts" "$work/tree/examples/demo"
work=$(cd "$work" && pwd)
# The scripts in a tree of their own, so that nothing lands in the source's
# build folder.
cp "$src/scripts/run-demo.sh" "$src/scripts/deps.sh" "$work/tree/scripts/"
cp "$src/examples/demo/game.html" "$work/tree/examples/demo/"
calls=$work/calls
for tool in apt-get sudo cmake; do
  printf '#!/bin/sh\necho "%s $*" >>"%s"\n' "$tool" "$calls" >"$work/bin/$tool"
done
# Every package is missing; the launcher "built" by the stand-in cmake ends at once.
printf '#!/bin/sh\nexit 1\n' >"$work/bin/dpkg-query"
cat >>"$work/bin/cmake" <<STUB
case "\$*" in *--build*) mkdir -p "$work/tree/build/release"; printf '#!/bin/sh\necho started >>"$calls"\n' >"$work/tree/build/release/vantorel"; chmod +x "$work/tree/build/release/vantorel" ;; esac
STUB
chmod +x "$work/bin/"*
export PATH=$work/bin:$PATH

# Without a display.
status=0
out=$(env -u DISPLAY -u WAYLAND_DISPLAY "$work/tree/scripts/run-demo.sh" 2>&1) || status=$?
[[ $status -ne 0 ]] || fail "run-demo.sh without a display ended with status 0"
grep -qF "there is no display here" <<<"$out" || fail "run-demo.sh did not say that it needs a display: $out"
grep -qF "xvfb-run -a scripts/run-demo.sh" <<<"$out" || fail "run-demo.sh named no way to a display: $out"
[[ ! -e $calls ]] || fail "run-demo.sh without a display went on to: $(cat "$calls")"

# With one: the build's packages only, then the launcher alone.
DISPLAY=:99 "$work/tree/scripts/run-demo.sh" >"$work/demo.log" 2>&1 || fail "run-demo.sh: $(cat "$work/demo.log")"
install=$(grep -E '^(sudo )?apt-get .* install ' "$calls") || fail "run-demo.sh installed nothing: $(cat "$calls")"
for package in libwebkit2gtk-4.1-dev libgtk-3-dev cmake ninja-build; do
  grep -qw -- "$package" <<<"$install" || fail "run-demo.sh did not install $package: $install"
done
for package in wine libgtest-dev xvfb sway mutter nginx lintian clang; do
  ! grep -qw -- "$package" <<<"$install" || fail "run-demo.sh installed $package, which only the tests need: $install"
done
grep -qE -- '-o DPkg::Lock::Timeout=[0-9]+' <<<"$install" || fail "apt-get install does not wait for the lock: $install"
grep -qE '^cmake --preset release .*-DVTL_BUILD_TESTS=OFF' "$calls" || fail "the first build is not the launcher's alone: $(cat "$calls")"
grep -qE '^cmake --build --preset release --target vantorel$' "$calls" || fail "no build of the launcher: $(cat "$calls")"
[[ $(tail -1 "$calls") == started ]] || fail "the launcher was not started last: $(cat "$calls")"
cmp -s "$work/tree/build/release/game.html" "$src/examples/demo/game.html" || fail "the demo game is not beside the launcher"

# The lock: held by another process (a lock on a file of the test's own, as
# dpkg takes its own), then let go.
rm -f "$calls"
lock=$work/lock-frontend
: >"$lock"
holder_out=$work/holder.out
python3 -c '
import fcntl, sys, time
f = open(sys.argv[1], "r+")
fcntl.lockf(f, fcntl.LOCK_EX)
print("held", flush=True)
sys.stdin.read()  # until the test closes the pipe
' "$lock" >"$holder_out" < <(while [[ ! -e $work/release ]]; do sleep 0.2; done) &
holder=$!
trap 'kill $holder 2>/dev/null || true' EXIT
for _ in $(seq 100); do [[ -s $holder_out ]] && break; sleep 0.1; done
[[ -s $holder_out ]] || fail "the stand-in package manager took no lock"

VTL_APT_LOCKS=$lock "$work/tree/scripts/deps.sh" build >"$work/deps.log" 2>&1 &
deps=$!
for _ in $(seq 100); do grep -qF "waiting for another package manager" "$work/deps.log" && break; sleep 0.1; done
grep -qF "process $holder (python3) holds apt's lock" "$work/deps.log" ||
  fail "deps.sh did not say who holds the lock: $(cat "$work/deps.log")"
grep -qF "unattended-upgrades" "$work/deps.log" || fail "deps.sh did not say why it waits: $(cat "$work/deps.log")"
[[ ! -e $calls ]] || fail "deps.sh ran apt-get while the lock was held: $(cat "$calls")"
touch "$work/release"
wait "$holder" || true
wait "$deps" || fail "deps.sh: $(cat "$work/deps.log")"
grep -qF "apt's lock is free again" "$work/deps.log" || fail "deps.sh did not wait for the lock: $(cat "$work/deps.log")"
grep -qE '^(sudo )?apt-get .* install ' "$calls" || fail "deps.sh installed nothing once the lock was free: $(cat "$calls")"
echo "first run: all checks passed"
