#!/bin/bash
# Hosting benchmark, as root (not run by CI): one relay hosts N sides in M
# customer networks (foreign networks to it), all node programs in network
# namespaces:
#
#   side namespace k (10.220.k.1) <-veth-> (10.220.k.2) relay namespace
#
# Sides have no adapter and no listener; the sides of network j live in side
# namespace j mod ADDRS (ADDRS = M by default: one address per network; fewer
# puts several customer networks behind one address, as behind a NAT). Side
# i of network j is named cj-si, so a route names its network.
#
#   bench/hosting.sh N M        e.g. bench/hosting.sh 1000 100
#
# Prints one table row: the relay's RSS and anonymous memory (RssAnon) once
# every side has joined and the mesh is idle, its CPU over IDLE s of that
# idle time (% of one core), the packets its namespace received and sent and
# its wake-ups (voluntary context switches) per second over that time, which
# count its idle work without the noise of a shared machine, its open file
# descriptors, the join times (from
# a side's start to its first admitted connection, as its log says), the
# same-network pairs that see each other (a route on both ends counts twice:
# ordered pairs) out of all, and the routes a side holds to a side of
# another network (must be 0). HEADER=1 prints the table's header first.
# PROTO (tcp/udp) is the tunnel; SIDE_FLAGS adds lines to every side's
# [flags]; RELAY_TOML adds lines to the relay's configuration (e.g. a
# [hosting] table). Give the relay CPUs of its own where others share the
# machine: RELAY_CPUS=6-7 (taskset) and the sides the rest.
#
# STUN=1 gives the sides a STUN server, as real ones have: coturn in the
# relay namespace on two addresses of its own (198.19.0.1 and 198.19.0.2,
# ports 3478 and 3479, so that the sides can classify their NAT), reached
# through the relay namespace's veths. The links then use 100.220.k.0/24
# instead of 10.220.k.0/24: a node punches only to public addresses outside
# the ranges set aside for documentation and benchmarks, so the links take
# public ones (nothing of them leaves the namespaces). STUN packets are counted apart (an nftables
# counter) and left out of the relay's idle packets/s; the sides' NAT
# classes are reported, and for every run what their hole punching did.
set -euo pipefail
cd "$(dirname "$0")/.."
NS_TAG=tshost
. scripts/lib/nodes.sh

SIDES=${1:-100}
NETS=${2:-10}
ADDRS=${ADDRS:-$NETS}
PROTO=${PROTO:-tcp}
IDLE=${IDLE:-30}
JOIN_TIMEOUT=${JOIN_TIMEOUT:-$((60 + SIDES / 5))}
START_BATCH=${START_BATCH:-25}
SIDE_FLAGS=${SIDE_FLAGS:-}
RELAY_TOML=${RELAY_TOML:-}
RELAY_CPUS=${RELAY_CPUS:-}
SIDE_CPUS=${SIDE_CPUS:-}
HEADER=${HEADER:-}
STUN=${STUN:-}
SETTLE=${SETTLE:-5}
LINK=10.220
[ -z "$STUN" ] || LINK=100.220

[ "$NETS" -ge 1 ] && [ "$ADDRS" -ge 1 ] && [ "$ADDRS" -le 250 ] ||
  { echo "usage: $0 SIDES NETWORKS (1..; ADDRS 1..250)" >&2; exit 2; }
require_root
# coturn ends on SIGTERM with status 143: stopped apart, before the nodes.
STUN_PID=
stop_stun() { [ -z "$STUN_PID" ] || { kill -TERM "$STUN_PID" 2>/dev/null; wait "$STUN_PID" 2>/dev/null; } || true; }
trap 'stop_stun; cleanup' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
clean_leftovers
[ -n "$NODE_BIN" ] || ensure_node_bin
make_work_dir
# A thousand nodes hold many files and inotify-free sockets; the shell's own
# limit is what the node programs inherit.
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true

ns_add r
in_ns r sysctl -qw net.core.somaxconn=4096 2>/dev/null || true
for k in $(seq 0 $((ADDRS - 1))); do
  ns_add "s$k"
  veth "s$k" side "$LINK.$k.1/24" r "s$k" "$LINK.$k.2/24"
