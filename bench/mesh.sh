#!/bin/bash
# Mesh benchmark, as root (not run by CI): in network namespaces
#
#   a 10.210.0.1 <-veth-> 10.210.0.2 b          (raw pair, and the direct mesh)
#   a 10.210.1.1 <-veth-> 10.210.1.2 r 10.210.2.1 <-veth-> 10.210.2.2 b
#
# measures iperf3 throughput (10 s, TCP), ping RTT (a steady train of pings)
# and idle-gap RTT (single pings, each after a 1 s idle gap: what a wake-up
# from idle costs, which a steady train hides) over the raw veth, over
# the veths routed through r, through the smallest forwarder (a poll loop
# between a TUN device and a TCP connection, no crypto: the RTT that any
# user-space forwarder adds here), through the mesh directly (two nodes over a
# TCP tunnel) and through the mesh relayed by a node in r, all in the same run;
# the time from starting two nodes to the first ping through the already
# running relay; and an idle node's resident memory (VmRSS, and of it the
# anonymous and the file pages, from /proc/PID/smaps_rollup). The direct mesh
# runs over a TCP and a UDP tunnel, each in plain and in secure mode, and the
# relay's VmRSS is read again after a UDP run through it. Prints a table.
# Builds the node program of this tree when needed. NODE_FLAGS adds lines to
# every node's [flags] table (e.g. NODE_FLAGS='multi_thread = false');
# MESH_ONLY=direct runs only the direct mesh rows, MESH_ONLY=relayed only the
# relayed ones, MESH_ONLY=pairs only the relay carrying PAIRS pairs (4 by
# default): PAIRS pairs of sides dial one relay over TCP, and iperf3 runs
# through it from one pair alone, then from every pair at once; the relay's
# runtime has RELAY_THREADS workers (unset: the configuration's default).
# MESH_ONLY=appear: two sides relayed by a third, and APPEAR_AFTER s (20)
# after their relayed route a veth between them comes up: the seconds until
# the route goes direct, for this build and BASE_NODE_BIN's.
set -euo pipefail
cd "$(dirname "$0")/.."
NS_TAG=tsbench
. scripts/lib/nodes.sh

IPERF_SECONDS=${IPERF_SECONDS:-10}
PING_COUNT=${PING_COUNT:-20}
IDLE_PINGS=${IDLE_PINGS:-10}
IDLE_GAP=${IDLE_GAP:-1}
NODE_FLAGS=${NODE_FLAGS:-}
MESH_ONLY=${MESH_ONLY:-}
PAIRS=${PAIRS:-4}
RELAY_THREADS=${RELAY_THREADS:-}
APPEAR_AFTER=${APPEAR_AFTER:-20}

require_root
command -v iperf3 >/dev/null || { echo "$0: iperf3 is missing (scripts/install-deps)" >&2; exit 2; }
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
clean_leftovers
ensure_node_bin
# BASE_NODE_BIN: another build of the node program (e.g. of main) for the
# same direct rows and the relayed line over UDP, each measured right after
# this tree's.
BASE_NODE_BIN=${BASE_NODE_BIN:-}
cmake --build "$(dirname "$NODE_BIN")/../.." --target tessarin_tun_floor tessarin-hostile-peer --parallel "${JOBS:-$(nproc)}" >/dev/null
FLOOR_BIN="$(dirname "$NODE_BIN")/../../bench/floor/tessarin_tun_floor"
KEYGEN_BIN="$(dirname "$NODE_BIN")/../hostile-peer/tessarin-hostile-peer"
make_work_dir

ns_add a
ns_add r
ns_add b
veth a a-b 10.210.0.1/24 b b-a 10.210.0.2/24
veth a a-r 10.210.1.1/24 r r-a 10.210.1.2/24
veth r r-b 10.210.2.1/24 b b-r 10.210.2.2/24
in_ns r sysctl -qw net.ipv4.ip_forward=1
in_ns a ip route add 10.210.2.0/24 via 10.210.1.2
in_ns b ip route add 10.210.1.0/24 via 10.210.2.1

