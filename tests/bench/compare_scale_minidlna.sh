#!/usr/bin/env bash
# Measures Browse on big containers for the media server and MiniDLNA
# (Debian's minidlna) side by side in one run: a library of 10,000 tagged
# MP3s (ZM_BENCH_FILES) by 5,000 artists, with one M3U playlist of 5,000 of
# them. For each server, in 3 runs whose server order alternates:
#   - the time until all tracks are listed (the first run a cold scan, the
#     later ones a warm restart), and the peak resident memory when all
#     are listed and again after the requests below;
#   - the first whole listing of all tracks after the start (nothing kept
#     rendered yet), in seconds;
#   - requests per second, 4 keep-alive connections, of the playlist whole
#     and a page of 50 from its middle, of the artists container whole and a
#     page of 50, and (ours only: MiniDLNA has no such action) of
#     X_BrowseByLetter for 50 tracks from "Track 05".
# The medians of the runs follow. ZM_BENCH_SERVER_BEFORE names another
# build of the media server (one from before a change) measured in the same
# runs; ZM_BENCH_COLD=1 makes every run a cold scan (each server's
# catalogue is removed before it starts); ZM_BENCH_RUNS sets the number of
# runs.
#
# Usage: [ZM_BENCH_FILES=n] [ZM_BENCH_SERVER_BEFORE=path] [ZM_BENCH_COLD=1]
#        [ZM_BENCH_RUNS=n] bash tests/bench/compare_scale_minidlna.sh [seconds]   (default 4)
set -euo pipefail
source "$(dirname "$0")/minidlna_compare_lib.sh"
compare_enter "$0" zavrelmediaserver http_load -- "$@"
cd "$top"
seconds=${1:-4}
files=${ZM_BENCH_FILES:-10000}
artists=$((files / 2))
listed=$((files < 10000 ? files / 2 : 5000))
runs=${ZM_BENCH_RUNS:-3}
cold_each=${ZM_BENCH_COLD:-0}
compare_network zmscale 10.78.2.1 10.78.2.2

scratch="$top/$build/compare-scale-scratch"
rm -rf "$scratch"
mkdir -p "$scratch/media" "$scratch/minidlna-db" "$scratch/minidlna-log"
/usr/bin/ffmpeg -v error -f lavfi -i "sine=frequency=440:duration=1" -b:a 32k -id3v2_version 0 \
  -write_xing 0 "$scratch/base.mp3"
# Tags are written here (ID3v2.3 frames ahead of the same audio): ffmpeg
# once per file would take longer than the measurements.
python3 - "$scratch" "$files" "$artists" "$listed" <<'PY'
import os, struct, sys
scratch, files, artists, listed = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
audio = open(os.path.join(scratch, "base.mp3"), "rb").read()
def frame(name, text):
    data = b"\x03" + text.encode() + b"\x00"
    return name.encode() + struct.pack(">I", len(data)) + b"\x00\x00" + data
def syncsafe(n):
    return bytes([(n >> 21) & 0x7F, (n >> 14) & 0x7F, (n >> 7) & 0x7F, n & 0x7F])
names = []
for i in range(files):
    folder = "folder%02d" % (i % 20)
    os.makedirs(os.path.join(scratch, "media", folder), exist_ok=True)
    body = (frame("TIT2", "Track %05d" % i) + frame("TPE1", "Artist %05d" % (i % artists)) +
            frame("TALB", "Album %05d" % (i % artists)))
    name = os.path.join(folder, "track%05d.mp3" % i)
    with open(os.path.join(scratch, "media", name), "wb") as f:
        f.write(b"ID3\x03\x00\x00" + syncsafe(len(body)) + body + audio)
    names.append(name)
with open(os.path.join(scratch, "media", "Big.m3u"), "w") as f:
    f.write("#EXTM3U\n" + "".join(n + "\n" for n in names[:listed]))
PY

ours=$top/$build/server/zavrelmediaserver
servers=(ours minidlna)
[ -n "${ZM_BENCH_SERVER_BEFORE:-}" ] && servers=(ours before minidlna)
load="$top/$build/tests/bench/http_load"
results="$scratch/results.txt"
: > "$results"
declare -A ids port control

# Starts a server by name with the port in port[name]; its pid in
# server_pid.
start_server() {
  local name=$1
  if [ "$cold_each" = 1 ]; then
    rm -rf "${scratch:?}/$name-appdata" "$scratch/minidlna-db"
    mkdir -p "$scratch/minidlna-db"
  fi
  case $name in
    minidlna)
      compare_minidlna_conf "$scratch/minidlna.conf" "${port[$name]}" zmscale0 "A,$scratch/media" \
        "$scratch/minidlna-db" "$scratch/minidlna-log"
      compare_spawn /usr/sbin/minidlnad -S -f "$scratch/minidlna.conf" -P "$scratch/minidlna.pid"
      ;;
    *)
      local program=$ours
      [ "$name" = before ] && program=$ZM_BENCH_SERVER_BEFORE
      mkdir -p "$scratch/$name-appdata"
      compare_spawn "$program" -appdata "$scratch/$name-appdata" -contentdir "+A|$scratch/media" \
        -httpport "${port[$name]}" -nossdp -logfile "$scratch/$name.log"
      ;;
  esac
  server_pid=$compare_last_pid
} >> "$scratch/servers.out" 2>&1

