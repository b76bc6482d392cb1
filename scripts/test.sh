#!/usr/bin/env bash
# Installs what is missing, then checks the tree five ways: every test with
# ASan and UBSan, every test again on a Release build, the console's load
# test on a ThreadSanitizer build, every test again built for the box under
# qemu-mipsel, and every fuzz target for its share of one time budget, the
# slow ones on to a floor of inputs (scripts/fuzz.sh).
#
# What the builds need is installed first; the rest (the converters and
# peers the tests run, the browser, clang, the cross compiler) while the
# first build runs. Two lanes run side by side, so that a machine with few
# cores stays busy.
# The builds run one after another, after the first at the lowest priority;
# the test suites run one after another, each as soon as its build is there.
# The tests mostly wait on the programs they start, so a suite runs three
# tests per core at once, and the builds take the processor time the tests
# leave. Each step writes its output to a log in build/test-logs; the script
# says when a step ends and how long it took, shows the whole log of a step
# that failed, and fails when any step failed. A failed build stops the
# builds after it (they would fail alike); the suites already built still run.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
bash scripts/deps.sh test-build

jobs=$(nproc)
test_jobs=${ZM_TEST_JOBS:-$((3 * jobs))}
asan=${ZM_BUILD_DIR:-build/test}
release=${ZM_RELEASE_BUILD_DIR:-build/release-test}
tsan=${ZM_TSAN_BUILD_DIR:-build/tsan}
cross=${ZM_CROSS_BUILD_DIR:-build/mipsel}
logs=${ZM_TEST_LOG_DIR:-build/test-logs}
export ZM_CROSS_BUILD_DIR=$cross ZM_JOBS=$jobs ZM_TEST_JOBS=$test_jobs
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
rm -rf "$logs"
mkdir -p "$logs"
logs=$(cd "$logs" && pwd)
started=$(date +%s)

# Prints under a lock, so that the two lanes' reports do not interleave.
say() { flock "$logs/.print" cat; }

# step NAME COMMAND...: runs the command (a function's commands are chained
# with &&: errexit does not hold inside a command whose status is tested) with its output in NAME.log and
# leaves "exit-status seconds" in NAME.rc; reports the end, with the whole
# log when the command failed and the summary of a test suite otherwise.
step() {
  local name=$1 begin rc=0
  shift
  begin=$(date +%s)
  "$@" > "$logs/$name.log" 2>&1 || rc=$?
  local took=$(( $(date +%s) - begin ))
  echo "$rc $took" > "$logs/$name.rc.part"
  mv "$logs/$name.rc.part" "$logs/$name.rc"
  if [ "$rc" -eq 0 ]; then
    { echo "test: $name passed in ${took} s (at $(( $(date +%s) - started )) s)"
      grep -E '^([0-9]+% tests passed|Total Test time|cross: |fuzz: [0-9]+ targets|fuzz: the slowest|fuzz:   )' "$logs/$name.log" |
        sed 's/^/  /' || true; } | say
  else
    { echo "test: $name FAILED (exit $rc) after ${took} s; its log:"
      cat "$logs/$name.log"
      echo "test: end of the log of $name"; } | say
  fi
  return "$rc"
}

# Waits until step NAME has ended (bounded: a day); whether it passed.
passed() {
  local i
  for ((i = 0; i < 86400; ++i)); do
    [ -f "$logs/$1.rc" ] && break
    sleep 1
  done
  [ -f "$logs/$1.rc" ] && [ "$(cut -d' ' -f1 "$logs/$1.rc")" = 0 ]
}

# A suite that runs after another one starts its tests in the order of the
# time they took there, longest first, unless it has times of its own.
costs_from_asan() {
  local from=$asan/Testing/Temporary/CTestCostData.txt to=$1/Testing/Temporary
  if [ -f "$from" ] && [ ! -f "$to/CTestCostData.txt" ]; then
    mkdir -p "$to"
    cp "$from" "$to/"
  fi
}

