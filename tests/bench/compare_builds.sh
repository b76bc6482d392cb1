#!/usr/bin/env bash
# Measures two builds of the media server side by side on the library of
# browse_compare.sh (1,000 files, made there when missing): the time each
# takes to scan the library into a fresh catalogue, and requests per second
# and latency of BrowseDirectChildren on the 800-track "All Tracks"
# container with 4 keep-alive connections, whole and in pages of 50. The
# builds take turns for the given number of rounds, so that a busy machine
# weighs on both alike.
#
# Everything runs in a network namespace of its own, on a port from the
# system; the servers are ended by pid. Build both Release for the figures.
#
# Usage: bash tests/bench/compare_builds.sh BUILD_A BUILD_B [SECONDS] [ROUNDS]
#   (defaults 10 seconds per load, 2 rounds; scratch in BUILD_B/browse-compare)
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
a=$(cd "$1" && pwd)
b=$(cd "$2" && pwd)
seconds=${3:-10}
rounds=${4:-2}
scratch=$b/browse-compare

. "$top/tests/bench/build_compare_lib.sh"
bench_enter_namespace "$a" "$b" "$scratch" "$0" "$@"
bench_inside "$scratch"

browse_body() {
  printf '<?xml version="1.0" encoding="utf-8"?><s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/" s:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/"><s:Body><u:Browse xmlns:u="urn:schemas-upnp-org:service:ContentDirectory:1"><ObjectID>%s</ObjectID><BrowseFlag>BrowseDirectChildren</BrowseFlag><Filter>*</Filter><StartingIndex>0</StartingIndex><RequestedCount>%s</RequestedCount><SortCriteria></SortCriteria></u:Browse></s:Body></s:Envelope>' "$1" "$2"
}

# The id of the container reached by a path of titles from the root.
find_container() {
  python3 - "$port" "$@" <<'PY'
import http.client, sys, xml.etree.ElementTree as ET
port, path = int(sys.argv[1]), sys.argv[2:]
ns = {"d": "urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/", "dc": "http://purl.org/dc/elements/1.1/"}
current = "0"
for title in path:
    body = ('<?xml version="1.0"?><s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/"><s:Body>'
            '<u:Browse xmlns:u="urn:schemas-upnp-org:service:ContentDirectory:1"><ObjectID>%s</ObjectID>'
            '<BrowseFlag>BrowseDirectChildren</BrowseFlag><Filter>*</Filter><StartingIndex>0</StartingIndex>'
            '<RequestedCount>0</RequestedCount><SortCriteria></SortCriteria></u:Browse></s:Body></s:Envelope>' % current)
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    c.request("POST", "/ContentDirectory/Control", body,
              {"SOAPACTION": '"urn:schemas-upnp-org:service:ContentDirectory:1#Browse"', "Content-Type": "text/xml"})
    result = [e.text for e in ET.fromstring(c.getresponse().read()).iter() if e.tag == "Result"][0]
    found = [e.get("id") for e in ET.fromstring(result).findall("d:container", ns)
             if e.findtext("dc:title", None, ns) == title]
    if not found:
        sys.exit("no container %r below %s" % (title, current))
    current = found[0]
print(current)
PY
}

# One round of one build: a fresh scan timed, then the loads.
measure() {
  local name=$1 build=$2 run="$scratch/bench-$1"
  rm -rf "$run"
  mkdir -p "$run"
  local begin end
  begin=$(date +%s.%N)
  "$build/server/zavrelmediaserver" -appdata "$run" -contentdir "+A|$media" -httpport "$port" -nossdp \
    stdout -v 261 > "$run.out" 2>&1 &
  server_pid=$!
  local ready=0
  wait_scanned "$run.out" "$run/db/zavrel.db" 2400 0.05 && ready=1
  end=$(date +%s.%N)
  if [ "$ready" != 1 ]; then
    echo "$name: the scan did not finish" >&2
    exit 2
  fi
  echo "label=$name-scan files=$files seconds=$(python3 -c "print('%.2f' % ($end - $begin))")"
  local all
  all=$(find_container Music "All Tracks")
  for count in 0 50; do
    browse_body "$all" "$count" > "$run-$count.xml"
    "$build/tests/bench/http_load" load 127.0.0.1 "$port" /ContentDirectory/Control \
      'urn:schemas-upnp-org:service:ContentDirectory:1#Browse' --body "$run-$count.xml" --seconds "$seconds" \
      --connections 4 --label "$name-browse-count$count"
  done
  stop_server
}

echo "# $(date -u +%Y-%m-%dT%H:%M:%SZ) $(nproc) cores; A=$a B=$b"
for round in $(seq 1 "$rounds"); do
  measure A "$a"
  measure B "$b"
done
