# The start-up the side-by-side comparisons with MiniDLNA (Debian's
# minidlna) share; sourced by tests/bench/compare_*_minidlna.sh, never run.
#
# compare_enter builds the Release programs a script names and runs the
# script again inside a network namespace of its own (made with unshare);
# compare_network then gives that namespace an address, and with a client
# address a second namespace for the load, joined by a veth pair, so that the
# client is a host on the servers' network as a TV would be. Every process a
# script starts through compare_spawn is ended by pid when it exits; ports
# come from the system.

top=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=${ZM_BENCH_BUILD_DIR:-build/bench}

# compare_enter script targets... -- args...
compare_enter() {
  local script=$1
  shift
  local targets=()
  while [ $# -gt 0 ] && [ "$1" != -- ]; do targets+=("$1"); shift; done
  [ $# -gt 0 ] && shift
  [ "${ZM_BENCH_INSIDE:-}" = 1 ] && return 0
  (cd "$top" && bash scripts/deps.sh bench)
  cmake -S "$top" -B "$top/$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZM_BUILD_TESTS=OFF \
    -DZM_BUILD_BENCHMARKS=ON >/dev/null
  cmake --build "$top/$build" -j4 --target "${targets[@]}"
  if [ "$(id -u)" -eq 0 ]; then
    exec env ZM_BENCH_INSIDE=1 unshare --net bash "$script" "$@"
  fi
  exec env ZM_BENCH_INSIDE=1 unshare --map-root-user --net bash "$script" "$@"
}

compare_pids=()
compare_stop_all() {
  local pid
  for pid in "${compare_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${compare_pids[@]}"; do wait "$pid" 2>/dev/null || true; done
}
trap compare_stop_all EXIT

# compare_spawn command...: starts it in the background, to be ended at exit;
# its pid in compare_last_pid.
compare_spawn() {
  "$@" &
  compare_last_pid=$!
  compare_pids+=("$compare_last_pid")
}

# compare_network name address [client_address]: the servers' side of the
# veth pair is name0; with a client address the client's namespace holds
# name1, and in_client runs a command there.
compare_network() {
  local name=$1
  compare_address=$2
  compare_client_address=${3:-}
  ip link set lo up
  ip link add "${name}0" type veth peer name "${name}1"
  ip addr add "$compare_address/24" dev "${name}0"
  ip link set "${name}0" up
  if [ -z "$compare_client_address" ]; then
    ip link set "${name}1" up
    return 0
  fi
  compare_spawn unshare --net sleep 100000
  client_ns_pid=$compare_last_pid
  local i
  for i in $(seq 1 100); do
    [ "$(readlink "/proc/$client_ns_pid/ns/net" 2>/dev/null)" != "$(readlink /proc/self/ns/net)" ] && break
    sleep 0.05
  done
  ip link set "${name}1" netns "$client_ns_pid"
  in_client ip link set lo up
  in_client ip addr add "$compare_client_address/24" dev "${name}1"
  in_client ip link set "${name}1" up
}
in_client() { nsenter --net="/proc/$client_ns_pid/ns/net" "$@"; }

free_port() {
  python3 -c 'import socket,sys; s=socket.socket(); s.bind((sys.argv[1], 0)); print(s.getsockname()[1])' \
    "$compare_address"
}

# compare_minidlna_conf file port interface media db_dir log_dir
compare_minidlna_conf() {
  cat > "$1" <<CONF
port=$2
network_interface=$3
media_dir=$4
db_dir=$5
log_dir=$6
friendly_name=minidlna-bench
inotify=no
CONF
}

# The Browse (BrowseDirectChildren) body: object id, requested count and
# starting index (0 when not given).
browse_body() {
  printf '<?xml version="1.0" encoding="utf-8"?><s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/" s:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/"><s:Body><u:Browse xmlns:u="urn:schemas-upnp-org:service:ContentDirectory:1"><ObjectID>%s</ObjectID><BrowseFlag>BrowseDirectChildren</BrowseFlag><Filter>*</Filter><StartingIndex>%s</StartingIndex><RequestedCount>%s</RequestedCount><SortCriteria></SortCriteria></u:Browse></s:Body></s:Envelope>' "$1" "${3:-0}" "$2"
}

# The TotalMatches of a Browse body sent from the client's namespace:
# port control_path body_file.
count_children() {
  in_client python3 -c '
import http.client, sys, re
c = http.client.HTTPConnection(sys.argv[1], int(sys.argv[2]), timeout=30)
c.request("POST", sys.argv[3], open(sys.argv[4], "rb").read(), {"SOAPACTION": "\"urn:schemas-upnp-org:service:ContentDirectory:1#Browse\"", "Content-Type": "text/xml"})
m = re.search(rb"<TotalMatches>(\d+)</TotalMatches>", c.getresponse().read())
print(m.group(1).decode() if m else 0)' "$compare_address" "$@"
}

# The id of a container by its path of titles, found by browsing from the
# root: port control_path title...
find_container() {
  in_client python3 - "$compare_address" "$@" <<'PY'
import http.client, sys, xml.etree.ElementTree as ET
host, port, control, path = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4:]
ns = {"d": "urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/", "dc": "http://purl.org/dc/elements/1.1/"}
current = "0"
for title in path:
    body = ('<?xml version="1.0"?><s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/"><s:Body>'
            '<u:Browse xmlns:u="urn:schemas-upnp-org:service:ContentDirectory:1"><ObjectID>%s</ObjectID>'
            '<BrowseFlag>BrowseDirectChildren</BrowseFlag><Filter>*</Filter><StartingIndex>0</StartingIndex>'
            '<RequestedCount>0</RequestedCount><SortCriteria></SortCriteria></u:Browse></s:Body></s:Envelope>' % current)
    c = http.client.HTTPConnection(host, port, timeout=30)
    c.request("POST", control, body, {"SOAPACTION": '"urn:schemas-upnp-org:service:ContentDirectory:1#Browse"', "Content-Type": "text/xml"})
    result = [e.text for e in ET.fromstring(c.getresponse().read()).iter() if e.tag == "Result"][0]
    found = [e.get("id") for e in ET.fromstring(result).findall("d:container", ns) if e.findtext("dc:title", None, ns) == title]
    if not found:
        sys.exit("no container %r below %s" % (title, current))
    current = found[0]
print(current)
PY
}

# Polls (bounded: tries, 0.3 s apart) until a container holds count
# children: port control_path body_file count tries.
await_children() {
  local i
  for i in $(seq 1 "$5"); do
    [ "$(count_children "$1" "$2" "$3" 2>/dev/null || echo 0)" = "$4" ] && return 0
    sleep 0.3
  done
  return 1
}