# fresh_line: the relay line's namespaces made anew, so a run finds no
# socket state, neighbour entries or queues of the run before.
fresh_line() {
  ip netns del "$(ns_name r)" 2>/dev/null || true
  in_ns a ip link del a-r 2>/dev/null || true
  in_ns b ip link del b-r 2>/dev/null || true
  ns_add r
  veth a a-r 10.210.1.1/24 r r-a 10.210.1.2/24
  veth r r-b 10.210.2.1/24 b b-r 10.210.2.2/24
  in_ns r sysctl -qw net.ipv4.ip_forward=1
  in_ns a ip route replace 10.210.2.0/24 via 10.210.1.2
  in_ns b ip route replace 10.210.1.0/24 via 10.210.2.1
}

ROWS=()

# idle_rtt ADDR: "median min max" in ms of IDLE_PINGS single pings from b to
# ADDR, each sent IDLE_GAP s after the previous one was answered; "nan nan
# nan" when none was answered.
idle_rtt() {
  for _ in $(seq "$IDLE_PINGS"); do
    sleep "$IDLE_GAP"
    in_ns b ping -n -c 1 -W 2 "$1" | sed -n 's/.* time=\([0-9.]*\) ms.*/\1/p' || true
  done | sort -g | awk '{ v[NR] = $1 }
    END {
      if (NR == 0) { print "nan nan nan"; exit }
      m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
      print m, v[1], v[NR]
    }'
}

# measure LABEL ADDR [IPERF3_ARGS]: ping RTT, idle-gap RTT and iperf3
# throughput from b to ADDR in a (-R: from a to b).
measure() {
  local rtt idle bps srv
  rtt=$(in_ns b ping -q -c "$PING_COUNT" -i 0.2 -W 2 "$2" | awk -F/ '/^rtt/ { print $5 }')
  read -r -a idle <<<"$(idle_rtt "$2")"
  in_ns a iperf3 -s -1 -B "$2" >/dev/null 2>&1 &
  srv=$!
  for _ in $(seq 50); do in_ns a ss -Hltn "sport = :5201" | grep -q . && break; sleep 0.1; done
  bps=$(in_ns b iperf3 -c "$2" -t "$IPERF_SECONDS" ${3:-} -J | jq '.end.sum_received.bits_per_second')
  wait "$srv" 2>/dev/null || true
  ROWS+=("$(printf '| %-44s | %13.0f | %15.3f | %18.3f | %15s |' "$1" "$(jq -n "$bps / 1e6")" "${rtt:-nan}" \
    "${idle[0]}" "$(printf '%.3f/%.3f' "${idle[1]}" "${idle[2]}")")")
  echo "mesh.sh: $1 done" >&2
}

# mesh_toml NAME VIRTUAL_CIDR EXTRA_LINES [SECURE]: node_toml with
# NODE_FLAGS; SECURE=1 adds a fresh secure-mode key pair.
mesh_toml() {
  node_toml "$1" "$2" "$3"
  if [ -n "$NODE_FLAGS" ]; then printf '[flags]\n%b\n' "$NODE_FLAGS"; fi
  if [ "${4:-0}" = 1 ]; then
    local key
    read -r -a key <<<"$("$KEYGEN_BIN" keygen)"
    printf '[secure_mode]\nenabled = true\nlocal_private_key = "%s"\nlocal_public_key = "%s"\n' "${key[0]}" "${key[1]}"
  fi
}

stop_nodes() {
  local pid
  for pid in "${NODE_PIDS[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${NODE_PIDS[@]}"; do wait "$pid" 2>/dev/null || true; done
  NODE_PIDS=()
}

if [ -z "$MESH_ONLY" ]; then
measure "raw veth" 10.210.0.1
measure "raw veths routed through r" 10.210.1.1

