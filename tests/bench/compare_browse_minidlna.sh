#!/usr/bin/env bash
# Measures BrowseDirectChildren on a 500-track container for the media
# server and MiniDLNA (Debian's minidlna) side by side in one run: requests
# per second and the 50th/99th percentile latency with 4 keep-alive
# connections, for the whole listing and for pages of 50.
#
# Both servers run in a network namespace of their own (made with unshare)
# and the load program in a second one, joined by a veth pair. The library
# is one short MP3 made with ffmpeg and copied under 500 names, which both
# servers scan; the figures are taken once both list all 500. Scratch folders lie
# under the build tree, ports come from the system, and every process
# started here is ended by pid. Built Release for the figures.
#
# Usage: bash tests/bench/compare_browse_minidlna.sh [seconds]   (default 10)
set -euo pipefail
source "$(dirname "$0")/minidlna_compare_lib.sh"
compare_enter "$0" zavrelmediaserver http_load -- "$@"
cd "$top"
seconds=${1:-10}
compare_network zmbrowse 10.78.0.1 10.78.0.2
address=$compare_address

scratch="$top/$build/compare-browse-scratch"
rm -rf "$scratch"
mkdir -p "$scratch/media" "$scratch/minidlna-db" "$scratch/minidlna-log" "$scratch/zm-appdata" "$scratch/zm-db"
ffmpeg -loglevel error -f lavfi -i "sine=frequency=440:duration=1" -b:a 32k "$scratch/one.mp3"
for i in $(seq -w 1 500); do cp "$scratch/one.mp3" "$scratch/media/Track $i.mp3"; done

zm_port=$(free_port)
peer_port=$(free_port)
while [ "$peer_port" = "$zm_port" ]; do peer_port=$(free_port); done

compare_minidlna_conf "$scratch/minidlna.conf" "$peer_port" zmbrowse0 "A,$scratch/media" "$scratch/minidlna-db" \
  "$scratch/minidlna-log"
compare_spawn /usr/sbin/minidlnad -S -R -f "$scratch/minidlna.conf" -P "$scratch/minidlna.pid" > "$scratch/minidlna.out" 2>&1
compare_spawn "$build/server/zavrelmediaserver" -appdata "$scratch/zm-appdata" -dbdir "$scratch/zm-db" \
  -contentdir "+A|$scratch/media" -httpport "$zm_port" -logfile "$scratch/zm.log" > "$scratch/zm.out" 2>&1

zm_all=""
for _ in $(seq 1 100); do
  zm_all=$(find_container "$zm_port" /ContentDirectory/Control Music 'All Tracks' 2>/dev/null || true)
  if [ -n "$zm_all" ]; then
    browse_body "$zm_all" 0 > "$scratch/zm-probe.xml"
    [ "$(count_children "$zm_port" /ContentDirectory/Control "$scratch/zm-probe.xml")" = 500 ] && break
  fi
  sleep 0.3
done
peer_all='1$4'
browse_body "$peer_all" 0 > "$scratch/peer-probe.xml"
await_children "$peer_port" /ctl/ContentDir "$scratch/peer-probe.xml" 500 100 || true

action='urn:schemas-upnp-org:service:ContentDirectory:1#Browse'
echo "# $(date -u +%Y-%m-%dT%H:%M:%SZ) $(nproc) cores; ours: $zm_port ($zm_all, $(count_children "$zm_port" /ContentDirectory/Control "$scratch/zm-probe.xml") children), minidlna $(/usr/sbin/minidlnad -V | head -1): $peer_port ($peer_all, $(count_children "$peer_port" /ctl/ContentDir "$scratch/peer-probe.xml") children)"
load="$build/tests/bench/http_load"
for count in 0 50; do
  browse_body "$zm_all" "$count" > "$scratch/zm-$count.xml"
  browse_body "$peer_all" "$count" > "$scratch/peer-$count.xml"
  in_client "$load" load "$address" "$zm_port" /ContentDirectory/Control "$action" --body "$scratch/zm-$count.xml" \
    --seconds "$seconds" --connections 4 --label "ours-browse-count$count" || true
  in_client "$load" load "$address" "$peer_port" /ctl/ContentDir "$action" --body "$scratch/peer-$count.xml" \
    --seconds "$seconds" --connections 4 --label "minidlna-browse-count$count" || true
done
