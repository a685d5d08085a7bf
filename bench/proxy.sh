#!/bin/bash
# Stream proxy benchmark, as root (not run by CI): in network namespaces
#
#   a 10.211.0.1 <-veth-> 10.211.0.2 b 192.168.211.1 <-veth-> 192.168.211.2 h
#
# node a reaches host h through node b, which proxies 192.168.211.0/24 (a
# UDP tunnel between a and b). Measures iperf3 TCP throughput from a to h
# under 0%, 1% and 5% loss on the a-b link, each way (nftables), for the
# plain subnet proxy (raw TCP segments to b's kernel TCP proxy), the KCP
# proxy and the QUIC proxy, all in the same run. Prints a table in Mbit/s.
# IPERF_SECONDS (default 10), LOSSES (default "0 1 5").
set -euo pipefail
cd "$(dirname "$0")/.."
NS_TAG=tsproxy
. scripts/lib/nodes.sh

IPERF_SECONDS=${IPERF_SECONDS:-10}
LOSSES=${LOSSES:-0 1 5}

require_root
command -v iperf3 >/dev/null || { echo "$0: iperf3 is missing (scripts/install-deps)" >&2; exit 2; }
command -v nft >/dev/null || { echo "$0: nft is missing" >&2; exit 2; }
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
clean_leftovers
ensure_node_bin
make_work_dir

ns_add a
ns_add b
ns_add h
veth a a-b 10.211.0.1/24 b b-a 10.211.0.2/24
veth b b-h 192.168.211.1/24 h h-b 192.168.211.2/24
H=192.168.211.2
in_ns h iperf3 -s -D --logfile "$WORK_DIR/iperf-server.log"

# loss PERCENT: what crosses the a-b link is dropped at that rate, each way,
# where it enters the far namespace (a drop on the sender's own output would
# fail its sends instead).
loss() {
  local side dev
  for side in a:a-b b:b-a; do
    dev=${side#*:}
    side=${side%%:*}
    in_ns "$side" nft delete table inet proxybench 2>/dev/null || true
    [ "$1" = 0 ] && continue
    in_ns "$side" nft add table inet proxybench
    in_ns "$side" nft 'add chain inet proxybench in { type filter hook input priority 0; }'
    in_ns "$side" nft add rule inet proxybench in iifname "$dev" "numgen random mod 100 < $1 drop"
  done
}

# run_mode FLAGS: starts b and a (a with FLAGS in its [flags]), then one
# iperf3 run per loss rate; prints the rates in Mbit/s, "-" for a failed run.
run_mode() {
  node_start b b "$(node_toml b 10.148.211.1/24 'listeners = ["udp://0.0.0.0:11010"]
[[proxy_network]]
cidr = "192.168.211.0/24"')"
  node_start a a "$(node_toml a 10.148.211.2/24 "listeners = []
[[peer]]
uri = \"udp://10.211.0.2:11010\"
[flags]
$1")"
  wait_route a b 60 || { echo "$0: no route from a to b" >&2; return 1; }
  wait_ping a "$H" 60 || { echo "$0: h unreachable from a" >&2; return 1; }
  local out=() l r
  for l in $LOSSES; do
    loss "$l"
    r=$(in_ns a iperf3 -c "$H" -t "$IPERF_SECONDS" -J 2>/dev/null |
      jq -r '.end.sum_received.bits_per_second // empty' 2>/dev/null || true)
    if [ -n "$r" ]; then out+=("$(awk -v b="$r" 'BEGIN { printf "%.1f", b / 1e6 }')"); else out+=("-"); fi
  done
  loss 0
  node_stop a
  node_stop b
  echo "${out[*]}"
}

RAW=$(run_mode "")
KCP=$(run_mode "enable_kcp_proxy = true")
QUIC=$(run_mode "enable_quic_proxy = true")

printf '%-8s %12s %12s %12s\n' "loss %" "raw TCP" "KCP" "QUIC"
read -ra raw <<<"$RAW"
read -ra kcp <<<"$KCP"
read -ra quic <<<"$QUIC"
i=0
for l in $LOSSES; do
  printf '%-8s %12s %12s %12s\n' "$l" "${raw[$i]:--}" "${kcp[$i]:--}" "${quic[$i]:--}"
  i=$((i + 1))
done
