#!/bin/bash
# Resilience benchmark, as root (not run by CI): node programs in network
# namespaces over UDP tunnels (PROTO=tcp: the same over TCP tunnels)
#
#   a 10.213.1.1 <-> m <-> 10.213.1.2 r 10.213.2.2 <-> m <-> 10.213.2.1 b
#
# where m joins each side's link to the relay's with tessarin-link-impair,
# LOSS % loss and DELAY +- JITTER ms each way (5 %, 20 +- 10 ms by default;
# the kernel here has no netem). Sides a and b dial the relay r and reach
# each other only through it. Measures, in one run:
# - the links as they are: ping RTT and loss from b to r (underlay) and to
#   a through the mesh, and iperf3 TCP throughput from a to b;
# - link flaps: FLAPS times a's link goes down for FLAP_DOWN s while an
#   iperf3 flow (a to b) and a ping train (b to a) run: the time from link-up to
#   the first answered ping sent after it, whether the flow moved again
#   after each flap, and its seconds at zero;
# - relay restarts (SIGTERM, then start): the time from the start to the
#   first answered ping sent after it;
# - side restarts (a gets SIGTERM and starts again with the same host name
#   and address, hence a new peer id): the time from the start to the first
#   answered ping sent after it, and the datagrams that still reach the old
#   instance's UDP ports after that (an nftables counter in a);
# - the resident memory of the three nodes once the mesh is up, before any
#   traffic (VmRSS, and of it the anonymous and the file pages);
# - a soak: SOAK s of iperf3 and pings; the resident memory (VmRSS) of the
#   three nodes at 60 s, its peak after that and at the end, and the
#   error-level lines the nodes log meanwhile.
# Prints a table, each figure beside its target. Where other work shares the
# machine, give the nodes CPUs of their own: taskset -c 5-7 bench/peers.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
NS_TAG=tspeers
. scripts/lib/nodes.sh

PROTO=${PROTO:-udp}
LOSS=${LOSS:-5}
DELAY=${DELAY:-20}
JITTER=${JITTER:-10}
FLAPS=${FLAPS:-10}
FLAP_DOWN=${FLAP_DOWN:-2}
FLAP_EVERY=${FLAP_EVERY:-17}
RELAY_TRIALS=${RELAY_TRIALS:-5}
SIDE_TRIALS=${SIDE_TRIALS:-5}
SIDE_SETTLE=${SIDE_SETTLE:-10}
SOAK=${SOAK:-600}
SKIP=${SKIP:-}  # phases to leave out: any of flaps relay side soak

require_root
for t in iperf3 ethtool nft stdbuf; do
  command -v "$t" >/dev/null || { echo "$0: $t is missing (scripts/install-deps)" >&2; exit 2; }
done
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
clean_leftovers
# NODE_BIN: another build of the node program (e.g. of main) instead of
# this tree's.
[ -n "$NODE_BIN" ] || ensure_node_bin
build=${BUILD_DIR:-build}
cmake --build "$build" --target tessarin-link-impair --parallel "${JOBS:-$(nproc)}" >/dev/null
IMPAIR_BIN="$build/tools/link-impair/tessarin-link-impair"
make_work_dir

skipped() { [[ " $SKIP " == *" $1 "* ]]; }
now() { date +%s.%N; }
minus() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a - b }'; }

ns_add a
ns_add r
ns_add b
ns_add m
# m only carries frames: no addresses, no IPv6 chatter of its own.
in_ns m sysctl -qw net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1

