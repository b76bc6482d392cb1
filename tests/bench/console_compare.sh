#!/usr/bin/env bash
# Compares the line-protocol answers of two builds of lcx_console: each
# build's console runs beside our media server on a fixed small library and
# answers the fixed list of requests of console_dump.py (every row of its
# request table, refused arguments, unknown commands, unparsable and
# over-long frames, a connection that does not start with a frame); every
# frame that comes back is written down and the two records are compared
# byte for byte. Prints the differing requests and exits 1 when any frame
# differs, 0 when all are identical.
#
# The console runs in a network namespace this script makes, the media
# server (of the build being compared) in a second one joined to it by a
# veth pair. Both ends get fixed MAC addresses, so the device identities
# made from them, and with them every frame, are the same in every run.
# Each run starts from empty settings in the same folder; every process
# started here is ended by pid.
#
# Usage:
#   bash tests/bench/console_compare.sh BUILD_BEFORE BUILD_AFTER [SCRATCH]
#   bash tests/bench/console_compare.sh record BUILD OUT [SCRATCH]
#   BUILD_*: build folders holding console/lcx_console and
#     server/zavrelmediaserver; BUILD_BEFORE may instead be a file that the
#     record form wrote, which is then compared as it is.
#   SCRATCH: defaults to BUILD_AFTER (or BUILD)/console-compare (never
#     under /tmp: the media server's scanner skips it)
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)