build_asan() {
  cmake -S . -B "$asan" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DZM_SANITIZE=ON -DZM_BUILD_TESTS=ON \
    -DZM_BUILD_BENCHMARKS=OFF &&
  cmake --build "$asan" -j "$jobs"
}
# Every test again on the build that users run (Release, the programs linked
# as the demo script links them): the optimiser has shown faults that the
# sanitized Debug build never meets.
build_release() {
  cmake -S . -B "$release" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZM_BUILD_TESTS=ON &&
  cmake --build "$release" -j "$jobs"
}
# The console under six clients and a SIGTERM once more, built with
# ThreadSanitizer: a data race or a lock-order inversion fails the run
# (suppressions, each with its reason, in tests/console/tsan.supp). Only the
# program and its test are built.
build_tsan() {
  cmake -S . -B "$tsan" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DZM_SANITIZE_THREAD=ON -DZM_BUILD_TESTS=ON &&
  cmake --build "$tsan" -j "$jobs" --target lcx_console test_console_load
}
suite() {
  costs_from_asan "$1" &&
  ctest --test-dir "$1" --output-on-failure -j "$test_jobs" --timeout 300
}
tsan_test() { ctest --test-dir "$tsan" -R LcxConsoleLoad --output-on-failure --timeout 600; }

# The suites, each once its build is there.
suite_lane() {
  local rc=0
  if passed packages; then step asan-tests suite "$asan" || rc=1; else rc=1; fi
  if passed release-build; then step release-tests suite "$release" || rc=1; fi
  if passed tsan-build; then step tsan-test tsan_test || rc=1; fi
  if passed cross-build; then step cross-tests bash scripts/cross.sh --test-only || rc=1; fi
  return "$rc"
}

# The rest of the packages are installed meanwhile (apt takes one install at
# a time), then the target's packages for the cross build come over the
# network.
{ step packages bash scripts/deps.sh test && step cross-fetch bash scripts/cross.sh --fetch-only; } &
fetch=$!
failed=0
suites=""
if step asan-build build_asan; then
  suite_lane &
  suites=$!
  # What this shell starts from here on only takes processor time: it runs
  # at the lowest priority, and the tests' programs come first.
  renice -n 19 -p $$ > /dev/null
  builds=(release-build:build_release tsan-build:build_tsan cross-build:build_cross
          fuzz-build:build_fuzzers fuzz-run:run_fuzzers)
else
  failed=1
  builds=()
fi
build_cross() {
  wait "$fetch" && bash scripts/cross.sh --no-test
}
build_fuzzers() { passed packages && bash scripts/fuzz.sh --build-only; }
run_fuzzers() { bash scripts/fuzz.sh --run-only; }
for build in "${builds[@]}"; do
  name=${build%%:*}
  if [ "$failed" = 0 ]; then
    step "$name" "${build#*:}" || failed=1
  else
    # A build that failed stops the steps after it; the suites skip theirs.
    echo "1 0" > "$logs/$name.rc"
    echo "test: $name not run: a step before it failed" | say
  fi
done
wait "$fetch" || true
if [ -n "$suites" ]; then wait "$suites" || failed=1; fi

# What each failed test printed, its failure lines last, so that the end of
# the run (all that a CI page may show) says why it failed.
failures() {
  local suite=$1 dir=$2 log=$2/Testing/Temporary/LastTest.log name
  [ -f "$logs/$suite.rc" ] && [ "$(cut -d' ' -f1 "$logs/$suite.rc")" != 0 ] && [ -f "$log" ] || return 0
  sed -n '/^The following tests FAILED:/,$ s/^[[:space:]]*[0-9]* - \([^ ]*\) (.*/\1/p' "$logs/$suite.log" | head -n 5 | while read -r name; do
    echo "test: $suite: what $name printed (its failures):"
    awk -v name="$name" '
      $0 ~ /^[0-9]+\/[0-9]+ Testing: / { inside = ($3 == name) }
      inside && /^<end of output>/ { inside = 0 }
      inside && /^(check failed at )?line [0-9]+: / { more = 4 }
      inside && (more-- > 0 || /Failure|Sanitizer|runtime error|^attempt [0-9]+ spoiled: |^spoiled attempts: [0-9]+|the renderer failed by itself: |the renderer answers once our programs are stopped|player failed only with our programs running|reached a stand-in subscriber in sequence/) { print }
    ' "$log" | cut -c1-400 | tail -n 40 | sed 's/^/  /'
  done
}
{ failures asan-tests "$asan"; failures release-tests "$release"; failures cross-tests "$cross"; } | say || true

{ echo "test: took $(( $(date +%s) - started )) s on $jobs cores; steps (exit status, seconds):"
  for rc in "$logs"/*.rc; do printf '  %-14s %s\n' "$(basename "$rc" .rc)" "$(cat "$rc")"; done; } | say
exit "$failed"
