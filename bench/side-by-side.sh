#!/bin/bash
# Side-by-side of user-space VPNs and our node between two test hosts (network
# namespaces over one veth, 10.77.0.1 <-> 10.77.0.2), all in one run, ROUNDS
# rounds; each round measures the raw veth first, then every system in turn.
# Per system and round: iperf3 TCP, one stream and -P 4 (SECONDS each, client
# in the first namespace), ping RTT avg (50 pings at 20 ms), ping RTT avg with
# a 1 s idle gap before each ping (8 pings at 1 s), CPU seconds used by the
# VPN processes (both ends, utime+stime from /proc/PID/stat) during the
# one-stream run per GB received, VmRSS of each end once the link is up
# (before any traffic) and the time from starting the second end to its first
# answered ping. Prints per-round lines and a table of medians (min-max).
# Each peer runs as its Debian package sets it up; our node runs from TOML (run_node),
# measured the same way.
#
# Usage: NODE_BIN=build/tools/tessarin-node/tessarin-node bench/side-by-side.sh [seconds] [rounds]
#   as root; needs iperf3, python3, and for the peers nebula, wireguard-go, wg
#   and tincd (Debian packages nebula, wireguard-go, wireguard-tools, tinc);
#   a system whose program is missing is skipped. SYSTEMS picks and orders the
#   systems (default: all but the diagnostic node-tcp-1t and node-udp-1t, the
#   node with multi_thread = false). KEEP=FILE keeps the per-round table and,
#   beside it, what each node reported (list_peer, get_config). Namespaces
#   carry this script's PID, so runs of other scripts are left alone.
set -u
T=${1:-8}
ROUNDS=${2:-3}
NODE_BIN=${NODE_BIN:-$(command -v tessarin-node || true)}
SYSTEMS=${SYSTEMS:-"nebula wireguard-go tinc node-tcp node-udp node-secure-tcp node-secure-udp"}
A=p3a-$$
B=p3b-$$
W=$(mktemp -d -t side-by-side.XXXXXX)
RES=$W/results.tsv
HZ=$(getconf CLK_TCK)
PIDS=()

say() { echo "side-by-side: $*" >&2; }

# mine PID: PID is still a child of this shell (not reaped, not reused).
mine() { [ "$(awk '{ sub(/.*\) /, ""); print $2 }' "/proc/$1/stat" 2>/dev/null)" = "$BASHPID" ]; }
# Stops the given processes (TERM, then KILL after 5 s): only this shell's own
# children, and forgets them.
stop_pids() {
  local p i q keep
  for p in "$@"; do mine "$p" && kill -TERM "$p" 2>/dev/null; done
  for p in "$@"; do
    for i in $(seq 50); do mine "$p" && [ "$(awk '{ sub(/.*\) /, ""); print $1 }' "/proc/$p/stat" 2>/dev/null)" != Z ] || break; sleep 0.1; done
    mine "$p" && kill -KILL "$p" 2>/dev/null
    wait "$p" 2>/dev/null
  done
  keep=()
  for q in "${PIDS[@]}"; do
    for p in "$@"; do [ "$q" = "$p" ] && continue 2; done
    keep+=("$q")
  done
  PIDS=("${keep[@]}")
}

