#!/usr/bin/env bash
# Builds the camera reader's fuzz targets with clang (libFuzzer, ASan, UBSan) in build/fuzz
# and runs them.
#
#   scripts/fuzz.sh            each target over its corpus for a few seconds, as CTest does
#   scripts/fuzz.sh SECONDS    each target for that long, all at once; then the inputs that
#                              reach new code are merged into the corpus kept in tests/fuzz
# A crash leaves its input as build/fuzz/crash-* (or in the target's found_ folder) and
# fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
scripts/setup.sh

dir=$root/build/fuzz
targets=(rtsp_stream sdp rtp_depacketizer)
cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang \
  -DCMAKE_CXX_COMPILER=clang++ -DVDZ_FUZZ=ON >/dev/null
cmake --build "$dir" -j "$(nproc)" --target "${targets[@]/#/fuzz_}"

if [ $# -eq 0 ]; then
  exec ctest --test-dir "$dir" -L fuzz --output-on-failure
fi

seconds=$1
pids=()
for target in "${targets[@]}"; do
  found=$dir/tests/fuzz/found_$target
  mkdir -p "$found"
  (cd "$dir" && "./tests/fuzz/fuzz_$target" -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=10 \
     -print_final_stats=1 "$found" "$root/tests/fuzz/corpus/$target" >"$dir/fuzz_$target.log" 2>&1) &
  pids+=($!)
done
failed=0
for i in "${!pids[@]}"; do
  if ! wait "${pids[$i]}"; then
    echo "fuzz_${targets[$i]}: FAILED, see $dir/fuzz_${targets[$i]}.log" >&2
    failed=1
  fi
done
for target in "${targets[@]}"; do
  grep -E "^stat::number_of_executed_units|^stat::new_units_added" "$dir/fuzz_$target.log" | sed "s/^/fuzz_$target /" || true
  # Only the inputs that add coverage go into the kept corpus.
  "$dir/tests/fuzz/fuzz_$target" -merge=1 "$root/tests/fuzz/corpus/$target" "$dir/tests/fuzz/found_$target" \
    >>"$dir/fuzz_$target.log" 2>&1
done
exit $failed