done
if [ -n "$STUN" ]; then
  command -v turnserver >/dev/null && command -v nft >/dev/null || { echo "STUN=1 needs coturn and nftables" >&2; exit 2; }
  ip -n "$(ns_name r)" addr add 198.19.0.1/32 dev lo
  ip -n "$(ns_name r)" addr add 198.19.0.2/32 dev lo
  for k in $(seq 0 $((ADDRS - 1))); do ip -n "$(ns_name "s$k")" route add 198.19.0.0/24 via "$LINK.$k.2"; done
  in_ns r nft 'table inet stun { counter seen { }; chain in { type filter hook input priority 0; th dport { 3478, 3479 } counter name seen; }; chain out { type filter hook output priority 0; th sport { 3478, 3479 } counter name seen; }; }'
  ip netns exec "$(ns_name r)" taskset -c "${SIDE_CPUS:-0-$(($(nproc) - 1))}" turnserver -n \
    --listening-ip 198.19.0.1 --listening-ip 198.19.0.2 --listening-port 3478 --stun-only --no-cli --no-tls \
    --no-dtls --log-file stdout >"$WORK_DIR/stun.log" 2>&1 &
  STUN_PID=$!
  for _ in $(seq 100); do
    [ "$(in_ns r ss -Hlun 'sport = :3478 or sport = :3479' | wc -l)" -ge 4 ] && break
    sleep 0.1
  done
  export STUN_SERVERS='"198.19.0.1:3478", "198.19.0.2:3478"'
fi

relay_toml=$(NETWORK_NAME=hosting NETWORK_SECRET=hosting-secret STUN_SERVERS= \
  node_toml relay 10.143.0.254/24 "listeners = [\"$PROTO://0.0.0.0:11010\"]\n$RELAY_TOML")
printf '%s' "$relay_toml" >"$WORK_DIR/relay.toml"
ip netns exec "$(ns_name r)" taskset -c "${RELAY_CPUS:-0-$(($(nproc) - 1))}" "$NODE_BIN" run \
  --config "$WORK_DIR/relay.toml" --control "$WORK_DIR/relay.sock" >/dev/null 2>"$WORK_DIR/relay.log" &
RELAY_PID=$!
NODE_PIDS+=("$RELAY_PID")
for _ in $(seq 100); do [ -S "$WORK_DIR/relay.sock" ] && break; sleep 0.1; done
sleep 1

# side_name NET INDEX
side_name() { echo "c$1-s$2"; }
declare -A STARTED
side_start() {
  local j=$1 i=$2 k name toml
  k=$((j % ADDRS))
  name=$(side_name "$j" "$i")
  toml=$(NETWORK_NAME="cust$j" NETWORK_SECRET="secret-$j" node_toml "$name" "10.150.$((i / 250)).$((i % 250 + 1))/16" \
    "listeners = []\n[[peer]]\nuri = \"$PROTO://$LINK.$k.2:11010\"\n[flags]\nno_tun = true\nmulti_thread = false\n$SIDE_FLAGS")
  printf '%s' "$toml" >"$WORK_DIR/$name.toml"
  STARTED[$name]=$(date +%s.%N)
  ip netns exec "$(ns_name "s$k")" taskset -c "${SIDE_CPUS:-0-$(($(nproc) - 1))}" "$NODE_BIN" run \
    --config "$WORK_DIR/$name.toml" --control "$WORK_DIR/$name.sock" >/dev/null 2>"$WORK_DIR/$name.log" &
  NODE_PIDS+=($!)
}

# Sides spread evenly: side n goes to network n mod M.
SIDE_LIST=()
for n in $(seq 0 $((SIDES - 1))); do
  j=$((n % NETS)) i=$((n / NETS))
  SIDE_LIST+=("$j:$i")
done
started=0
for s in "${SIDE_LIST[@]}"; do
  side_start "${s%%:*}" "${s#*:}"
  started=$((started + 1))
  [ $((started % START_BATCH)) = 0 ] && sleep 0.2