cleanup() {
  stop_pids "${PIDS[@]}"
  ip netns del "$A" 2>/dev/null
  ip netns del "$B" 2>/dev/null
  [ -n "${KEEP:-}" ] && cp "$RES" "$KEEP" 2>/dev/null
  rm -rf "$W"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

[ "$(id -u)" -eq 0 ] || { say "run as root"; exit 2; }
for t in iperf3 python3 ping ip timeout; do command -v $t >/dev/null || { say "$t is missing"; exit 2; }; done

ip netns add "$A" && ip netns add "$B" || exit 1
ip -n "$A" link add v3a type veth peer name v3b netns "$B"
ip -n "$A" addr add 10.77.0.1/24 dev v3a
ip -n "$B" addr add 10.77.0.2/24 dev v3b
for n in "$A" "$B"; do ip -n "$n" link set lo up; done
ip -n "$A" link set v3a up
ip -n "$B" link set v3b up

cpu_ticks() { # PID... -> utime+stime of all, in clock ticks
  local p t=0 v
  for p in "$@"; do
    v=$(awk '{ sub(/.*\) /, ""); print $12 + $13 }' "/proc/$p/stat" 2>/dev/null) || continue
    t=$((t + ${v:-0}))
  done
  echo "$t"
}
rss_kb() { awk '/^VmRSS/ { print $2 }' "/proc/$1/status" 2>/dev/null; }

# wait_ping NS ADDR SECONDS: until one ping from NS to ADDR is answered.
wait_ping() {
  local deadline=$((SECONDS + $3)) t
  while [ "$SECONDS" -lt "$deadline" ]; do
    t=$(date +%s%N)
    ip netns exec "$1" ping -c 1 -W 0.1 "$2" >/dev/null 2>&1 && return 0
    [ $(($(date +%s%N) - t)) -lt 50000000 ] && sleep 0.01
  done
  return 1
}

# iperf STREAMS DST -> "bits_per_second bytes" (server in B, client in A)
iperf() {
  local s out i
  ip netns exec "$B" timeout $((T + 30)) iperf3 -s -1 -p 5299 >/dev/null 2>&1 &
  s=$!
  PIDS+=("$s")
  for i in $(seq 50); do ip netns exec "$B" ss -Hltn "sport = :5299" | grep -q . && break; sleep 0.1; done
  out=$(ip netns exec "$A" timeout $((T + 20)) iperf3 -c "$2" -p 5299 -t "$T" -P "$1" -J 2>/dev/null |
    python3 -c 'import json,sys
e=json.load(sys.stdin)["end"]["sum_received"]; print(e["bits_per_second"], e["bytes"])' 2>/dev/null)
  stop_pids "$s"
  echo "${out:-nan 0}"
}

# measure NAME DST JOIN_S RSS_A RSS_B PID...: one row of results for this round.
measure() {
  local name=$1 dst=$2 join=$3 rssa=$4 rssb=$5
  shift 5
  local c0 c1 one four rtt idle cpu
  c0=$(cpu_ticks "$@")
  one=$(iperf 1 "$dst")
  c1=$(cpu_ticks "$@")
  four=$(iperf 4 "$dst")
  rtt=$(ip netns exec "$A" timeout 30 ping -q -c 50 -i 0.02 -W 1 "$dst" 2>/dev/null | awk -F/ '/^rtt/ { print $5 }')
  sleep 1
  idle=$(ip netns exec "$A" timeout 30 ping -q -c 8 -i 1 -W 1 "$dst" 2>/dev/null | awk -F/ '/^rtt/ { print $5 }')
  if [ $# -gt 0 ]; then
    cpu=$(python3 -c "b=float('${one#* }'); print('%.2f' % ((($c1 - $c0) / $HZ) / (b / 1e9)) if b > 0 else 'nan')")
  else
    cpu=nan
  fi
  printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$ROUND" "$name" "${one%% *}" "${four%% *}" "${rtt:-nan}" \
    "${idle:-nan}" "$cpu" "$join" "$rssa" "$rssb" "$(cut -d' ' -f1 /proc/loadavg)" | tee -a "$RES"
}

elapsed() { awk -v a="$1" -v b="$(date +%s.%N)" 'BEGIN { printf "%.2f", b - a }'; }

# measure_pair NAME ADDR_A ADDR_B: once b has an answer from ADDR_A, this
# round's row for NAME toward ADDR_B; then stops both ends. Reads P1, P2, t0.
measure_pair() {
  local join
  if wait_ping "$B" "$2" 30; then join=$(elapsed "$t0"); sleep 3
    measure "$1" "$3" "$join" "$(rss_kb $P1)" "$(rss_kb $P2)" "$P1" "$P2"
  else say "$1 never answered a ping"; fi
  stop_pids "$P1" "$P2"
}

run_raw() { measure raw 10.77.0.2 nan nan nan; }

# Nebula 1.6: a is the lighthouse, b learns a through static_host_map.
run_nebula() {
  command -v nebula >/dev/null || return 0
  local d=$W/neb n P1 P2 t0 join
  if [ ! -f "$d/b.key" ]; then
    mkdir -p "$d"
    (cd "$d" && nebula-cert ca -name bench && nebula-cert sign -name a -ip 10.88.0.1/24 &&
      nebula-cert sign -name b -ip 10.88.0.2/24) >/dev/null || return 0
    for n in a b; do cat >"$d/$n.yml" <<Y
pki: {ca: $d/ca.crt, cert: $d/$n.crt, key: $d/$n.key}
static_host_map: {"10.88.0.1": ["10.77.0.1:4242"]}
lighthouse: {am_lighthouse: $([ $n = a ] && echo true || echo false), hosts: $([ $n = a ] && echo "[]" || echo '["10.88.0.1"]')}
listen: {host: 0.0.0.0, port: 4242}
tun: {dev: neb$n, mtu: 1300}
logging: {level: error}
firewall: {outbound: [{port: any, proto: any, host: any}], inbound: [{port: any, proto: any, host: any}]}
Y
    done
  fi
  ip netns exec "$A" nebula -config "$d/a.yml" >"$W/neb-a.log" 2>&1 &
  P1=$!
  PIDS+=("$P1")
  for _ in $(seq 100); do ip -n "$A" link show neba >/dev/null 2>&1 && break; sleep 0.05; done
  t0=$(date +%s.%N)
  ip netns exec "$B" nebula -config "$d/b.yml" >"$W/neb-b.log" 2>&1 &
  P2=$!
  PIDS+=("$P2")
  measure_pair nebula 10.88.0.1 10.88.0.2
}

# wg_end NS END OTHER: wireguard-go for END (a or b) in NS, configured with
# wg once its device exists, toward OTHER; its PID in WG_PID. Reads $d.
wg_end() {
  local ns=$1 n=$2 o=$3 i oi
  i=$([ "$n" = a ] && echo 1 || echo 2)
  oi=$([ "$o" = a ] && echo 1 || echo 2)
  ip netns exec "$ns" env WG_PROCESS_FOREGROUND=1 wireguard-go "wg$n" >"$W/wg-$n.log" 2>&1 &
  WG_PID=$!
  PIDS+=("$WG_PID")
  for _ in $(seq 100); do ip netns exec "$ns" wg show "wg$n" >/dev/null 2>&1 && break; sleep 0.05; done
  ip netns exec "$ns" wg set "wg$n" listen-port 51820 private-key "$d/$n.key" peer "$(cat "$d/$o.pub")" \
    allowed-ips "10.99.0.$oi/32" endpoint "10.77.0.$oi:51820"
  ip -n "$ns" addr add "10.99.0.$i/24" dev "wg$n"
  ip -n "$ns" link set "wg$n" up
}

run_wireguard-go() {
  command -v wireguard-go >/dev/null && command -v wg >/dev/null || return 0
  local d=$W/wg n P1 P2 t0 join
  if [ ! -f "$d/b.pub" ]; then
    mkdir -p "$d"
    for n in a b; do (umask 077; wg genkey >"$d/$n.key"); wg pubkey <"$d/$n.key" >"$d/$n.pub"; done
  fi
  wg_end "$A" a b
  P1=$WG_PID
  t0=$(date +%s.%N)
  wg_end "$B" b a
  P2=$WG_PID
  measure_pair wireguard-go 10.99.0.1 10.99.0.2
}

# tinc 1.0, router mode, default cipher and digest; b connects to a.
run_tinc() {
  command -v tincd >/dev/null || return 0
  local d=$W/tinc n ip P1 P2 t0 join
  if [ ! -f "$d/a/hosts/b" ]; then
    mkdir -p "$d/a/hosts" "$d/b/hosts"
    for n in a b; do
      printf "Name = $n\nInterface = tinc$n\nMode = router\n$([ $n = b ] && echo 'ConnectTo = a')\n" >"$d/$n/tinc.conf"
      ip=$([ $n = a ] && echo 10.66.0.1 || echo 10.66.0.2)
      printf "Subnet = $ip/32\nAddress = 10.77.0.$([ $n = a ] && echo 1 || echo 2)\n" >"$d/$n/hosts/$n"
      printf "#!/bin/sh\nip addr add $ip/24 dev \$INTERFACE\nip link set \$INTERFACE up\n" >"$d/$n/tinc-up"
      chmod +x "$d/$n/tinc-up"
      timeout 120 tincd -c "$d/$n" -K4096 </dev/null >/dev/null 2>&1
    done
    cp "$d/a/hosts/a" "$d/b/hosts/"
    cp "$d/b/hosts/b" "$d/a/hosts/"
  fi
  ip netns exec "$A" tincd -D -c "$d/a" --pidfile="$d/a.pid" >"$W/tinc-a.log" 2>&1 &
  P1=$!
  PIDS+=("$P1")
  for _ in $(seq 100); do ip -n "$A" addr show tinca 2>/dev/null | grep -q 10.66 && break; sleep 0.05; done
  t0=$(date +%s.%N)
  ip netns exec "$B" tincd -D -c "$d/b" --pidfile="$d/b.pid" >"$W/tinc-b.log" 2>&1 &
  P2=$!
  PIDS+=("$P2")
  measure_pair tinc 10.66.0.1 10.66.0.2
}

# Our node: a listens, b dials a. Flags as a user has them (none set: the
# defaults); secure mode adds a [secure_mode] table with a fresh X25519 key.
node_toml() { # NAME CIDR LISTENER PEER_URI SECURE_KEY
  printf 'instance_name = "%s"\nhostname = "%s"\nipv4 = "%s"\nstun_servers = []\nstun_servers_v6 = []\n' "$1" "$1" "$2"
  if [ -n "$3" ]; then printf 'listeners = ["%s"]\n' "$3"; else printf 'listeners = []\n'; fi
  [ -n "$4" ] && printf '[[peer]]\nuri = "%s"\n' "$4"
  printf '[network_identity]\nnetwork_name = "bench"\nnetwork_secret = "bench-secret"\n'
  [ -n "$5" ] && printf '[secure_mode]\nenabled = true\nlocal_private_key = "%s"\n' "$5"
  [ -n "${NODE_FLAGS:-}" ] && printf '[flags]\n%b\n' "$NODE_FLAGS"
  return 0
}
run_node() { # PROTO SECURE(0|1)
  [ -n "$NODE_BIN" ] && [ -x "$NODE_BIN" ] || return 0
  local proto=$1 name ka="" kb="" P1 P2 t0 join
  name=node-$([ "$2" = 1 ] && echo secure-)$proto${NODE_FLAGS:+-1t}
  [ "$2" = 1 ] && ka=$(head -c 32 /dev/urandom | base64) && kb=$(head -c 32 /dev/urandom | base64)
  node_toml na 10.144.0.1/24 "$proto://0.0.0.0:11010" "" "$ka" >"$W/na.toml"
  node_toml nb 10.144.0.2/24 "" "$proto://10.77.0.1:11010" "$kb" >"$W/nb.toml"
  rm -f "$W/na.sock" "$W/nb.sock"
  ip netns exec "$A" "$NODE_BIN" run --config "$W/na.toml" --control "$W/na.sock" >/dev/null 2>"$W/$name-a.log" &
  P1=$!
  PIDS+=("$P1")
  for _ in $(seq 200); do "$NODE_BIN" info --control "$W/na.sock" >/dev/null 2>&1 && break; sleep 0.05; done
  t0=$(date +%s.%N)
  ip netns exec "$B" "$NODE_BIN" run --config "$W/nb.toml" --control "$W/nb.sock" >/dev/null 2>"$W/$name-b.log" &
  P2=$!
  PIDS+=("$P2")
  if wait_ping "$B" 10.144.0.1 30; then join=$(elapsed "$t0"); sleep 3
    # What was measured: the tunnel type, features and flags in force.
    timeout 5 "$NODE_BIN" call --control "$W/nb.sock" list_peer >"$W/$name-peers.r$ROUND.json" 2>&1
    timeout 5 "$NODE_BIN" call --control "$W/nb.sock" get_config >"$W/$name-config.r$ROUND.json" 2>&1
    measure "$name" 10.144.0.2 "$join" "$(rss_kb $P1)" "$(rss_kb $P2)" "$P1" "$P2"
    [ -n "${KEEP:-}" ] && cp "$W/$name-peers.r$ROUND.json" "$W/$name-config.r$ROUND.json" "$(dirname "$KEEP")/" 2>/dev/null
  else say "$name never answered a ping"; tail -n 5 "$W/$name-a.log" "$W/$name-b.log" >&2; fi
  stop_pids "$P1" "$P2"
}
run_node-tcp() { run_node tcp 0; }
# Not defaults, for diagnosis only (pick them with SYSTEMS): one runtime thread.
run_node-tcp-1t() { NODE_FLAGS='multi_thread = false' run_node tcp 0; }
run_node-udp-1t() { NODE_FLAGS='multi_thread = false' run_node udp 0; }
run_node-udp() { run_node udp 0; }
run_node-secure-tcp() { run_node tcp 1; }
run_node-secure-udp() { run_node udp 1; }

printf 'round\tsystem\tbps_1\tbps_4\trtt_ms\tidle_rtt_ms\tcpu_s_per_gb\tjoin_s\trss_a_kb\trss_b_kb\tload1\n' | tee "$RES"
for ROUND in $(seq "$ROUNDS"); do
  say "round $ROUND, load $(cut -d' ' -f1-3 /proc/loadavg)"
  run_raw
  for s in $SYSTEMS; do "run_$s"; done
done

python3 - "$RES" <<'PY'
import csv, statistics, sys
rows = list(csv.DictReader(open(sys.argv[1]), delimiter="\t"))
def num(v):
    try:
        x = float(v)
        return None if x != x else x
    except ValueError:
        return None
raw = {r["round"]: num(r["bps_1"]) for r in rows if r["system"] == "raw"}
raw4 = {r["round"]: num(r["bps_4"]) for r in rows if r["system"] == "raw"}
order = []
for r in rows:
    if r["system"] not in order: order.append(r["system"])
def cell(vals, fmt):
    vals = [v for v in vals if v is not None]
    if not vals: return "-"
    m = statistics.median(vals)
    return (fmt % m) + (" (" + fmt % min(vals) + "-" + fmt % max(vals) + ")" if len(vals) > 1 else "")
print()
print("| system | Gbit/s 1 stream | Gbit/s 4 streams | ratio to raw, 1 stream | ratio to raw, 4 streams | RTT ms | idle-gap RTT ms | CPU s per GB | join s | VmRSS kB (a / b) |")
print("|---|---|---|---|---|---|---|---|---|---|")
for s in order:
    rs = [r for r in rows if r["system"] == s]
    g1 = [num(r["bps_1"]) and num(r["bps_1"]) / 1e9 for r in rs]
    g4 = [num(r["bps_4"]) and num(r["bps_4"]) / 1e9 for r in rs]
    q1 = [num(r["bps_1"]) / raw[r["round"]] if num(r["bps_1"]) and raw.get(r["round"]) else None for r in rs]
    q4 = [num(r["bps_4"]) / raw4[r["round"]] if num(r["bps_4"]) and raw4.get(r["round"]) else None for r in rs]
    rssa = cell([num(r["rss_a_kb"]) for r in rs], "%.0f")
    rssb = cell([num(r["rss_b_kb"]) for r in rs], "%.0f")
    print("| %s | %s | %s | %s | %s | %s | %s | %s | %s | %s |" % (
        s, cell(g1, "%.2f"), cell(g4, "%.2f"), "1" if s == "raw" else cell(q1, "%.3f"),
        "1" if s == "raw" else cell(q4, "%.3f"), cell([num(r["rtt_ms"]) for r in rs], "%.3f"),
        cell([num(r["idle_rtt_ms"]) for r in rs], "%.3f"), cell([num(r["cpu_s_per_gb"]) for r in rs], "%.2f"),
        cell([num(r["join_s"]) for r in rs], "%.2f"), "-" if s == "raw" else rssa + " / " + rssb))
PY
