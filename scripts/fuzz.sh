#!/usr/bin/env bash
# Builds the fuzz targets with clang, libFuzzer, AddressSanitizer and UndefinedBehaviorSanitizer
# (preset "fuzz", in build/fuzz) and runs each for the given number of seconds.
#
# Usage: scripts/fuzz.sh [seconds] [target...]     seconds: default 10; targets: default all
#   FERRYPAD_FUZZ_PARALLEL=N   run N targets at a time (default 1)
#
# Each run starts from the kept inputs in testdata/fuzz/<target>/ (inputs that once found a
# fault; they are replayed first) and from the corpus of earlier runs in
# build/fuzz/corpus/<target>/, where new inputs go; testdata/fuzz/<target>.dict, where there
# is one, lists tokens of the input's language. A failure leaves its input in
# build/fuzz/crashes/<target>/ and makes the script fail; once the fault is fixed, copy the
# (minimised: <target> -minimize_crash=1 <input>) input into testdata/fuzz/<target>/.
# A summary line per target gives executions, coverage (edges / features) and corpus size.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-10}"
shift || true
all=(frames_fuzz config_fuzz status_server_fuzz url_fuzz proxy_fuzz format_fuzz env_fuzz flat_json_fuzz)
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=("${all[@]}")

./scripts/install-deps.sh build test
if [ -n "${FERRYPAD_WERROR:-}" ]; then
  cmake --preset fuzz -DFERRYPAD_WERROR="$FERRYPAD_WERROR" >&2
elif [ ! -f build/fuzz/build.ninja ]; then
  cmake --preset fuzz >&2
fi
cmake --build build/fuzz -j "${FERRYPAD_BUILD_JOBS:-$(nproc)}" --target "${targets[@]}" >&2

run_one() {
  local t="$1" bin corpus crashes log
  bin="$(find build/fuzz -type f -name "$t" -perm -u+x | head -n 1)"
  corpus="build/fuzz/corpus/$t"
  crashes="build/fuzz/crashes/$t"
  log="build/fuzz/logs/$t-${seconds}s.log"
  mkdir -p "$corpus" "$crashes" "$(dirname "$log")"
  local kept=() dict=()
  [ -d "testdata/fuzz/$t" ] && kept=("testdata/fuzz/$t")
  [ -f "testdata/fuzz/$t.dict" ] && dict=(-dict="testdata/fuzz/$t.dict")
  local status=0
  # -timeout: one input taking longer is a hang; -rss_limit_mb: the sanitizers' own overhead
  # included.
  "$bin" -max_total_time="$seconds" -timeout=60 -rss_limit_mb=4096 -print_final_stats=1 "${dict[@]}" \
    -artifact_prefix="$crashes/" "$corpus" "${kept[@]}" >"$log" 2>&1 || status=$?
  local execs cov ft corp
  execs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)"
  cov="$(grep -oE 'cov: [0-9]+' "$log" | tail -n 1 | cut -d' ' -f2)"
  ft="$(grep -oE 'ft: [0-9]+' "$log" | tail -n 1 | cut -d' ' -f2)"
  corp="$(grep -oE 'corp: [0-9]+/[0-9]+[a-zA-Z]*' "$log" | tail -n 1 | cut -d' ' -f2)"
  if [ "$status" -eq 0 ]; then
    echo "fuzz $t: ok, ${seconds}s, ${execs:-?} executions, coverage ${cov:-?} edges / ${ft:-?} features, corpus ${corp:-?}"
  else
    echo "fuzz $t: FAILED (exit $status) after ${execs:-?} executions; input in $crashes/, log $log" >&2
    grep -E '^(property failed|  input|  detail)|ERROR:|SUMMARY:' "$log" | head -n 8 >&2 || true
  fi
  return "$status"
}

failed=0
running=0
for t in "${targets[@]}"; do
  run_one "$t" &
  running=$((running + 1))
  if [ "$running" -ge "${FERRYPAD_FUZZ_PARALLEL:-1}" ]; then
    wait -n || failed=1
    running=$((running - 1))
  fi
done
while [ "$running" -gt 0 ]; do
  wait -n || failed=1
  running=$((running - 1))
done
exit "$failed"