# impaired SIDE SIDE_IF SIDE_ADDR RELAY_IF RELAY_ADDR SEED: SIDE_IF in SIDE
# and RELAY_IF in r, joined through m by an impairer. Their ends segment and
# checksum in software: the impairer's frames lose their offload state.
IMPAIR_PIDS=()
impaired() {
  local mns
  mns=$(ns_name m)
  ip -n "$(ns_name "$1")" link add "$2" type veth peer name "m$2" netns "$mns"
  ip -n "$(ns_name r)" link add "$4" type veth peer name "m$4" netns "$mns"
  ip -n "$(ns_name "$1")" addr add "$3" dev "$2"
  ip -n "$(ns_name r)" addr add "$5" dev "$4"
  local end ns dev
  for end in "$1:$2" "r:$4"; do
    ns=${end%%:*} dev=${end#*:}
    ip -n "$(ns_name "$ns")" link set "$dev" up
    in_ns "$ns" ethtool -K "$dev" tx off gso off tso off tx-udp-segmentation off gro off >/dev/null 2>&1 || true
    in_ns "$ns" ethtool -k "$dev" | grep -q '^tx-checksumming: off' ||
      { echo "$0: cannot turn off the offloads of $dev" >&2; exit 1; }
  done
  ip -n "$mns" link set "m$2" up
  ip -n "$mns" link set "m$4" up
  ip netns exec "$mns" "$IMPAIR_BIN" "m$2" "m$4" --loss "$LOSS" --delay "$DELAY" --jitter "$JITTER" --seed "$6" \
    2>"$WORK_DIR/impair-$1.log" &
  IMPAIR_PIDS+=($!)
}
impaired a aq 10.213.1.1/24 ra 10.213.1.2/24 1
impaired b bq 10.213.2.1/24 rb 10.213.2.2/24 2
for _ in $(seq 50); do grep -q up "$WORK_DIR/impair-a.log" && grep -q up "$WORK_DIR/impair-b.log" && break; sleep 0.1; done

RELAY=relay
A=a
relay_toml=$(node_toml relay 10.144.0.254/24 "listeners = [\"$PROTO://0.0.0.0:11010\"]")
a_toml=$(node_toml a 10.144.0.1/24 "listeners = []\n[[peer]]\nuri = \"$PROTO://10.213.1.2:11010\"")
node_start "$RELAY" r "$relay_toml"
node_start "$A" a "$a_toml"
node_start b b "$(node_toml b 10.144.0.2/24 "listeners = []\n[[peer]]\nuri = \"$PROTO://10.213.2.2:11010\"")"
wait_ping b 10.144.0.1 60 || { echo "$0: the mesh never answered a ping" >&2; tail "$WORK_DIR"/*.log >&2; exit 1; }
sleep 3
mem_up="relay $(node_memory "$RELAY"); side a $(node_memory "$A"); side b $(node_memory b)"

# ping_stats NS ADDR: "loss% avg_rtt_ms" of 200 pings.
ping_stats() {
  in_ns "$1" ping -q -n -c 200 -i 0.05 -W 2 "$2" | awk '
    /packet loss/ { for (i = 1; i <= NF; i++) if ($i ~ /%$/) loss = $i }
    /^rtt/ { split($4, v, "/"); avg = v[2] }
    END { print loss, (avg == "" ? "nan" : avg) }'
}

# iperf_start SECONDS OUT: an iperf3 flow from a to b, whose intervals are
# b's: what arrived (one server run, in a).
iperf_start() {
  ip netns exec "$(ns_name a)" iperf3 -s -1 >/dev/null 2>&1 &
  IPERF_SRV=$!
  for _ in $(seq 50); do in_ns a ss -Hltn "sport = :5201" | grep -q . && break; sleep 0.1; done
  IPERF_T0=$(now)
  ip netns exec "$(ns_name b)" iperf3 -c 10.144.0.1 -R -t "$1" -i 1 -J >"$2" 2>&1 &
  IPERF_CLI=$!
}
iperf_wait() {
  wait "$IPERF_CLI" 2>/dev/null || true
  kill "$IPERF_SRV" 2>/dev/null || true
  wait "$IPERF_SRV" 2>/dev/null || true
}

# A ping train from b to a, a ping each 0.1 s, with receive times.
pings_start() {
  ip netns exec "$(ns_name b)" stdbuf -oL ping -D -n -i 0.1 -W 5 10.144.0.1 >"$1" 2>&1 &
  PING_PID=$!
}
pings_stop() {
  kill "$PING_PID" 2>/dev/null || true
  wait "$PING_PID" 2>/dev/null || true
}
# first_reply LOG T: receive time of the first reply to a ping sent after T.
first_reply() {
  awk -v t="$2" '/bytes from/ && /time=/ {
      r = substr($1, 2, length($1) - 2) + 0
      for (i = 1; i <= NF; i++) if ($i ~ /^time=/) { rtt = substr($i, 6) / 1000 }
      if (r - rtt > t) { printf "%.6f\n", r; exit }
    }' "$1"
}
# wait_reply LOG T SECONDS: first_reply once there is one, or nothing.
wait_reply() {
  local deadline=$((SECONDS + $3)) r
  while [ "$SECONDS" -lt "$deadline" ]; do
    r=$(first_reply "$1" "$2")
    if [ -n "$r" ]; then echo "$r"; return 0; fi
    sleep 0.05
  done
  return 0
}

# summary VALUES...: "median, max (n)" of numbers, "none" for missing ones.
summary() {
  local miss
  miss=$(printf '%s\n' "$@" | grep -c '^none$' || true)
  printf '%s\n' "$@" | grep -v '^none$' | sort -g | awk -v miss="$miss" '
    { v[++n] = $1 }
    END {
      if (n == 0) { print "none answered"; exit }
      m = n % 2 ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2
      printf "median %.2f s, max %.2f s (%d trials%s)", m, v[n], n + miss, miss ? ", " miss " never" : ""
    }'
}
max_of() { printf '%s\n' "$@" | awk '$1 == "none" { inf = 1 } $1 != "none" && $1 > m { m = $1 } END { print inf ? "inf" : m + 0 }'; }
within() { awk -v v="$1" -v t="$2" 'BEGIN { print ((v != "inf" && v <= t) ? "yes" : "no") }'; }

read -r underlay_loss underlay_rtt <<<"$(ping_stats b 10.213.2.2)"
read -r mesh_loss mesh_rtt <<<"$(ping_stats b 10.144.0.1)"
iperf_start 10 "$WORK_DIR/iperf-base.json"
iperf_wait
base_mbps=$(jq '.end.sum_received.bits_per_second / 1e6 // 0' "$WORK_DIR/iperf-base.json" 2>/dev/null || echo 0)
echo "peers.sh: baseline done" >&2

# Link flaps with a flow running.
flap_rows=()
if ! skipped flaps; then
  flap_secs=$((FLAP_EVERY * FLAPS + 10))
  pings_start "$WORK_DIR/ping-flaps.log"
  iperf_start "$flap_secs" "$WORK_DIR/iperf-flaps.json"
  flap_back=()
  flap_up=()
  for i in $(seq "$FLAPS"); do
    at=$(awk -v t="$IPERF_T0" -v i="$i" -v e="$FLAP_EVERY" 'BEGIN { printf "%.3f", t + 8 + (i - 1) * e }')
    sleep "$(awk -v a="$at" -v n="$(now)" 'BEGIN { d = a - n; print (d > 0 ? d : 0) }')"
    in_ns a ip link set aq down
    sleep "$FLAP_DOWN"
    in_ns a ip link set aq up
    up=$(now)
    flap_up+=("$(minus "$up" "$IPERF_T0")")
    r=$(wait_reply "$WORK_DIR/ping-flaps.log" "$up" $((FLAP_EVERY - FLAP_DOWN - 2)))
    flap_back+=("$([ -n "$r" ] && minus "$r" "$up" || echo none)")
  done
  iperf_wait
  pings_stop
  # Per flap: seconds from link-up to the end of the first 1 s interval
  # after it that moved data.
  read -r zero_secs total_secs resumed resume_list <<<"$(jq -r --arg ups "${flap_up[*]}" '
    [.intervals[]?.sum | {s: .start, e: .end, b: .bytes}] as $iv
    | ($ups | split(" ") | map(tonumber)) as $up
    | [$up[] as $u | ([$iv[] | select(.s >= $u - 1 and .b > 0) | .e - $u] | first // null)] as $res
    | "\([$iv[] | select(.b == 0)] | length) \($iv | length) \([$res[] | select(. != null)] | length) \($res | map(if . == null then "never" else (. * 100 | round / 100 | tostring) end) | join(","))"
  ' "$WORK_DIR/iperf-flaps.json" 2>/dev/null || echo "nan nan 0 none")"
  flap_max=$(max_of "${flap_back[@]}")
  flap_in=$(printf '%s\n' "${flap_back[@]}" | awk '$1 != "none" && $1 <= 2 { n++ } END { print n + 0 }')
  flap_rows+=("$(printf '| ping after a %s s link flap, flow running | <= 2 s | %s of %s back within 2 s; %s; per flap: %s | %s |' \
    "$FLAP_DOWN" "$flap_in" "$FLAPS" "$(summary "${flap_back[@]}")" "$(IFS=,; echo "${flap_back[*]}")" \
    "$(within "$flap_max" 2)")")
  flap_rows+=("$(printf '| iperf3 flow through %s flaps | resumes after every flap | resumed after %s of %s (s after link-up: %s); %s of %s s at zero | %s |' \
    "$FLAPS" "$resumed" "$FLAPS" "$resume_list" "$zero_secs" "$total_secs" "$([ "$resumed" = "$FLAPS" ] && echo yes || echo no)")")
  echo "peers.sh: flaps done" >&2
fi

# Relay restarts.
relay_rows=()
if ! skipped relay; then
  pings_start "$WORK_DIR/ping-relay.log"
  sleep 3
  relay_back=()
  for i in $(seq "$RELAY_TRIALS"); do
    node_stop "$RELAY"
    [ "$NODE_STATUS" = 0 ] || echo "$0: relay $RELAY exited with status $NODE_STATUS" >&2
    t0=$(now)
    RELAY=relay$i
    node_start "$RELAY" r "$relay_toml"
    r=$(wait_reply "$WORK_DIR/ping-relay.log" "$t0" 30)
    relay_back+=("$([ -n "$r" ] && minus "$r" "$t0" || echo none)")
    sleep 8
  done
  pings_stop
  relay_rows+=("$(printf '| ping after a relay restart | <= 3 s | %s; per restart: %s | %s |' "$(summary "${relay_back[@]}")" \
    "$(IFS=,; echo "${relay_back[*]}")" "$(within "$(max_of "${relay_back[@]}")" 3)")")
  echo "peers.sh: relay restarts done" >&2
fi

# Side restarts.
side_rows=()
if ! skipped side; then
  pings_start "$WORK_DIR/ping-side.log"
  sleep 3
  side_back=()
  side_late=()
  side_early=()
  old_count() {
    in_ns a nft list table inet peersbench |
      awk '/counter packets/ { for (i = 1; i < NF; i++) if ($i == "packets") s += $(i + 1) } END { print s + 0 }'
  }
  for i in $(seq "$SIDE_TRIALS"); do
    old_pid=$(node_pid "$A")
    ports=$(in_ns a ss -Hunap | awk -v p="pid=$old_pid," 'index($0, p) { n = split($4, a, ":"); print a[n] }' | sort -un | paste -sd,)
    node_stop "$A"
    [ "$NODE_STATUS" = 0 ] || echo "$0: side $A exited with status $NODE_STATUS" >&2
    in_ns a nft add table inet peersbench
    in_ns a nft "add chain inet peersbench in { type filter hook input priority 0; }"
    [ -n "$ports" ] && in_ns a nft "add rule inet peersbench in udp dport { $ports } counter"
    t0=$(now)
    A=a$i
    node_start "$A" a "$a_toml"
    r=$(wait_reply "$WORK_DIR/ping-side.log" "$t0" 30)
    c1=$(old_count)
    side_back+=("$([ -n "$r" ] && minus "$r" "$t0" || echo none)")
    sleep "$SIDE_SETTLE"
    c2=$(old_count)
    side_early+=("$c1")
    side_late+=("$((c2 - c1))")
    in_ns a nft delete table inet peersbench
  done
  pings_stop
  late_total=$(printf '%s\n' "${side_late[@]}" | awk '{ s += $1 } END { print s + 0 }')
  side_rows+=("$(printf '| ping after a side restart | <= 2 s | %s; per restart: %s | %s |' "$(summary "${side_back[@]}")" \
    "$(IFS=,; echo "${side_back[*]}")" "$(within "$(max_of "${side_back[@]}")" 2)")")
  side_rows+=("$(printf '| datagrams to the old instance after the first answer | none | %s in %s s after each (before it: %s) | %s |' \
    "$(IFS=,; echo "${side_late[*]}")" "$SIDE_SETTLE" "$(IFS=,; echo "${side_early[*]}")" "$([ "$late_total" = 0 ] && echo yes || echo no)")")
  echo "peers.sh: side restarts done" >&2
fi

# The soak.
soak_rows=()
if ! skipped soak; then
  rss() { awk '/^VmRSS/ { print $2 }' "/proc/$(node_pid "$1")/status"; }
  declare -A log_from
  for n in "$RELAY" "$A" b; do log_from[$n]=$(($(wc -l <"$WORK_DIR/$n.log") + 1)); done
  pings_start "$WORK_DIR/ping-soak.log"
  iperf_start "$SOAK" "$WORK_DIR/iperf-soak.json"
  : >"$WORK_DIR/rss.txt"
  t=0
  while [ "$t" -le "$SOAK" ]; do
    echo "$t $(rss "$RELAY") $(rss "$A") $(rss b)" >>"$WORK_DIR/rss.txt"
    sleep 10
    t=$((t + 10))
  done
  iperf_wait
  pings_stop
  soak_mbps=$(jq '.end.sum_received.bits_per_second / 1e6 // 0' "$WORK_DIR/iperf-soak.json" 2>/dev/null || echo 0)
  soak_ping=$(grep -c 'bytes from' "$WORK_DIR/ping-soak.log" || true)
  for col in 2 3 4; do
    name=$(case $col in 2) echo relay ;; 3) echo "side a" ;; 4) echo "side b" ;; esac)
    read -r at60 peak last <<<"$(awk -v c="$col" '$1 >= 60 { if (!s) { s = $c } if ($c > p) p = $c; l = $c } END { print s, p, l }' "$WORK_DIR/rss.txt")"
    growth=$(awk -v a="$at60" -v p="$peak" 'BEGIN { printf "%.1f", (p - a) * 100 / a }')
    soak_rows+=("$(printf '| %s VmRSS in a %s s soak | grows < 10%% after 60 s | %.1f MB at 60 s, peak %.1f MB (+%s%%), %.1f MB at the end | %s |' \
      "$name" "$SOAK" "$(jq -n "$at60 / 1024")" "$(jq -n "$peak / 1024")" "$growth" "$(jq -n "$last / 1024")" \
      "$(awk -v g="$growth" 'BEGIN { print (g < 10 ? "yes" : "no") }')")")
  done
  errors=0
  ERROR_LINE='^[0-9T:.-]+Z +(error|critical) '
  for n in "$RELAY" "$A" b; do
    e=$(tail -n +"${log_from[$n]}" "$WORK_DIR/$n.log" | grep -cE "$ERROR_LINE" || true)
    errors=$((errors + e))
    [ "$e" = 0 ] || tail -n +"${log_from[$n]}" "$WORK_DIR/$n.log" | grep -E "$ERROR_LINE" | head -5 >&2
  done
  soak_rows+=("$(printf '| error-level log lines in the soak | none | %s (iperf3 %.1f Mbit/s, %s pings answered) | %s |' "$errors" \
    "$soak_mbps" "$soak_ping" "$([ "$errors" = 0 ] && echo yes || echo no)")")
  echo "peers.sh: soak done" >&2
fi

for pid in "${IMPAIR_PIDS[@]}"; do kill -TERM "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
# OUT_DIR: keeps the logs, ping and iperf3 records of the run.
if [ -n "${OUT_DIR:-}" ]; then mkdir -p "$OUT_DIR" && cp -r "$WORK_DIR"/. "$OUT_DIR"/; fi
echo
echo "$PROTO tunnels through a relay; each side's link: $LOSS % loss and $DELAY +- $JITTER ms each way"
echo "underlay b to relay: $underlay_loss loss, RTT $underlay_rtt ms; mesh b to a: $mesh_loss loss, RTT $mesh_rtt ms;" \
  "iperf3 a to b: $(printf '%.1f' "$base_mbps") Mbit/s"
for side in a b; do sed -n 's/^tessarin-link-impair: offered/impairer '"$side"': offered/p' "$WORK_DIR/impair-$side.log"; done
echo "resident memory once up, before traffic (smaps_rollup): $mem_up"
echo
echo "| what | target | measured | met |"
echo "|---|---|---|---|"
printf '%s\n' "${flap_rows[@]}" "${relay_rows[@]}" "${side_rows[@]}" "${soak_rows[@]}" | grep -v '^$' || true
