#!/usr/bin/env bash
# Builds everything and runs every test, stage by stage: the release build
# (unit and end-to-end tests), the ASan+UBSan build, then the Windows cross
# build (MinGW-w64) with its tests under Wine, Vantorel.exe included when
# VTL_WEBVIEW2_SDK names the WebView2 SDK.
#
# Every stage runs, whatever became of the ones before it; at the end one line
# per stage tells what it came to, and the exit status is non-zero when any
# stage failed.
#
#   scripts/test.sh                  every stage: release, asan, mingw
#   scripts/test.sh release mingw    only these stages, in this order
#   VTL_CTEST_ARGS="-R ContentServer" scripts/test.sh
#                                    only the matching tests, in every stage
set -uo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh || exit 1

stages=("$@")
[[ ${#stages[@]} -eq 0 ]] && stages=(release asan mingw)
read -r -a ctest_args <<<"${VTL_CTEST_ARGS:-}"
log_dir=build/test-logs
mkdir -p "$log_dir"

summary=()
failed=0

# The counts of a ctest run from its log: "<passed> passed, <failed> failed of <total>".
counts() {
  local line
  line=$(grep -E '^[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$1" | tail -1)
  if [[ -z "$line" ]]; then
    echo "no test ran"
    return
  fi
  local failed_count total
  failed_count=$(sed -E 's/.* ([0-9]+) tests? failed.*/\1/' <<<"$line")
  total=$(sed -E 's/.*out of ([0-9]+).*/\1/' <<<"$line")
  echo "$((total - failed_count)) passed, $failed_count failed of $total"
}

# Runs one stage's steps (configure, build, test) in order; the first step
# that fails ends the stage. Output goes to the terminal and to the stage's log.
run_stage() {
  local name=$1
  local log="$log_dir/$name.log"
  : >"$log"
  echo "=== stage $name (log: $log)"
  local step
  for step in configure build test; do
    if ! "stage_${name}_$step" 2>&1 | tee -a "$log"; then
      if [[ $step == test ]]; then
        summary+=("$name: FAILED, $(counts "$log")")
      else
        summary+=("$name: FAILED at the $step step")
      fi
      failed=1
      return
    fi
  done
  summary+=("$name: passed, $(counts "$log")")
}

stage_release_configure() { cmake --preset release; }
stage_release_build() { cmake --build --preset release; }
stage_release_test() { ctest --preset release "${ctest_args[@]}"; }

stage_asan_configure() { cmake --preset asan; }
stage_asan_build() { cmake --build --preset asan; }
stage_asan_test() { ctest --preset asan "${ctest_args[@]}"; }

# Windows: cross-built and run under Wine in a Wine prefix of its own inside
# the build folder, made once here. Vantorel.exe and its WebView2 engine need
# the WebView2 SDK, named by VTL_WEBVIEW2_SDK (README.md, "Cross build on
# Linux"); without it everything else is built and tested.
stage_mingw_configure() {
  if [[ -z "${VTL_WEBVIEW2_SDK:-}" ]]; then
    echo "WebView2 engine skipped: VTL_WEBVIEW2_SDK names no WebView2 SDK, so Vantorel.exe is neither built nor tested"
  fi
  cmake --preset mingw -DVTL_WEBVIEW2_SDK="${VTL_WEBVIEW2_SDK:-}"
}
stage_mingw_build() { cmake --build --preset mingw; }
stage_mingw_test() {
  local wine
  wine=$(command -v wine64 || echo /usr/lib/wine/wine64)
  if [[ ! -f build/mingw/wineprefix/system.reg ]]; then
    WINEPREFIX="$PWD/build/mingw/wineprefix" WINEDEBUG=-all DISPLAY= "$wine" wineboot --init >/dev/null 2>&1
    WINEPREFIX="$PWD/build/mingw/wineprefix" wineserver --wait
  fi
  ctest --preset mingw "${ctest_args[@]}"
}

for stage in "${stages[@]}"; do
  if ! declare -F "stage_${stage}_test" >/dev/null; then
    summary+=("$stage: FAILED, no such stage (release, asan, mingw)")
    failed=1
    continue
  fi
  run_stage "$stage"
done

echo
echo "=== summary"
printf '%s\n' "${summary[@]}"
exit "$failed"