# The floor: a forwarder pair over the a-b pair, on adapters of their own.
in_ns a "$FLOOR_BIN" tfloor listen 11020 2>"$WORK_DIR/floor-a.log" &
floor_a=$!
in_ns b "$FLOOR_BIN" tfloor connect 10.210.0.1 11020 2>"$WORK_DIR/floor-b.log" &
floor_b=$!
for _ in $(seq 50); do grep -q up "$WORK_DIR/floor-b.log" 2>/dev/null && grep -q up "$WORK_DIR/floor-a.log" && break; sleep 0.1; done
in_ns a ip addr add 10.145.0.1/24 dev tfloor
in_ns a ip link set tfloor up
in_ns b ip addr add 10.145.0.2/24 dev tfloor
in_ns b ip link set tfloor up
measure "smallest forwarder (poll loop, no crypto)" 10.145.0.1
kill "$floor_a" "$floor_b" 2>/dev/null || true
wait "$floor_a" "$floor_b" 2>/dev/null || true
fi

# direct PROTO SECURE LABEL [IPERF3_ARGS]: b dials a's listener over the a-b
# pair.
direct() {
  node_start na a "$(mesh_toml na 10.144.0.1/24 "listeners = [\"$1://0.0.0.0:11010\"]" "$2")"
  node_start nb b "$(mesh_toml nb 10.144.0.2/24 "listeners = []\n[[peer]]\nuri = \"$1://10.210.0.1:11010\"" "$2")"
  wait_ping b 10.144.0.1 30 || { echo "mesh.sh: direct mesh never answered a ping" >&2; tail "$WORK_DIR"/n*.log >&2; exit 1; }
  measure "$3" 10.144.0.1 "${4:-}"
  stop_nodes
}
# direct_pair PROTO SECURE LABEL [IPERF3_ARGS]: the row for this tree's
# build, then, with BASE_NODE_BIN, the same row for the base build at once,
# so that a change in the machine's load falls on both alike.
direct_pair() {
  direct "$1" "$2" "$3" "${4:-}"
  if [ -n "$BASE_NODE_BIN" ]; then
    local own_bin=$NODE_BIN
    NODE_BIN=$BASE_NODE_BIN
    direct "$1" "$2" "$3, base" "${4:-}"
    NODE_BIN=$own_bin
  fi
}

# cpu_ticks PID: the process's user and system time so far, in clock ticks.
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }

