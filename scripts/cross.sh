#!/usr/bin/env bash
# Cross-builds every library, program and test executable for the box
# (32-bit little-endian MIPS, glibc) and runs the unit tests under qemu-mipsel
# through CTest. The target's SQLite and GoogleTest are Debian's mipsel
# packages, downloaded and unpacked into a sysroot folder of the build;
# nothing of the target is installed on the host.
# Usage: scripts/cross.sh [--no-test|--fetch-only|--test-only]
#   --no-test     fetch the target's packages and build, run no test
#   --fetch-only  only fetch the target's packages (network; no build)
#   --test-only   only run the tests of an earlier build
# Environment: ZM_CROSS_BUILD_DIR (build/mipsel), ZM_JOBS (all processors),
# ZM_TEST_JOBS (tests at once; all processors).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
step=${1:-all}
case "$step" in all|--no-test|--fetch-only|--test-only) ;;
  *) echo "usage: $0 [--no-test|--fetch-only|--test-only]" >&2; exit 2 ;; esac
bash scripts/deps.sh cross
jobs=${ZM_JOBS:-$(nproc)}
test_jobs=${ZM_TEST_JOBS:-$jobs}
build=${ZM_CROSS_BUILD_DIR:-build/mipsel}
mkdir -p "$build"
build=$(cd "$build" && pwd)
sysroot=$build/sysroot
triplet=mipsel-linux-gnu
# GoogleTest's package files name the GoogleMock libraries too, so both are
# unpacked; libsqlite3-0 holds the library that libsqlite3-dev links to.
packages=(libsqlite3-dev libsqlite3-0 libgtest-dev libgmock-dev)

fetch_sysroot() {
  local apt_dir=$build/apt debs=$build/debs
  rm -rf "$sysroot" "$debs" "$apt_dir"
  mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial" "$debs" "$sysroot"
  : > "$apt_dir/status"
  # apt runs on private package lists, cache and an empty installed-package
  # status, with mipsel as its only architecture. So there is no
  # `dpkg --add-architecture`, the host's lists and installed packages stay
  # as they are, and no :mipsel package is installed (multiarch would tie
  # each one to the exact version of the host's security update).
  local apt=(apt-get -q -o APT::Architecture=mipsel -o APT::Architectures=mipsel
             -o Dir::State::Lists="$apt_dir/lists" -o Dir::State::status="$apt_dir/status"
             -o Dir::Cache="$apt_dir/cache")
  # As root, apt hands downloads to its _apt user, which may not reach a
  # build folder; the packages are checked against the signed index anyway.
  [ "$(id -u)" -ne 0 ] || apt+=(-o APT::Sandbox::User=root)
  echo "cross: fetching Debian's mipsel ${packages[*]}"
  if ! "${apt[@]}" update >"$apt_dir/update.log" 2>&1 ||
     ! (cd "$debs" && "${apt[@]}" download "${packages[@]}") >"$apt_dir/download.log" 2>&1; then
    cat "$apt_dir/update.log" "$apt_dir/download.log" 2>/dev/null >&2
    echo "cross: could not fetch the mipsel packages" >&2
    exit 1
  fi
  local deb
  for package in "${packages[@]}"; do
    deb=$(ls "$debs/${package}"_*_mipsel.deb 2>/dev/null | head -n 1)
    if [ -z "$deb" ]; then
      echo "cross: no mipsel package $package from the configured Debian sources" >&2
      exit 1
    fi
    dpkg -x "$deb" "$sysroot"
    echo "cross:   $(dpkg-deb --showformat='${Package} ${Version}' -W "$deb")"
  done
  printf '%s\n' "${packages[@]}" > "$sysroot/.packages"
}

if [ "$step" != --test-only ] &&
   ! printf '%s\n' "${packages[@]}" | cmp -s - "$sysroot/.packages" 2>/dev/null; then
  fetch_sysroot
fi
[ "$step" != --fetch-only ] || exit 0

build_for_box() {
  cmake -S . -B "$build" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$top/cmake/toolchain-mipsel.cmake" \
    -DZM_MIPSEL_SYSROOT="$sysroot" \
    -DCMAKE_BUILD_TYPE=MinSizeRel \
    -DZM_BUILD_TESTS=ON -DZM_SANITIZE=OFF -DZM_BUILD_FUZZERS=OFF -DZM_BUILD_BENCHMARKS=OFF
  cmake --build "$build" -j "$jobs"
  local server=$build/server/zavrelmediaserver
  "$triplet-strip" -o "$build/zavrelmediaserver.stripped" "$server"
  echo "cross: stripped mipsel zavrelmediaserver: $(stat -c %s "$build/zavrelmediaserver.stripped") bytes"
}
[ "$step" = --test-only ] || build_for_box

[ "$step" != --no-test ] || exit 0
start=$(date +%s%N)
rc=0
ctest --test-dir "$build" --output-on-failure -j "$test_jobs" --timeout 300 || rc=$?
elapsed=$(( ($(date +%s%N) - start) / 1000000 ))
printf 'cross: tests under qemu-mipsel took %d.%03d s\n' $((elapsed / 1000)) $((elapsed % 1000))
exit "$rc"
