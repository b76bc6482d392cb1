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
top=$(cd "$(dirname "$0")/../.." && pwd)
cd "$top"
seconds=${1:-10}
build=${ZM_BENCH_BUILD_DIR:-build/bench}

if [ "${ZM_BENCH_INSIDE:-}" != 1 ]; then
  bash scripts/deps.sh bench
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZM_BUILD_TESTS=OFF -DZM_BUILD_BENCHMARKS=ON >/dev/null
  cmake --build "$build" -j3 --target zavrelmediaserver http_load
  if [ "$(id -u)" -eq 0 ]; then
    exec env ZM_BENCH_INSIDE=1 unshare --net bash "$0" "$seconds"
  fi
  exec env ZM_BENCH_INSIDE=1 unshare --map-root-user --net bash "$0" "$seconds"
fi

address=10.78.0.1
client_address=10.78.0.2
ip link set lo up
pids=()
stop_all() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
}
trap stop_all EXIT
unshare --net sleep 100000 &
client_ns_pid=$!
pids+=("$client_ns_pid")
sleep 0.2
in_client() { nsenter --net="/proc/$client_ns_pid/ns/net" "$@"; }
ip link add zmbrowse0 type veth peer name zmbrowse1
ip link set zmbrowse1 netns "$client_ns_pid"
ip addr add "$address/24" dev zmbrowse0
ip link set zmbrowse0 up
in_client ip link set lo up
in_client ip addr add "$client_address/24" dev zmbrowse1
in_client ip link set zmbrowse1 up

scratch="$top/$build/compare-browse-scratch"
rm -rf "$scratch"
mkdir -p "$scratch/media" "$scratch/minidlna-db" "$scratch/minidlna-log" "$scratch/zm-appdata" "$scratch/zm-db"
ffmpeg -loglevel error -f lavfi -i "sine=frequency=440:duration=1" -b:a 32k "$scratch/one.mp3"
for i in $(seq -w 1 500); do cp "$scratch/one.mp3" "$scratch/media/Track $i.mp3"; done

free_port() {
  python3 -c 'import socket,sys; s=socket.socket(); s.bind((sys.argv[1], 0)); print(s.getsockname()[1])' "$address"
}
zm_port=$(free_port)
peer_port=$(free_port)
while [ "$peer_port" = "$zm_port" ]; do peer_port=$(free_port); done

cat > "$scratch/minidlna.conf" <<CONF
port=$peer_port
network_interface=zmbrowse0
media_dir=A,$scratch/media
db_dir=$scratch/minidlna-db
log_dir=$scratch/minidlna-log
friendly_name=minidlna-bench
inotify=no
CONF
/usr/sbin/minidlnad -S -R -f "$scratch/minidlna.conf" -P "$scratch/minidlna.pid" > "$scratch/minidlna.out" 2>&1 &
pids+=("$!")
"$build/server/zavrelmediaserver" -appdata "$scratch/zm-appdata" -dbdir "$scratch/zm-db" -contentdir "+A|$scratch/media" \
  -httpport "$zm_port" -logfile "$scratch/zm.log" > "$scratch/zm.out" 2>&1 &
pids+=("$!")

# The id of a container by its path of titles, found by browsing from the
# root; MiniDLNA's "All Music" is the fixed 1$4.
find_container() {
  python3 - "$@" <<'PY'
import http.client, sys, xml.etree.ElementTree as ET
host, port, path = sys.argv[1], int(sys.argv[2]), sys.argv[3:]
ns = {"d": "urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/", "dc": "http://purl.org/dc/elements/1.1/"}
current = "0"
for title in path:
    body = ('<?xml version="1.0"?><s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/"><s:Body>'
            '<u:Browse xmlns:u="urn:schemas-upnp-org:service:ContentDirectory:1"><ObjectID>%s</ObjectID>'
            '<BrowseFlag>BrowseDirectChildren</BrowseFlag><Filter>*</Filter><StartingIndex>0</StartingIndex>'
            '<RequestedCount>0</RequestedCount><SortCriteria></SortCriteria></u:Browse></s:Body></s:Envelope>' % current)
    c = http.client.HTTPConnection(host, port, timeout=10)
    c.request("POST", "/ContentDirectory/Control", body, {"SOAPACTION": '"urn:schemas-upnp-org:service:ContentDirectory:1#Browse"', "Content-Type": "text/xml"})
    result = [e.text for e in ET.fromstring(c.getresponse().read()).iter() if e.tag == "Result"][0]
    found = [e.get("id") for e in ET.fromstring(result).findall("d:container", ns) if e.findtext("dc:title", None, ns) == title]
    if not found:
        sys.exit("no container %r below %s" % (title, current))
    current = found[0]
print(current)
PY
}
browse_body() {
  printf '<?xml version="1.0" encoding="utf-8"?><s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/" s:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/"><s:Body><u:Browse xmlns:u="urn:schemas-upnp-org:service:ContentDirectory:1"><ObjectID>%s</ObjectID><BrowseFlag>BrowseDirectChildren</BrowseFlag><Filter>*</Filter><StartingIndex>0</StartingIndex><RequestedCount>%s</RequestedCount><SortCriteria></SortCriteria></u:Browse></s:Body></s:Envelope>' "$1" "$2"
}
count_children() {
  in_client python3 -c '
import http.client, sys, re
c = http.client.HTTPConnection(sys.argv[1], int(sys.argv[2]), timeout=10)
c.request("POST", sys.argv[3], open(sys.argv[4], "rb").read(), {"SOAPACTION": "\"urn:schemas-upnp-org:service:ContentDirectory:1#Browse\"", "Content-Type": "text/xml"})
m = re.search(rb"<TotalMatches>(\d+)</TotalMatches>", c.getresponse().read())
print(m.group(1).decode() if m else 0)' "$address" "$@"
}

zm_all=""
for _ in $(seq 1 100); do
  zm_all=$(in_client bash -c "$(declare -f find_container); find_container $address $zm_port Music 'All Tracks'" 2>/dev/null || true)
  if [ -n "$zm_all" ]; then
    browse_body "$zm_all" 0 > "$scratch/zm-probe.xml"
    [ "$(count_children "$zm_port" /ContentDirectory/Control "$scratch/zm-probe.xml")" = 500 ] && break
  fi
  sleep 0.3
done
peer_all='1$4'
browse_body "$peer_all" 0 > "$scratch/peer-probe.xml"
for _ in $(seq 1 100); do
  [ "$(count_children "$peer_port" /ctl/ContentDir "$scratch/peer-probe.xml" 2>/dev/null || echo 0)" = 500 ] && break
  sleep 0.3
done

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