# relay_pairs N [LABEL]: N pairs of sides (pa$i, pb$i), each on a veth of its
# own to the relay's namespace pr, dial the relay over TCP. Adds a row for one
# pair alone and one for all N at once (iperf3 from pb$i to pa$i), with the
# relay's CPU over each run in cores; the namespaces go at the end.
relay_pairs() {
  local n=$1 label=${2:+, $2} i pids=() t0 t1 c0 c1 bps relay_toml
  ns_add pr
  relay_toml=$(node_toml prelay 10.147.0.254/16 'listeners = ["tcp://0.0.0.0:11010"]')
  [ -n "$RELAY_THREADS" ] && relay_toml+=$(printf '\n[flags]\nmulti_thread_count = %s\n' "$RELAY_THREADS")
  node_start prelay pr "$relay_toml"
  until "$NODE_BIN" info --control "$WORK_DIR/prelay.sock" >/dev/null 2>&1; do sleep 0.05; done
  for i in $(seq "$n"); do
    ns_add "pa$i"
    ns_add "pb$i"
    veth "pa$i" "pa$i-r" "10.211.$i.1/24" pr "r-pa$i" "10.211.$i.2/24"
    veth "pb$i" "pb$i-r" "10.212.$i.1/24" pr "r-pb$i" "10.212.$i.2/24"
    node_start "pa$i" "pa$i" "$(mesh_toml "pa$i" "10.147.$i.1/16" "listeners = []\n[[peer]]\nuri = \"tcp://10.211.$i.2:11010\"")"
    node_start "pb$i" "pb$i" "$(mesh_toml "pb$i" "10.147.$i.2/16" "listeners = []\n[[peer]]\nuri = \"tcp://10.212.$i.2:11010\"")"
  done
  for i in $(seq "$n"); do
    wait_ping "pb$i" "10.147.$i.1" 60 || { echo "mesh.sh: pair $i never answered a ping" >&2; exit 1; }
  done
  sleep 3
  # pairs_run K: iperf3 through the first K pairs at once; prints the sum
  # of their Mbit/s and the relay's cores.
  pairs_run() {
    local k=$1 j srv=() cli=()
    for j in $(seq "$k"); do
      in_ns "pa$j" iperf3 -s -1 -B "10.147.$j.1" >/dev/null 2>&1 &
      srv+=($!)
    done
    for j in $(seq "$k"); do
      for _ in $(seq 50); do in_ns "pa$j" ss -Hltn "sport = :5201" | grep -q . && break; sleep 0.1; done
    done
    c0=$(cpu_ticks "$(node_pid prelay)") t0=$(date +%s.%N)
    for j in $(seq "$k"); do
      in_ns "pb$j" iperf3 -c "10.147.$j.1" -t "$IPERF_SECONDS" -J >"$WORK_DIR/pairs-$k-$j.json" 2>/dev/null &
      cli+=($!)
    done
    wait "${cli[@]}" 2>/dev/null || true
    c1=$(cpu_ticks "$(node_pid prelay)") t1=$(date +%s.%N)
    wait "${srv[@]}" 2>/dev/null || true
    bps=0
    for j in $(seq "$k"); do
      bps=$(jq -n --argjson a "$bps" --argjson b "$(jq '.end.sum_received.bits_per_second // 0' "$WORK_DIR/pairs-$k-$j.json")" '$a + $b')
    done
    awk -v b="$bps" -v c="$((c1 - c0))" -v t0="$t0" -v t1="$t1" -v hz="$(getconf CLK_TCK)" \
      'BEGIN { printf "%.0f %.2f", b / 1e6, c / hz / (t1 - t0) }'
  }
  local one all
  read -r -a one <<<"$(pairs_run 1)"
  read -r -a all <<<"$(pairs_run "$n")"
  PAIR_ROWS+=("$(printf '| relay carrying 1 pair%s | %s | %s |' "$label" "${one[0]}" "${one[1]}")")
  PAIR_ROWS+=("$(printf '| relay carrying %s pairs at once%s | %s | %s |' "$n" "$label" "${all[0]}" "${all[1]}")")
  PAIR_RATIOS+=("$(awk -v a="${all[0]}" -v b="${one[0]}" -v l="$label" 'BEGIN { printf "%.2f x one pair%s", a / b, l }')")
  stop_nodes
  ip netns del "$(ns_name pr)"
  for i in $(seq "$n"); do ip netns del "$(ns_name "pa$i")"; ip netns del "$(ns_name "pb$i")"; done
}
if [ "$MESH_ONLY" = pairs ]; then
  PAIR_ROWS=()
  PAIR_RATIOS=()
  relay_pairs "$PAIRS"
  if [ -n "$BASE_NODE_BIN" ]; then
    NODE_BIN=$BASE_NODE_BIN
    relay_pairs "$PAIRS" base
  fi
  echo
  echo "| relay (${RELAY_THREADS:-default} workers) | iperf3 Mbit/s, sum | relay CPU, cores |"
  echo "|---|--:|--:|"
  printf '%s\n' "${PAIR_ROWS[@]}"
  echo
  for r in "${PAIR_RATIOS[@]}"; do echo "$PAIRS pairs move $r"; done
  exit 0
