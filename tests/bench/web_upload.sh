#!/usr/bin/env bash
# Uploads one 100 MB file through the web browser's form upload of the media
# server and reports the rate (MB/s) and the server's resident memory: its
# peak (VmHWM) before the upload, the highest resident size read every
# 100 ms during the upload, and the peak afterwards. The body goes to a
# temporary file and is copied to its target in small blocks, so the peak
# must stay flat, whatever the size of the upload.
#
# The server runs in a network namespace of its own (made with unshare) and
# is asked on its loopback; the upload source, settings, database and
# folders are scratch folders under the build tree, and the server is ended
# by pid.
#
# Usage: bash tests/bench/web_upload.sh [megabytes]   (default 100)
# ZM_BENCH_SERVER names the server program (default
# build/test/server/zavrelmediaserver).
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
cd "$top"
megabytes=${1:-100}
program=${ZM_BENCH_SERVER:-$top/build/test/server/zavrelmediaserver}
case "$program" in /*) ;; *) program=$top/$program ;; esac

if [ "${ZM_BENCH_INSIDE:-}" != 1 ]; then
  [ -x "$program" ] || { echo "web_upload: no server program at $program" >&2; exit 1; }
  if [ "$(id -u)" -eq 0 ]; then
    exec env ZM_BENCH_INSIDE=1 unshare --net bash "$0" "$megabytes"
  fi
  exec env ZM_BENCH_INSIDE=1 unshare --map-root-user --net bash "$0" "$megabytes"
fi

# From here on inside the namespace.
ip link set lo up
scratch="$(dirname "$program")/../web-upload-bench"
rm -rf "$scratch"
mkdir -p "$scratch/library" "$scratch/appdata" "$scratch/uploads" "$scratch/cache"
scratch=$(cd "$scratch" && pwd)
# A JPEG header followed by random bytes: a picture by its name, large.
/usr/bin/convert -size 64x48 xc:navy "$scratch/head.jpg"
{ cat "$scratch/head.jpg"; head -c $((megabytes * 1024 * 1024)) /dev/urandom; } > "$scratch/big.jpg"
size=$(stat -c %s "$scratch/big.jpg")

"$program" -appdata "$scratch/appdata" -contentdir "+A|$scratch/library" -uploadpicturedir "$scratch/uploads" \
  -cachedir "$scratch/cache" -uploadmaxsize 0 -nossdp -logfile "$scratch/server-log.txt" > "$scratch/out.txt" 2>&1 &
server=$!
trap 'kill "$server" 2>/dev/null || true; wait "$server" 2>/dev/null || true' EXIT
for _ in $(seq 1 600); do  # at most a minute
  curl -s -m 5 -o /dev/null http://127.0.0.1:9000/rpc/version && break
  kill -0 "$server" 2>/dev/null || { echo "web_upload: the server ended" >&2; cat "$scratch/out.txt" >&2; exit 1; }
  sleep 0.1
done
kib() { sed -n "s/^$1:[[:space:]]*\([0-9]*\) kB/\1/p" "/proc/$server/status"; }
curl -s -m 10 -o /dev/null http://127.0.0.1:9000/webbrowse
before=$(kib VmHWM)

start=$(date +%s.%N)
curl -s -m 1800 -o "$scratch/answer.html" -w '%{http_code}' -F "datafile=@$scratch/big.jpg" \
  http://127.0.0.1:9000/webbrowse/webbrowse/upload > "$scratch/status.txt" &
client=$!
highest=0
while kill -0 "$client" 2>/dev/null; do
  rss=$(kib VmRSS)
  [ -n "$rss" ] && [ "$rss" -gt "$highest" ] && highest=$rss
  sleep 0.1
done
wait "$client" || true
end=$(date +%s.%N)
after=$(kib VmHWM)
status=$(cat "$scratch/status.txt")
stored=$(stat -c %s "$scratch/uploads/big.jpg" 2>/dev/null || echo 0)
awk -v s="$start" -v e="$end" -v n="$size" -v c="$status" -v k="$stored" 'BEGIN {
  printf "web upload of %d bytes: status %s, stored %d bytes, %.2f s, %.1f MB/s\n", n, c, k, e - s, n / 1048576 / (e - s) }'
printf 'server resident memory: peak before %d KiB, highest during %d KiB, peak after %d KiB (growth %d KiB)\n' \
  "$before" "$highest" "$after" $((after - before))
[ "$status" = 200 ] && [ "$stored" = "$size" ]