done
echo "hosting.sh: $SIDES sides started" >&2

# sightings: "same cross unnamed" over every side's routes; the names of
# unnamed ones go to $WORK_DIR/unnamed.
sightings() {
  local s j name same=0 cross=0 unnamed=0 a b c d
  : >"$WORK_DIR/unnamed"
  for s in "${SIDE_LIST[@]}"; do
    j=${s%%:*}
    name=$(side_name "$j" "${s#*:}")
    # A route whose host name has not arrived yet names no network: it is
    # neither a pair seen nor a crossing, but is reported.
    read -r a b c d < <("$NODE_BIN" info --control "$WORK_DIR/$name.sock" 2>/dev/null | jq -r --arg p "c$j-" '
      [.routes[]?.hostname | select(startswith("PublicServer_") | not)]
      | "\([.[] | select(startswith($p))] | length) \([.[] | select(test("^c[0-9]+-") and (startswith($p) | not))] | length) \([.[] | select(test("^c[0-9]+-") | not)] | length) \([.[] | select(test("^c[0-9]+-") | not)] | tojson)"' 2>/dev/null ||
      echo "0 0 0")
    [ "${c:-0}" = 0 ] || echo "$name: ${d:-}" >>"$WORK_DIR/unnamed"
    same=$((same + ${a:-0})) cross=$((cross + ${b:-0})) unnamed=$((unnamed + ${c:-0}))
  done
  echo "$same $cross $unnamed"
}
expected=0
for j in $(seq 0 $((NETS - 1))); do
  n=$(( SIDES / NETS + (j < SIDES % NETS ? 1 : 0) ))
  expected=$((expected + n * (n - 1)))
done
deadline=$((SECONDS + JOIN_TIMEOUT))
same=0 cross=0 unnamed=0
while :; do
  read -r same cross unnamed <<<"$(sightings)"
  [ "$same" -ge "$expected" ] || [ "$SECONDS" -ge "$deadline" ] && break
  sleep 2
done
echo "hosting.sh: $same of $expected pairs seen" >&2
[ "$unnamed" = 0 ] || { echo "hosting.sh: $unnamed routes without a side's host name:" >&2; head -5 "$WORK_DIR/unnamed" >&2; }

# Join time per side: its start to its first "reconnect succ" line.
joins=()
for s in "${SIDE_LIST[@]}"; do
  name=$(side_name "${s%%:*}" "${s#*:}")
  t=$(grep -m1 'reconnect succ' "$WORK_DIR/$name.log" | awk '{ print $1 }' || true)
  if [ -z "$t" ]; then joins+=(none); continue; fi
  joins+=("$(awk -v a="$(date -d "$t" +%s.%N)" -v b="${STARTED[$name]}" 'BEGIN { printf "%.3f", a - b }')")