fi
# appear_line: a and b run, relayed by r (both dial it over TCP, a also
# listens); APPEAR_AFTER s after b's relayed route to a, a veth between a and
# b comes up. Adds a row with the seconds until b's route to a goes direct
# ("never" after 120 s).
appear_line() {
  fresh_line
  # Only the relay joins them: r forwards no IP, and a and b share no link.
  in_ns r sysctl -qw net.ipv4.ip_forward=0
  in_ns a ip link del a-b 2>/dev/null || true
  node_start relay r "$(mesh_toml relay 10.144.0.254/24 'listeners = ["tcp://0.0.0.0:11010"]')"
  until "$NODE_BIN" info --control "$WORK_DIR/relay.sock" >/dev/null 2>&1; do sleep 0.05; done
  node_start ra a "$(mesh_toml ra 10.144.0.1/24 'listeners = ["tcp://0.0.0.0:11011"]\n[[peer]]\nuri = "tcp://10.210.1.2:11010"')"
  node_start rb b "$(mesh_toml rb 10.144.0.2/24 'listeners = []\n[[peer]]\nuri = "tcp://10.210.2.1:11010"')"
  wait_ping b 10.144.0.1 60 || { echo "mesh.sh: relayed mesh never answered a ping" >&2; exit 1; }
  local route='.routes[] | select(.hostname == "ra")' t0 took=never
  until node_info rb | jq -e "any($route; .next_hop_peer_id != .peer_id)" >/dev/null 2>&1; do sleep 0.1; done
  sleep "$APPEAR_AFTER"
  veth a a-b 10.210.0.1/24 b b-a 10.210.0.2/24
  t0=$(date +%s.%N)
  while awk -v a="$t0" -v b="$(date +%s.%N)" 'BEGIN { exit !(b - a < 120) }'; do
    if node_info rb | jq -e "any($route; .next_hop_peer_id == .peer_id)" >/dev/null 2>&1; then
      took=$(awk -v a="$t0" -v b="$(date +%s.%N)" 'BEGIN { printf "%.2f", b - a }')
      break
    fi
    sleep 0.1
  done
  APPEAR_ROWS+=("$(printf '| %s | %s |' "$1" "$took")")
  stop_nodes
}
if [ "$MESH_ONLY" = appear ]; then
  APPEAR_ROWS=()
  appear_line "this build"
  if [ -n "$BASE_NODE_BIN" ]; then
    NODE_BIN=$BASE_NODE_BIN
    appear_line "base"
  fi
  echo
  echo "| a direct link appears $APPEAR_AFTER s after the relayed route | seconds until the route is direct |"
  echo "|---|--:|"
  printf '%s\n' "${APPEAR_ROWS[@]}"
  exit 0
fi
if [ "$MESH_ONLY" != relayed ]; then
direct_pair tcp 0 "mesh direct (two nodes, TCP tunnel)"
direct_pair tcp 0 "mesh direct, TCP tunnel, 4 streams" "-P 4"
direct_pair udp 0 "mesh direct (two nodes, UDP tunnel)"
direct_pair udp 0 "mesh direct, UDP, toward the dialling node" -R
direct_pair tcp 1 "mesh direct, secure mode (TCP tunnel)"
direct_pair udp 1 "mesh direct, secure mode (UDP tunnel)"
fi
[ "$MESH_ONLY" = direct ] && { printf '%s\n' "${ROWS[@]}"; exit 0; }

# Relayed: the relay runs first; a and b dial it and never each other.
node_start relay r "$(mesh_toml relay 10.144.0.254/24 'listeners = ["tcp://0.0.0.0:11010"]')"
until "$NODE_BIN" info --control "$WORK_DIR/relay.sock" >/dev/null 2>&1; do sleep 0.05; done
t0=$(date +%s.%N)
node_start ra a "$(mesh_toml ra 10.144.0.1/24 'listeners = []\n[[peer]]\nuri = "tcp://10.210.1.2:11010"')"
node_start rb b "$(mesh_toml rb 10.144.0.2/24 'listeners = []\n[[peer]]\nuri = "tcp://10.210.2.1:11010"')"
wait_ping b 10.144.0.1 60 || { echo "mesh.sh: relayed mesh never answered a ping" >&2; tail "$WORK_DIR"/r*.log >&2; exit 1; }
t1=$(date +%s.%N)
first_ping=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.2f", b - a }')