stop_server() {
  kill "$server_pid" 2>/dev/null || true
  wait "$server_pid" 2>/dev/null || true
}

peak_mib() { awk '/^VmHWM:/ { printf "%.1f", $2 / 1024 }' "/proc/$1/status" 2>/dev/null || echo 0; }

# Seconds of one Browse sent from the client's namespace: port path body.
timed_browse() {
  in_client python3 -c '
import http.client, sys, time
c = http.client.HTTPConnection(sys.argv[1], int(sys.argv[2]), timeout=120)
start = time.time()
c.request("POST", sys.argv[3], open(sys.argv[4], "rb").read(), {"SOAPACTION": "\"urn:schemas-upnp-org:service:ContentDirectory:1#Browse\"", "Content-Type": "text/xml"})
c.getresponse().read()
print("%.3f" % (time.time() - start))' "$compare_address" "$@"
}

# NumberReturned of one Browse: port path body.
returned_of() {
  in_client python3 -c '
import http.client, re, sys
c = http.client.HTTPConnection(sys.argv[1], int(sys.argv[2]), timeout=120)
c.request("POST", sys.argv[3], open(sys.argv[4], "rb").read(), {"SOAPACTION": "\"urn:schemas-upnp-org:service:ContentDirectory:1#Browse\"", "Content-Type": "text/xml"})
m = re.search(rb"<NumberReturned>(\d+)</NumberReturned>", c.getresponse().read())
print(m.group(1).decode() if m else 0)' "$compare_address" "$@"
}

letter_body() {
  printf '<?xml version="1.0" encoding="utf-8"?><s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/" s:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/"><s:Body><u:X_BrowseByLetter xmlns:u="urn:schemas-upnp-org:service:ContentDirectory:1"><ObjectID>%s</ObjectID><BrowseFlag>BrowseDirectChildren</BrowseFlag><Filter>*</Filter><StartingLetter>%s</StartingLetter><RequestedCount>%s</RequestedCount><SortCriteria></SortCriteria></u:X_BrowseByLetter></s:Body></s:Envelope>' "$1" "$2" "$3"
}

# The containers of a server: all tracks, artists and the playlist.
find_ids() {
  local name=$1
  if [ "$name" = minidlna ]; then
    ids[$name.all]='1$4'
    ids[$name.artists]='1$6'
    ids[$name.playlist]=$(find_container "${port[$name]}" "${control[$name]}" Music Playlists Big 2>/dev/null || true)
  else
    ids[$name.all]=$(find_container "${port[$name]}" "${control[$name]}" Music 'All Tracks')
    ids[$name.artists]=$(find_container "${port[$name]}" "${control[$name]}" Music Artists)
    ids[$name.playlist]=$(find_container "${port[$name]}" "${control[$name]}" Music Playlists Big 2>/dev/null || true)
  fi
}