done
join_text=$(printf '%s\n' "${joins[@]}" | sort -g | awk '
  $1 == "none" { miss++; next }
  { v[++n] = $1 }
  END {
    if (n == 0) { print "-"; exit }
    m = n % 2 ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2
    printf "%.2f s (%.2f)%s", m, v[n], miss ? ", " miss " never" : ""
  }')

# The idle relay, SETTLE s after the last pair was seen. Shortly after the
# joins the sides' direct connectors still ask each other for listeners on
# their first, short pauses (one ask per pair per 60 s once settled): a
# SETTLE of 120 or more measures the settled mesh.
sleep "$SETTLE"
ticks() { awk '{ print $14 + $15 }' "/proc/$RELAY_PID/stat"; }
# Work counted directly, as CPU shares are noisy on a shared machine: the
# packets the relay's namespace receives and sends, and the relay's wake-ups
# (voluntary context switches of all its threads).
packets() { ip netns exec "$(ns_name r)" awk 'NR > 2 && $1 != "lo:" { n += $3 + $11 } END { print n + 0 }' /proc/net/dev; }
stun_packets() {
  [ -n "$STUN" ] || { echo 0; return; }
  in_ns r nft -j list counter inet stun seen | jq '[.nftables[] | .counter? | select(.) | .packets] | add // 0'
}
wakeups() { cat /proc/"$RELAY_PID"/task/*/status 2>/dev/null | awk '/^voluntary_ctxt_switches/ { n += $2 } END { print n + 0 }'; }
t0=$(ticks) p0=$(packets) w0=$(wakeups) u0=$(stun_packets)
sleep "$IDLE"
t1=$(ticks) p1=$(packets) w1=$(wakeups) u1=$(stun_packets)
cpu=$(awk -v a="$t0" -v b="$t1" -v hz="$(getconf CLK_TCK)" -v s="$IDLE" 'BEGIN { printf "%.1f", (b - a) * 100 / hz / s }')
pps=$(awk -v a="$p0" -v b="$p1" -v u="$((u1 - u0))" -v s="$IDLE" 'BEGIN { printf "%.0f", (b - a - u) / s }')
wps=$(awk -v a="$w0" -v b="$w1" -v s="$IDLE" 'BEGIN { printf "%.0f", (b - a) / s }')
rss=$(awk '/^VmRSS/ { print $2 }' "/proc/$RELAY_PID/status")
anon=$(awk '/^RssAnon/ { print $2 }' "/proc/$RELAY_PID/status")
fds=$(find "/proc/$RELAY_PID/fd" -mindepth 1 | wc -l)
refusals=$("$NODE_BIN" info --control "$WORK_DIR/relay.sock" 2>/dev/null | jq -c '.hosting_refusals // {}' || echo '?')
errors=$(grep -cE '^[0-9T:.-]+Z +(error|critical) ' "$WORK_DIR/relay.log" || true)

if [ -n "$HEADER" ]; then
  echo "| sides / networks | relay RSS (anonymous) | relay idle CPU | idle packets/s | idle wake-ups/s | fds | join, median (max) | pairs seen | cross-network sightings |"
  echo "|---|---|---|---|---|---|---|---|---|"
fi
printf '| %s / %s | %.1f MB (%.1f) | %s %% | %s | %s | %s | %s | %s of %s | %s |\n' "$SIDES" "$NETS" \
  "$(jq -n "$rss / 1024")" "$(jq -n "$anon / 1024")" "$cpu" "$pps" "$wps" "$fds" "$join_text" "$same" "$expected" "$cross"
if [ -n "$STUN" ]; then
  # The NAT class each side reports for itself, counted.
  classes=$(for s in "${SIDE_LIST[@]}"; do
    "$NODE_BIN" info --control "$WORK_DIR/$(side_name "${s%%:*}" "${s#*:}").sock" 2>/dev/null |
      jq -r '.my_node_info.stun_info.udp_nat_type // 0 |
        ["Unknown", "OpenInternet", "NoPat", "FullCone", "Restricted", "PortRestricted", "Symmetric",
         "SymUdpFirewall", "SymmetricEasyInc", "SymmetricEasyDec"][.] // tostring' 2>/dev/null || echo none
  done | sort | uniq -c | awk '{ printf "%s%s x%s", n++ ? ", " : "", $2, $1 }')
  echo "hosting.sh: STUN $(awk -v u="$((u1 - u0))" -v s="$IDLE" 'BEGIN { printf "%.0f", u / s }') packets/s; side NAT classes: $classes" >&2
fi
# What the sides' hole punching did over the whole run, from their logs.
punch=$(cat "$WORK_DIR"/c*-s*.log 2>/dev/null | awk '/found peer to do hole punching/ { f++ }
  /hole punching failed/ { x++ } /hole punching get tunnel success/ { ok++ }
  END { printf "%d peers chosen, %d attempts failed, %d punched", f, x, ok }')
echo "hosting.sh: side hole punching: $punch" >&2
echo "hosting.sh: relay refusals $refusals, relay error lines $errors ($PROTO, $ADDRS side addresses)" >&2
# OUT_DIR: keeps the logs and configurations of the run.
if [ -n "${OUT_DIR:-}" ]; then mkdir -p "$OUT_DIR" && cp -r "$WORK_DIR"/. "$OUT_DIR"/; fi