sleep 5
relayed=$(node_info rb | jq 'any(.routes[]; .hostname == "ra" and .next_hop_peer_id != .peer_id)')
[ "$relayed" = "true" ] || echo "mesh.sh: warning: rb has no relayed route to ra" >&2
rss_idle=$(node_memory ra)
rss_relay=$(node_memory relay)
measure "mesh relayed (three nodes in a line)" 10.144.0.1
stop_nodes

# relayed_line A_PROTO B_PROTO LABEL: the line again in fresh namespaces,
# a dialling the relay over A_PROTO and b over B_PROTO (the relay listens on
# both); iperf3 sends from b to a. The first all-UDP run also reads the
# relay's resident memory before and after its traffic.
relayed_line() {
  fresh_line
  node_start relay r "$(mesh_toml relay 10.144.0.254/24 'listeners = ["tcp://0.0.0.0:11010", "udp://0.0.0.0:11010"]')"
  until "$NODE_BIN" info --control "$WORK_DIR/relay.sock" >/dev/null 2>&1; do sleep 0.05; done
  node_start ra a "$(mesh_toml ra 10.144.0.1/24 "listeners = []\n[[peer]]\nuri = \"$1://10.210.1.2:11010\"")"
  node_start rb b "$(mesh_toml rb 10.144.0.2/24 "listeners = []\n[[peer]]\nuri = \"$2://10.210.2.1:11010\"")"
  wait_ping b 10.144.0.1 60 || { echo "mesh.sh: relayed $1/$2 mesh never answered a ping" >&2; tail "$WORK_DIR"/r*.log >&2; exit 1; }
  sleep 5
  local idle
  idle=$(awk '/^VmRSS/ { print $2 }' "/proc/$(node_pid relay)/status")
  measure "$3" 10.144.0.1
  if [ "$1$2" = udpudp ] && [ -z "${rss_relay_udp:-}" ]; then
    rss_relay_udp_idle=$idle
    rss_relay_udp=$(awk '/^VmRSS/ { print $2 }' "/proc/$(node_pid relay)/status")
  fi
  stop_nodes
}
# relayed_pair A_PROTO B_PROTO LABEL: this tree's row, then the base's.
relayed_pair() {
  relayed_line "$1" "$2" "$3"
  if [ -n "$BASE_NODE_BIN" ]; then
    local own_bin=$NODE_BIN
    NODE_BIN=$BASE_NODE_BIN
    relayed_line "$1" "$2" "$3, base"
    NODE_BIN=$own_bin
  fi
}
relayed_pair udp udp "mesh relayed over UDP tunnels"
relayed_pair tcp udp "mesh relayed, b over UDP, a over TCP"
relayed_pair udp tcp "mesh relayed, b over TCP, a over UDP"

echo
echo "| path                                         | iperf3 Mbit/s | ping RTT avg ms | idle RTT median ms | idle min/max ms |"
echo "|----------------------------------------------|--------------:|----------------:|-------------------:|----------------:|"
printf '%s\n' "${ROWS[@]}"
echo
echo "time from starting two nodes to the first ping through the relay: $first_ping s"
echo "idle RTT: $IDLE_PINGS single pings, each after a $IDLE_GAP s idle gap${NODE_FLAGS:+; node flags: $NODE_FLAGS}"
echo "idle node resident memory (smaps_rollup, one peer, no traffic yet): $rss_idle; relay with two peers: $rss_relay"
echo "UDP relay resident memory (VmRSS): $rss_relay_udp_idle kB before its iperf3 run, $rss_relay_udp kB after"
