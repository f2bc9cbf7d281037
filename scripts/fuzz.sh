#!/usr/bin/env bash
# Fuzzes the JSON reader and writer and the counter rules for a bounded time,
# under AddressSanitizer and UndefinedBehaviorSanitizer, with clang's libFuzzer.
#
#   scripts/fuzz.sh [seconds]     (default 60)
#
# Exits non-zero on a finding; the input that triggered it is kept in
# build/json-fuzz/findings/. New inputs go to a scratch folder, so the corpus
# in the repository stays as it is.
set -euo pipefail

seconds="${1:-60}"
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${VTL_FUZZ_BUILD_DIR:-$root/build/json-fuzz}"
corpus="$root/tests/json/fuzz/corpus"

cmake -S "$root" -B "$build" -G Ninja \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_COMPILER=clang++ \
  -DVTL_FUZZ=ON -DVTL_SANITIZE=ON \
  -DVTL_BUILD_LAUNCHER=OFF -DVTL_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" --target vtl_json_fuzz -j2

scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$build/findings"

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:${ASAN_OPTIONS:-}"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:${UBSAN_OPTIONS:-}"

status=0
"$build/vtl_json_fuzz" \
  -max_total_time="$seconds" \
  -max_len=8192 \
  -timeout=20 \
  -rss_limit_mb=2048 \
  -dict="$root/tests/json/fuzz/json.dict" \
  -artifact_prefix="$build/findings/" \
  -print_final_stats=1 \
  "$scratch" "$corpus" || status=$?

if [ "$status" -ne 0 ]; then
  echo "fuzz: finding (exit status $status); see $build/findings/" >&2
  exit "$status"
fi
echo "fuzz: no finding in ${seconds} s"
