#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs every target from its seed
# corpus, as many at once as there are cores, in two rounds:
#  1. each target for its share of one time budget for all of them together
#     (ZM_FUZZ_BUDGET seconds, 180 by default): the budget times the cores
#     divided by the number of targets, at least 5 s;
#  2. each target that ran fewer than ZM_FUZZ_FLOOR inputs (2000) in its
#     share runs on, from the corpus it grew, until it has run that many or
#     its two rounds have taken ZM_FUZZ_CAP seconds (90; each run's start
#     and end come on top, a few seconds on a busy machine). The media and
#     request parsers read a whole file or request an input: on 2 cores some
#     ran only 75 to 300 inputs in a 5 s share, where the median target ran
#     thousands. The floor gives each target real work and costs about four
#     minutes on 2 cores; the cap bounds what a few very slow targets take.
# At the end the script prints, a target a line, the inputs run and the
# seconds taken, then the slowest targets. Any finding fails the run: the
# script shows the sanitizer's report with named frames, and the input that
# caused it stays in the build folder's crashes/ folder (run the target on
# that file alone to see it again).
# Usage: scripts/fuzz.sh [--build-only|--run-only]
# Environment: ZM_FUZZ_BUILD_DIR (build/fuzz), ZM_FUZZ_BUDGET, ZM_FUZZ_FLOOR,
# ZM_FUZZ_CAP, ZM_JOBS (all processors).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
build=${ZM_FUZZ_BUILD_DIR:-build/fuzz}
budget=${ZM_FUZZ_BUDGET:-180}
floor=${ZM_FUZZ_FLOOR:-2000}
cap=${ZM_FUZZ_CAP:-90}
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

# The inputs a target's run executed, from libFuzzer's final statistics
# (0 when it printed none).
inputs_of() {
  local n
  n=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$1" | grep -o '[0-9]*$' | tail -n 1 || true)
  echo "${n:-0}"
}

# run_one TARGET ROUND ARGS...: runs one target on its work corpus (a copy
# of the seed corpus, made in the first round and kept for the second);
# its output goes to ROUND's log, "exit-status inputs milliseconds" to its
# .rc file.
run_one() {
  local target=$1 round=$2 name corpus work rc begin
  shift 2
  name=$(basename "$target")
  work=$logs/$name.corpus
  if [ "$round" = 1 ]; then
    corpus="tests/fuzz/corpus/${name#fuzz_}"
    mkdir -p "$work"
    [ -d "$corpus" ] && cp -r "$corpus"/. "$work"/
  fi
  rc=0
  begin=$(date +%s%N)
  "$target" "$@" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$crashes/$name-" "$work" < /dev/null > "$logs/$name.$round.log" 2>&1 || rc=$?
  echo "$rc $(inputs_of "$logs/$name.$round.log") $(( ($(date +%s%N) - begin) / 1000000 ))" > "$logs/$name.$round.rc"
}

# Runs "run_one ..." command lines from standard input, jobs at a time.
run_all() {
  local running=0 line
  while read -r line; do
    # shellcheck disable=SC2086
    run_one $line &
    running=$((running + 1))
    if [ "$running" -ge "$jobs" ]; then
      wait -n || true
      running=$((running - 1))
    fi
  done
  wait || true
}

# field NAME ROUND N: the Nth word of a run's .rc file (1 status, 2 inputs,
# 3 milliseconds); status 1 and nothing run when the run left none.
field() {
  local words
  words=$(cat "$logs/$1.$2.rc" 2>/dev/null || echo "1 0 0")
  echo "$words" | cut -d' ' -f"$3"
}

round_start=$(date +%s)
echo "fuzz: ${#targets[@]} targets, ${seconds}s each, $jobs at a time (a budget of ${budget}s); then" \
     "those below ${floor} inputs on to ${floor}, within ${cap}s a target"
for target in "${targets[@]}"; do echo "$target 1 -max_total_time=$seconds"; done | run_all
first_round=$(( $(date +%s) - round_start ))

# The second round: the targets that ran fewer inputs than the floor and
# found nothing, those with the fewest inputs first (they take longest).
second=()
for target in "${targets[@]}"; do
  name=$(basename "$target")
  [ "$(field "$name" 1 1)" = 0 ] || continue
  done_inputs=$(field "$name" 1 2)
  took=$(( ($(field "$name" 1 3) + 999) / 1000 ))
  left=$(( cap - took ))
  if [ "$done_inputs" -lt "$floor" ] && [ "$left" -gt 0 ]; then
    second+=("$done_inputs $target 2 -runs=$(( floor - done_inputs )) -max_total_time=$left")
  fi
done
round_start=$(date +%s)
if [ ${#second[@]} -gt 0 ]; then
  printf '%s\n' "${second[@]}" | sort -n | cut -d' ' -f2- | run_all
fi
second_round=$(( $(date +%s) - round_start ))

# A target a line: its exit status, the inputs run and the seconds taken in
# both rounds; a finding's report after its line.
failed=0
summary=$logs/summary
: > "$summary"
for target in "${targets[@]}"; do
  name=$(basename "$target")
  rc=$(field "$name" 1 1)
  inputs=$(field "$name" 1 2)
  ms=$(field "$name" 1 3)
  log=$logs/$name.1.log
  if [ -f "$logs/$name.2.rc" ]; then
    inputs=$(( inputs + $(field "$name" 2 2) ))
    ms=$(( ms + $(field "$name" 2 3) ))
    if [ "$(field "$name" 2 1)" != 0 ]; then
      rc=$(field "$name" 2 1)
      log=$logs/$name.2.log
    fi
  fi
  printf 'fuzz: %-26s exit %s, %8d inputs in %3d.%01d s%s\n' "$name:" "$rc" "$inputs" $((ms / 1000)) \
    $((ms % 1000 / 100)) "$([ -f "$logs/$name.2.rc" ] && echo ' (two rounds)')"
  if [ "$rc" -eq 0 ]; then
    echo "$((inputs * 1000 / (ms > 0 ? ms : 1))) $inputs $((ms / 1000)) $name" >> "$summary"
  else
    failed=1
    # The report starts at the sanitizer's or libFuzzer's first error line;
    # its trace follows, and the last lines name the input that caused it.
    first=$(grep -n -m 1 -E '^(==[0-9]+==ERROR|.*: runtime error: |==[0-9]+== ERROR: libFuzzer)' "$log" |
            cut -d: -f1 || true)
    if [ -n "$first" ]; then
      sed -n "${first},$((first + 60))p" "$log"
      grep -E '^(SUMMARY|artifact_prefix|Test unit written to|Base64)' "$log" || true
    else
      tail -n 40 "$log"
    fi
  fi
done
below=$(awk -v floor="$floor" '$2 < floor' "$summary" | wc -l)
echo "fuzz: the slowest targets that found nothing (inputs a second, inputs, seconds):"
sort -n "$summary" | head -n 8 | awk '{ printf "fuzz:   %-26s %7d/s %8d inputs %4d s\n", $4 ":", $1, $2, $3 }'
echo "fuzz: ${#targets[@]} targets: the first round took ${first_round} s, the second ${second_round} s" \
     "for the ${#second[@]} below ${floor} inputs; ${below} of those ended below (their ${cap} s were up)"
exit "$failed"
