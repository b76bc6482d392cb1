#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, when missing.
# Usage: scripts/deps.sh [run|test|test-build|cross|bench]
# test-build is what building the tests needs, a part of test: the test
# command builds with it while the rest of test is installed.
set -euo pipefail
what=${1:-test}
packages=(cmake g++ make ninja-build pkg-config libsqlite3-dev)
if [ "$what" = test-build ]; then
  packages+=(libgtest-dev libgmock-dev python3)
fi
if [ "$what" = run ] || [ "$what" = test ]; then
  # The converters the shipped descriptors run.
  packages+=(ffmpeg imagemagick)
fi
if [ "$what" = test ]; then
  # llvm holds llvm-symbolizer, which gives the sanitizers' traces names.
  packages+=(libgtest-dev libgmock-dev libbenchmark-dev clang libclang-rt-dev llvm
             iproute2 python3 ffmpeg curl imagemagick sox libsox-fmt-mp3 dvdauthor libnet-upnp-perl
             libimage-exiftool-perl chromium chromium-driver python3-selenium
             python3-feedparser python3-html5lib python3-mutagen
             python3-gi gir1.2-gupnp-av-1.0 gir1.2-gupnp-1.6 libxml2-utils
             minidlna gmediarender gstreamer1.0-plugins-base)
  # gmediarender plays what a media server offers over HTTP only with the
  # HTTP source of the good plugins (souphttpsrc); the MP3 parser and
  # decoder come with them.
  packages+=(gstreamer1.0-plugins-good)
fi
# The published renderer's test installs the npm upnp-mediarenderer-client
# (a peer control point) into its build folder with npm at its first run.
# Debian's nodejs and npm only where the machine has no npm of its own: a
# Node.js from another source conflicts with Debian's npm package.
if [ "$what" = test ] && ! command -v npm >/dev/null 2>&1; then
  packages+=(nodejs npm)
fi
if [ "$what" = bench ]; then
  # The peer that tests/bench/compare_minidlna.sh measures beside ours.
  packages+=(minidlna iproute2 python3 libbenchmark-dev ffmpeg imagemagick)
fi
if [ "$what" = test ] || [ "$what" = cross ]; then
  # The cross compiler for the box and the emulator its tests run under.
  packages+=(g++-mipsel-linux-gnu qemu-user)
fi
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo_cmd=""
  [ "$(id -u)" -eq 0 ] || sudo_cmd=sudo
  $sudo_cmd apt-get update
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y --no-install-recommends "${missing[@]}"
fi
