#!/usr/bin/env bash
# Measures the media server and MiniDLNA (Debian's minidlna) side by side in
# one run: requests per second and the 50th/99th percentile latency of a GET
# of the device description and of a SOAP GetProtocolInfo, 4 keep-alive
# connections for 10 s each, then the resident memory of each server around
# eight parallel SOAP bodies of 4 MB and of 250 KB.
#
# Both servers run in a network namespace of their own (made with unshare)
# and the load program in a second one, joined by a veth pair, so that the
# client is a host on the servers' network as a TV would be (with an ARP
# entry, which both servers look up). Settings, database and log folders
# are scratch folders under the build tree, ports come from the system, and
# every process started here is ended by pid. The media server is built
# Release for the figures.
#
# Usage: bash tests/bench/compare_minidlna.sh [seconds]   (default 10)
# ZM_BENCH_SERVER names another build of the media server to measure (an
# older one, for a before-and-after figure).
set -euo pipefail
source "$(dirname "$0")/minidlna_compare_lib.sh"
compare_enter "$0" zavrelmediaserver http_load -- "$@"
cd "$top"
seconds=${1:-10}
compare_network zmbench 10.77.0.1 10.77.0.2
address=$compare_address

scratch="$top/$build/compare-scratch"
rm -rf "$scratch"
mkdir -p "$scratch/media" "$scratch/minidlna-db" "$scratch/minidlna-log" "$scratch/zm-appdata"

zm_port=$(free_port)
peer_port=$(free_port)
while [ "$peer_port" = "$zm_port" ]; do peer_port=$(free_port); done

compare_minidlna_conf "$scratch/minidlna.conf" "$peer_port" zmbench0 "$scratch/media" "$scratch/minidlna-db" \
  "$scratch/minidlna-log"

compare_spawn /usr/sbin/minidlnad -S -f "$scratch/minidlna.conf" -P "$scratch/minidlna.pid" > "$scratch/minidlna.out" 2>&1
peer_pid=$compare_last_pid
compare_spawn "${ZM_BENCH_SERVER:-$build/server/zavrelmediaserver}" -appdata "$scratch/zm-appdata" -contentdir "+A|$scratch/media" \
  -httpport "$zm_port" -logfile "$scratch/zm.log" > "$scratch/zm.out" 2>&1
zm_pid=$compare_last_pid

load="$build/tests/bench/http_load"
ready() {
  in_client "$load" load "$address" "$1" "$2" --seconds 1 --connections 1 --label probe >/dev/null 2>&1
}
for _ in $(seq 1 50); do
  if ready "$zm_port" /DeviceDescription.xml && ready "$peer_port" /rootDesc.xml; then break; fi
  sleep 0.2
done

action='urn:schemas-upnp-org:service:ConnectionManager:1#GetProtocolInfo'
echo "# $(date -u +%Y-%m-%dT%H:%M:%SZ) $(nproc) cores; ours: $zm_port, minidlna $(/usr/sbin/minidlnad -V | head -1): $peer_port"
run() { in_client "$load" load "$address" "$@" --seconds "$seconds" --connections 4 || true; }
run "$zm_port" /DeviceDescription.xml --label ours-get-description
run "$peer_port" /rootDesc.xml --label minidlna-get-description
run "$zm_port" /ConnectionManager/Control "$action" --label ours-soap-getprotocolinfo
run "$peer_port" /ctl/ConnectionMgr "$action" --label minidlna-soap-getprotocolinfo
in_client "$load" memory "$address" "$zm_port" /ConnectionManager/Control "$action" "$zm_pid" --label ours-memory || true
in_client "$load" memory "$address" "$peer_port" /ctl/ConnectionMgr "$action" "$peer_pid" --label minidlna-memory || true