measure_server() { # name run
  local name=$1 run=$2 started all_listed first
  started=$(date +%s.%N)
  start_server "$name"
  browse_body "${ids[$name.all]:-0}" 1 > "$scratch/probe.xml"
  # Until the ids are known (the cold run) they are looked up as the scan
  # fills the tree.
  for _ in $(seq 1 1200); do
    if [ -z "${ids[$name.all]:-}" ]; then
      ids[$name.all]=$( [ "$name" = minidlna ] && echo '1$4' || find_container "${port[$name]}" "${control[$name]}" Music 'All Tracks' 2>/dev/null || true)
      [ -n "${ids[$name.all]}" ] && browse_body "${ids[$name.all]}" 1 > "$scratch/probe.xml"
    fi
    if [ -n "${ids[$name.all]:-}" ] && [ "$(count_children "${port[$name]}" "${control[$name]}" "$scratch/probe.xml" 2>/dev/null || echo 0)" = "$files" ]; then
      break
    fi
    sleep 0.1
  done
  all_listed=$(awk -v now="$(date +%s.%N)" -v then="$started" 'BEGIN { printf "%.2f", now - then }')
  echo "$name listed run=$run value=$all_listed" >> "$results"
  # The peak until all are listed: the scan's (or the restart's) own, before
  # any load. MiniDLNA scans in a child process, which this does not see.
  echo "$name peak-rss-listed-mib run=$run value=$(peak_mib "$server_pid")" >> "$results"
  browse_body "${ids[$name.all]}" 0 > "$scratch/all.xml"
  first=$(timed_browse "${port[$name]}" "${control[$name]}" "$scratch/all.xml")
  echo "$name first-whole-listing run=$run value=$first" >> "$results"
  echo "$name second-whole-listing run=$run value=$(timed_browse "${port[$name]}" "${control[$name]}" "$scratch/all.xml")" >> "$results"
  # Looked up again in every run: a restart may number containers anew.
  find_ids "$name"
  # The playlist may be read after the tracks.
  browse_body "${ids[$name.playlist]:-none}" 0 > "$scratch/playlist-probe.xml"
  await_children "${port[$name]}" "${control[$name]}" "$scratch/playlist-probe.xml" "$listed" 400 || true
  if [ "$run" = 1 ]; then
    browse_body "${ids[$name.artists]}" 0 > "$scratch/artists-probe.xml"
    echo "# $name: all tracks ${ids[$name.all]}, playlist ${ids[$name.playlist]:-none} ($(count_children "${port[$name]}" "${control[$name]}" "$scratch/playlist-probe.xml") entries), artists ${ids[$name.artists]} ($(count_children "${port[$name]}" "${control[$name]}" "$scratch/artists-probe.xml") children)" >> "$results"
  fi
  local cases=("playlist-whole:${ids[$name.playlist]}:0:0" "playlist-page50:${ids[$name.playlist]}:50:$((listed / 2))"
               "artists-whole:${ids[$name.artists]}:0:0" "artists-page50:${ids[$name.artists]}:50:$((artists / 2))")
  local c label id count start
  for c in "${cases[@]}"; do
    IFS=: read -r label id count start <<< "$c"
    browse_body "$id" "$count" "$start" > "$scratch/body.xml"
    # What one answer carries: a client with a DLNA level gets at most
    # 200,000 bytes from the media server.
    echo "$name $label-objects run=$run value=$(returned_of "${port[$name]}" "${control[$name]}" "$scratch/body.xml")" >> "$results"
    in_client "$load" load "$compare_address" "${port[$name]}" "${control[$name]}" \
      'urn:schemas-upnp-org:service:ContentDirectory:1#Browse' --body "$scratch/body.xml" --seconds "$seconds" \
      --connections 4 --label "$name $label run=$run" >> "$results" || true
  done
  if [ "$name" != minidlna ]; then
    letter_body "${ids[$name.all]}" "Track 05" 50 > "$scratch/body.xml"
    in_client "$load" load "$compare_address" "${port[$name]}" "${control[$name]}" \
      'urn:schemas-upnp-org:service:ContentDirectory:1#X_BrowseByLetter' --body "$scratch/body.xml" \
      --seconds "$seconds" --connections 4 --label "$name letter-page50 run=$run" >> "$results" || true
  fi
  echo "$name peak-rss-mib run=$run value=$(peak_mib "$server_pid")" >> "$results"
  stop_server
}

for name in "${servers[@]}"; do
  port[$name]=$(free_port)
  control[$name]=/ContentDirectory/Control
done
control[minidlna]=/ctl/ContentDir
echo "# $(date -u +%Y-%m-%dT%H:%M:%SZ) $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg); $files files, $artists artists, playlist of $listed; minidlna $(/usr/sbin/minidlnad -V | head -1)"
for run in $(seq 1 "$runs"); do
  order=("${servers[@]}")
  if [ $((run % 2)) -eq 0 ]; then
    order=()
    for ((i = ${#servers[@]} - 1; i >= 0; i--)); do order+=("${servers[$i]}"); done
  fi
  for name in "${order[@]}"; do measure_server "$name" "$run"; done
done
cat "$results"
echo "# medians of $runs runs ($([ "$cold_each" = 1 ] && echo "every run cold" || echo "run 1 cold, the others warm restarts"))"
python3 - "$results" "$cold_each" <<'PY'
import re, statistics, sys
cold_each = sys.argv[2] == "1"
rows = {}
for line in open(sys.argv[1]):
    m = re.match(r"(?:label=)?(\S+) (\S+) run=(\d+)", line)
    if not m:
        continue
    value = re.search(r"requests_per_s=([\d.]+)", line) or re.search(r"value=([\d.]+)", line)
    if value:
        rows.setdefault((m.group(2), m.group(1)), []).append((int(m.group(3)), float(value.group(1))))
for (case, name), values in sorted(rows.items()):
    warm = [v for r, v in values if r > 1]
    every = [v for _, v in values]
    unit = "req/s" if case.endswith(("whole", "page50")) and "listing" not in case else ""
    unit = "objects per answer" if case.endswith("-objects") else unit
    if case == "listed" and cold_each:
        print("%-22s %-9s cold median %.2f s" % (case, name, statistics.median(every)))
    elif case == "listed":
        print("%-22s %-9s cold %.2f s, warm median %.2f s" % (case, name, values[0][1], statistics.median(warm or every)))
    else:
        print("%-22s %-9s median %.3f %s" % (case, name, statistics.median(every), unit))
PY
