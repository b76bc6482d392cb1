#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a short time
# (ZM_FUZZ_SECONDS, 60 by default) from its seed corpus, as many at once as
# there are cores. Any finding fails the run: the script shows the
# sanitizer's report with named frames, and the input that caused it stays in
# the build folder's crashes/ folder (run the target on that file alone to
# see it again).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
build=${ZM_FUZZ_BUILD_DIR:-build/fuzz}
seconds=${ZM_FUZZ_SECONDS:-60}
jobs=$(nproc)
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DZM_BUILD_TESTS=OFF -DZM_BUILD_FUZZERS=ON
cmake --build "$build" -j "$jobs"
shopt -s nullglob
targets=("$build"/tests/fuzz/fuzz_*)
if [ ${#targets[@]} -eq 0 ]; then
  echo "fuzz: no targets yet"
  exit 0
fi
logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT
crashes=$(cd "$build" && pwd)/crashes
mkdir -p "$crashes"
symbolizer=$(command -v llvm-symbolizer || true)
if [ -n "$symbolizer" ]; then
  export ASAN_SYMBOLIZER_PATH=$symbolizer UBSAN_SYMBOLIZER_PATH=$symbolizer
else
  echo "fuzz: llvm-symbolizer is missing (Debian package llvm), traces will show addresses only"
fi

# Runs one target on a copy of its seed corpus; its output goes to a log.
run_one() {
  local target=$1 name corpus work rc
  name=$(basename "$target")
  corpus="tests/fuzz/corpus/${name#fuzz_}"
  work=$(mktemp -d)
  [ -d "$corpus" ] && cp -r "$corpus"/. "$work"/
  rc=0
  "$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$crashes/$name-" "$work" > "$logs/$name.log" 2>&1 || rc=$?
  rm -rf "$work"
  echo "$rc" > "$logs/$name.rc"
}

echo "fuzz: ${#targets[@]} targets, ${seconds}s each, $jobs at a time"
running=0
for target in "${targets[@]}"; do
  [ -x "$target" ] || continue
  run_one "$target" &
  running=$((running + 1))
  if [ "$running" -ge "$jobs" ]; then
    wait -n || true
    running=$((running - 1))
  fi
done
wait || true

failed=0
for target in "${targets[@]}"; do
  name=$(basename "$target")
  rc=$(cat "$logs/$name.rc" 2>/dev/null || echo 1)
  runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$logs/$name.log" | grep -o '[0-9]*$' || echo "?")
  echo "fuzz: $name: exit $rc, $runs runs"
  if [ "$rc" -ne 0 ]; then
    failed=1
    # The report starts at the sanitizer's or libFuzzer's first error line;
    # its trace follows, and the last lines name the input that caused it.
    first=$(grep -n -m 1 -E '^(==[0-9]+==ERROR|.*: runtime error: |==[0-9]+== ERROR: libFuzzer)' "$logs/$name.log" |
            cut -d: -f1 || true)
    if [ -n "$first" ]; then
      sed -n "${first},$((first + 60))p" "$logs/$name.log"
      grep -E '^(SUMMARY|artifact_prefix|Test unit written to|Base64)' "$logs/$name.log" || true
    else
      tail -n 40 "$logs/$name.log"
    fi
  fi
done
exit "$failed"
