#!/bin/bash
# Log volume benchmark, as root (not run by CI): node programs in network
# namespaces at the default log level, no STUN server anywhere.
#
#   a 10.214.1.2 <-> 10.214.1.1 r 10.214.2.1 <-> 10.214.2.2 b
#
# Sides a and b dial the relay r and reach each other only through it, so
# each has two peers and keeps trying to go direct. Measures, in one run:
# - idle: the lines side a writes from WARMUP s after its start until
#   WINDOW s later (the second to sixth minute by default);
# - wrong secret: a client in b with another network secret dials the
#   relay; the lines a minute it writes over the same window (after its
#   first minute), and the relay's;
# - members: MEMBERS short member connections to the relay (a member that
#   connects and leaves, PARALLEL at a time); the relay's lines per
#   connection.
# Prints a table, each figure beside its target. WARMUP and WINDOW shorten a
# quick run; the targets are for the default 60 and 300.
#
#   bench/logs.sh                       # this tree's build
#   NODE_BIN=/path/tessarin-node HOSTILE_BIN=/path/tessarin-hostile-peer bench/logs.sh
set -euo pipefail
cd "$(dirname "$0")/.."
NS_TAG=tslogs
. scripts/lib/nodes.sh

WARMUP=${WARMUP:-60}
WINDOW=${WINDOW:-300}
MEMBERS=${MEMBERS:-900}
PARALLEL=${PARALLEL:-16}
SKIP=${SKIP:-}  # phases to leave out: any of idle members

require_root
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
clean_leftovers
[ -n "$NODE_BIN" ] || ensure_node_bin
build=${BUILD_DIR:-build}
if [ -z "${HOSTILE_BIN:-}" ]; then
  cmake --build "$build" --target tessarin-hostile-peer --parallel "${JOBS:-$(nproc)}" >/dev/null
  HOSTILE_BIN=$build/tools/hostile-peer/tessarin-hostile-peer
fi
export TESSARIN_LOG=info TESSARIN_LOG_STYLE=never
make_work_dir

ns_add r
ns_add a
ns_add b
veth r ra 10.214.1.1/24 a ar 10.214.1.2/24
veth r rb 10.214.2.1/24 b br 10.214.2.2/24

lines() { wc -l <"$WORK_DIR/$1.log"; }

node_start relay r "$(node_toml relay 10.144.0.1/24 'listeners = ["tcp://0.0.0.0:11010", "udp://0.0.0.0:11010"]')"
node_start side_a a "$(node_toml side_a 10.144.0.2/24 'listeners = []\n[[peer]]\nuri = "udp://10.214.1.1:11010"')"
node_start side_b b "$(node_toml side_b 10.144.0.3/24 'listeners = []\n[[peer]]\nuri = "udp://10.214.2.1:11010"')"
start=$SECONDS
wait_route side_a side_b 60 || { echo "$0: side a found no route to side b" >&2; exit 1; }

idle="-" wrong="-" wrong_relay="-" per_member="-"
if [[ " $SKIP " != *" idle "* ]]; then
  node_start wrong b "$(NETWORK_SECRET=not-the-secret node_toml wrong 10.144.0.9/24 \
    'listeners = []\n[[peer]]\nuri = "tcp://10.214.2.1:11010"\n[flags]\nno_tun = true')"
  wrong_start=$SECONDS
  sleep $((start + WARMUP - SECONDS > 0 ? start + WARMUP - SECONDS : 0))
  a0=$(lines side_a) r0=$(lines relay)
  sleep $((wrong_start + WARMUP - SECONDS > 0 ? wrong_start + WARMUP - SECONDS : 0))
  w0=$(lines wrong)
  sleep "$WINDOW"
  idle=$(($(lines side_a) - a0))
  wrong=$(awk -v n=$(($(lines wrong) - w0)) -v w="$WINDOW" 'BEGIN { printf "%.1f", n * 60 / w }')
  wrong_relay=$(awk -v n=$(($(lines relay) - r0)) -v w="$WINDOW" 'BEGIN { printf "%.1f", n * 60 / w }')
  node_stop wrong
fi

if [[ " $SKIP " != *" members "* ]]; then
  printf 'instance_name = "member"\nhostname = "member"\nlisteners = []\nstun_servers = []\nstun_servers_v6 = []\n[flags]\nno_tun = true\n[network_identity]\nnetwork_name = "%s"\nnetwork_secret = "%s"\n' \
    "${NETWORK_NAME:-demo}" "${NETWORK_SECRET:-demo-secret}" >"$WORK_DIR/member.toml"
  m0=$(lines relay)
  # Each member is a process of its own: a fresh peer id that connects,
  # handshakes and leaves.
  seq "$MEMBERS" | xargs -P "$PARALLEL" -I{} ip netns exec "$(ns_name a)" "$HOSTILE_BIN" run \
    --config "$WORK_DIR/member.toml" --attack dial --url tcp://10.214.1.1:11010 --dials 1 --rounds 1 \
    >/dev/null 2>&1 || true
  sleep 5  # the relay notices the last ones gone
  per_member=$(awk -v n=$(($(lines relay) - m0)) -v m="$MEMBERS" 'BEGIN { printf "%.2f", n / m }')
fi

printf '\n%-58s %12s %10s\n' "figure" "measured" "target"
printf '%-58s %12s %10s\n' "idle side, lines in ${WINDOW} s after ${WARMUP} s" "$idle" "<= 10"
printf '%-58s %12s %10s\n' "wrong-secret client, lines a minute" "$wrong" "<= 10"
printf '%-58s %12s %10s\n' "relay meanwhile, lines a minute" "$wrong_relay" "-"
printf '%-58s %12s %10s\n' "relay, lines per short member connection ($MEMBERS)" "$per_member" "<= 2"
if [ -n "${KEEP_LOGS:-}" ]; then cp "$WORK_DIR"/*.log "$KEEP_LOGS"/; fi