if [ "${ZM_CONSOLE_INSIDE:-}" != 1 ]; then
  if [ "${1:-}" = record ]; then
    [ $# -ge 3 ] || { echo "usage: $0 record BUILD OUT [SCRATCH]" >&2; exit 2; }
    mode=record build=$(cd "$2" && pwd) out=$(cd "$(dirname "$3")" && pwd)/$(basename "$3")
    scratch=${4:-$build/console-compare}
    set -- record "$build" "$out"
  else
    [ $# -ge 2 ] || { echo "usage: $0 BUILD_BEFORE BUILD_AFTER [SCRATCH]" >&2; exit 2; }
    if [ -f "$1" ]; then before=$(cd "$(dirname "$1")" && pwd)/$(basename "$1"); else before=$(cd "$1" && pwd); fi
    after=$(cd "$2" && pwd)
    scratch=${3:-$after/console-compare}
    set -- "$before" "$after"
  fi
  mkdir -p "$scratch"
  scratch=$(cd "$scratch" && pwd)
  case "$scratch" in /tmp/* | /var/tmp/* | /srv/*) echo "scratch must not lie under /tmp, /var/tmp or /srv" >&2; exit 2 ;; esac
  media="$scratch/media"
  if [ ! -f "$media/.complete" ]; then
    rm -rf "$media"
    mkdir -p "$media/music/Shelf Album" "$media/pictures"
    # Three songs of a minute each: none ends while the requests run.
    for i in 1 2 3; do
      ffmpeg -v error -y -f lavfi -i "sine=frequency=$((220 * i)):duration=60" -ac 1 -ar 22050 -c:a libmp3lame -b:a 32k \
        -metadata "title=Song $i" -metadata "artist=Shelf Band" -metadata "album=Shelf Album" -metadata "track=$i" \
        "$media/music/Shelf Album/0$i song.mp3"
    done
    convert -size 320x240 xc:orange "$media/pictures/orange.jpg"
    touch "$media/.complete"
  fi
  export ZM_CONSOLE_SCRATCH="$scratch"
  if [ "$(id -u)" -eq 0 ]; then
    exec env ZM_CONSOLE_INSIDE=1 unshare --net bash "$0" "$@"
  fi
  exec env ZM_CONSOLE_INSIDE=1 unshare --map-root-user --net bash "$0" "$@"
fi

scratch=$ZM_CONSOLE_SCRATCH
media="$scratch/media"
this_side=192.168.79.10
peer_side=192.168.79.20
holder="" server_pid="" console_pid=""
stop_pid() {
  local pid=$1
  [ -n "$pid" ] || return 0
  kill "$pid" 2>/dev/null || true
  for _ in $(seq 1 200); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -9 "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}
cleanup() {
  stop_pid "$console_pid"
  stop_pid "$server_pid"
  stop_pid "$holder"
  console_pid="" server_pid="" holder=""
}
trap cleanup EXIT

ip link set lo up
# The peers' namespace is held by a child that only waits (at most ten
# minutes); the veth pair joins it to this one.
unshare --net sleep 600 &
holder=$!
for _ in $(seq 1 100); do
  [ "$(readlink /proc/$holder/ns/net 2>/dev/null)" != "$(readlink /proc/self/ns/net)" ] && break
  sleep 0.05
done
peer_net=(nsenter "--net=/proc/$holder/ns/net")
ip link add zmcc0 address 02:5a:4d:90:00:01 type veth peer name zmcc1 address 02:5a:4d:90:00:02
ip link set zmcc1 netns "$holder"
ip addr add "$this_side/24" dev zmcc0
ip link set zmcc0 up
ip route add 224.0.0.0/4 dev zmcc0
"${peer_net[@]}" ip link set lo up
"${peer_net[@]}" ip addr add "$peer_side/24" dev zmcc1
"${peer_net[@]}" ip link set zmcc1 up
"${peer_net[@]}" ip route add 224.0.0.0/4 dev zmcc1

# Runs a build against the library and writes its frames to $2. The
# folders are the same for every run (paths appear in frames and logs).
dump() {
  local build=$1 out=$2 run="$scratch/run"
  rm -rf "$run"
  mkdir -p "$run/ms" "$run/cp" "$run/icons" "$run/work"
  "${peer_net[@]}" "$build/server/zavrelmediaserver" -appdata "$run/ms" -contentdir "+A|$media" -httpport 9300 \
    -friendlyname Shelf stdout > "$run/ms.out" 2>&1 &
  server_pid=$!
  (cd "$run/work" && exec env devicename=Kitchen "$build/console/lcx_console" -appdata "$run/cp" \
     -logfile "$run/cp/log.txt" -icondir "$run/icons") > "$run/console.out" 2>&1 &
  console_pid=$!
  local rc=0
  python3 "$top/tests/bench/console_dump.py" 44044 "$out" "$run/work" || rc=$?
  stop_pid "$console_pid"
  stop_pid "$server_pid"
  console_pid="" server_pid=""
  if [ $rc != 0 ]; then
    echo "$build: the requests did not run through (see $run)" >&2
    tail -20 "$run/console.out" >&2
    exit 2
  fi
}

if [ "$1" = record ]; then
  dump "$2" "$3"
  echo "$(grep -ac '^== ' "$3") requests, $(stat -c %s "$3") bytes recorded in $3"
  exit 0
fi
if [ -f "$1" ]; then
  cp "$1" "$scratch/before.txt"
else
  dump "$1" "$scratch/before.txt"
fi
dump "$2" "$scratch/after.txt"
echo "$(grep -ac '^== ' "$scratch/before.txt") requests, $(stat -c %s "$scratch/before.txt") bytes before;" \
  "$(stat -c %s "$scratch/after.txt") bytes after"
if cmp -s "$scratch/before.txt" "$scratch/after.txt"; then
  echo "identical: every frame of the console is byte for byte the same"
  exit 0
fi
python3 - "$scratch/before.txt" "$scratch/after.txt" <<'PY'
import sys
def answers(path):
    out, key = {}, None
    for line in open(path, "rb").read().split(b"\n"):
        if line.startswith(b"== "):
            key = line
            while key in out:
                key += b"'"
            out[key] = b""
        elif key is not None:
            out[key] += line + b"\n"
    return out
a, b = answers(sys.argv[1]), answers(sys.argv[2])
differing = [k for k in a if a[k] != b.get(k)] + [k for k in b if k not in a]
print("%d of %d requests differ" % (len(differing), len(a)))
for k in differing[:10]:
    print(k.decode(errors="replace"))
    print("  before: %r" % a.get(k, b"")[:300])
    print("  after:  %r" % b.get(k, b"")[:300])
PY
exit 1
