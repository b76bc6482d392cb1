#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs every target from its seed
# corpus, as many at once as there are cores, within one time budget for
# all of them together (ZM_FUZZ_BUDGET seconds, 180 by default): each target
# gets the budget times the cores divided by the number of targets, at
# least 5 s. So a larger machine fuzzes each target longer, and the run takes
# about as long everywhere. Any finding fails the run: the script shows the
# sanitizer's report with named frames, and the input that caused it stays
# in the build folder's crashes/ folder (run the target on that file alone
# to see it again).
# Usage: scripts/fuzz.sh [--build-only|--run-only]
# Environment: ZM_FUZZ_BUILD_DIR (build/fuzz), ZM_FUZZ_BUDGET, ZM_JOBS (all
# processors).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
build=${ZM_FUZZ_BUILD_DIR:-build/fuzz}
budget=${ZM_FUZZ_BUDGET:-180}
jobs=${ZM_JOBS:-$(nproc)}
step=${1:-all}
case "$step" in all|--build-only|--run-only) ;; *) echo "usage: $0 [--build-only|--run-only]" >&2; exit 2 ;; esac

if [ "$step" != --run-only ]; then
  # Line tables are enough for the reports' named frames and lines, and take
  # far less to build than full debug information. At -O1 the build takes a
  # quarter less than at -O2 and the targets run as many inputs a second.
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -gline-tables-only -DNDEBUG" \
    "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -gline-tables-only -DNDEBUG" \
    -DZM_BUILD_TESTS=OFF -DZM_BUILD_FUZZERS=ON
  cmake --build "$build" -j "$jobs" --target zm_fuzzers
fi
[ "$step" != --build-only ] || exit 0

shopt -s nullglob
targets=()
for target in "$build"/tests/fuzz/fuzz_*; do
  [ -x "$target" ] && targets+=("$target")
done
if [ ${#targets[@]} -eq 0 ]; then
  echo "fuzz: no targets yet"
  exit 0
fi
seconds=$(( budget * jobs / ${#targets[@]} ))
[ "$seconds" -ge 5 ] || seconds=5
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

echo "fuzz: ${#targets[@]} targets, ${seconds}s each, $jobs at a time (a budget of ${budget}s)"
running=0
for target in "${targets[@]}"; do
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
