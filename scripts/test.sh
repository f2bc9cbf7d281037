#!/usr/bin/env bash
# Builds everything and runs every test, stage by stage: the release build
# (unit and end-to-end tests), the ASan+UBSan build, then the Windows cross
# build (MinGW-w64) with its tests under Wine, Vantorel.exe included when
# VTL_WEBVIEW2_SDK names the WebView2 SDK.
#
# Every stage runs, whatever became of the ones before it; at the end one line
# per stage tells what it came to (its time; its tests passed, failed and
# skipped; those that passed only on a retry), a last line the totals, and
# the exit status is non-zero when any stage failed. ctest runs independent
# tests side by side, as many as the machine has cores (VTL_TEST_JOBS=N for
# another number); the tests that must not overlap hold resource locks. On
# a 2-core machine the whole run takes about 15 minutes.
#
#   scripts/test.sh                  every stage: release, asan, mingw
#   scripts/test.sh release mingw    only these stages, in this order
#   VTL_CTEST_ARGS="-R ContentServer" scripts/test.sh
#                                    only the matching tests, in every stage
#   VTL_TEST_JOBS=1 scripts/test.sh  one test at a time
set -uo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh || exit 1

stages=("$@")
[[ ${#stages[@]} -eq 0 ]] && stages=(release asan mingw)
read -r -a ctest_args <<<"${VTL_CTEST_ARGS:-}"
log_dir=build/test-logs
mkdir -p "$log_dir"

# Independent tests run side by side (the tests that must not overlap say so
# with their resource locks and RUN_SERIAL); VTL_TEST_JOBS sets how many.
jobs=${VTL_TEST_JOBS:-$(nproc)}

summary=()
failed=0
declare -A totals=([passed]=0 [failed]=0 [skipped]=0)

# What a ctest run came to, from its log, in `counted`: "<passed> passed,
# <failed> failed, <skipped> skipped of <total>", and the tests that passed
# only on a retry (every preset runs a failed test again); added to the
# totals.
counts() {
  local line
  line=$(grep -E '^[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$1" | tail -1)
  if [[ -z "$line" ]]; then
    counted="no test ran"
    return
  fi
  local failed_count total skipped
  failed_count=$(sed -E 's/.* ([0-9]+) tests? failed.*/\1/' <<<"$line")
  total=$(sed -E 's/.*out of ([0-9]+).*/\1/' <<<"$line")
  # ctest counts a skipped test as passed, and lists it under "did not run".
  skipped=$(sed -n '/^The following tests did not run:/,/^$/p' "$1" | grep -c '(Skipped)$' || true)
  totals[passed]=$((totals[passed] + total - failed_count - skipped))
  totals[failed]=$((totals[failed] + failed_count))
  totals[skipped]=$((totals[skipped] + skipped))
  counted="$((total - failed_count - skipped)) passed, $failed_count failed, $skipped skipped of $total"
  # A test that failed a try and is not among the failed at the end passed on
  # a retry.
  local tried finally retried
  tried=$(grep -E '^ *([0-9]+/[0-9]+ )?Test +#[0-9]+: [^ ]+ \.+\*\*\*' "$1" | grep -v '\*\*\*Skipped' | sed -E 's/.*Test +#[0-9]+: ([^ ]+) .*/\1/' |
    sort -u)
  finally=$(sed -n '/^The following tests FAILED:/,/^$/p' "$1" | sed -nE 's/^\s*[0-9]+ - ([^ ]+) .*/\1/p' | sort -u)
  retried=$(comm -23 <(echo "$tried") <(echo "$finally") | grep . | paste -sd, - | sed 's/,/, /g' || true)
  [[ -z $retried ]] || counted+="; passed only on a retry: $retried"
}

# "1m05s" for a number of seconds.
took() { printf '%dm%02ds' $(($1 / 60)) $(($1 % 60)); }

# Runs one stage's steps (configure, build, test) in order; the first step
# that fails ends the stage. Output goes to the terminal and to the stage's
# log; each step's time is printed as it ends, the stage's in the summary.
run_stage() {
  local name=$1
  local log="$log_dir/$name.log"
  : >"$log"
  echo "=== stage $name (log: $log)"
  local step stage_start=$SECONDS step_start
  for step in configure build test; do
    step_start=$SECONDS
    if ! "stage_${name}_$step" 2>&1 | tee -a "$log"; then
      local spent
      spent=$(took $((SECONDS - stage_start)))
      if [[ $step == test ]]; then
        counts "$log"
        summary+=("$name: FAILED in $spent, $counted")
      else
        summary+=("$name: FAILED at the $step step after $spent")
      fi
      failed=1
      return
    fi
    echo "=== stage $name: $step took $(took $((SECONDS - step_start)))" | tee -a "$log"
  done
  counts "$log"
  summary+=("$name: passed in $(took $((SECONDS - stage_start))), $counted")
}

stage_release_configure() { cmake --preset release; }
stage_release_build() { cmake --build --preset release; }
stage_release_test() { ctest --preset release -j "$jobs" "${ctest_args[@]}"; }

stage_asan_configure() { cmake --preset asan; }
stage_asan_build() { cmake --build --preset asan; }
stage_asan_test() { ctest --preset asan -j "$jobs" "${ctest_args[@]}"; }

# Windows: cross-built and run under Wine in a Wine prefix of its own inside
# the build folder, made once here. Vantorel.exe and its WebView2 engine need
# the WebView2 SDK, named by VTL_WEBVIEW2_SDK (docs/windows.md, "Cross build on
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
  ctest --preset mingw -j "$jobs" "${ctest_args[@]}"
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
echo "total: ${totals[passed]} passed, ${totals[failed]} failed, ${totals[skipped]} skipped"
exit "$failed"
