# shellcheck shell=bash
# Shared by scripts/demo and bench/mesh.sh (bash, sourced): network
# namespaces joined by veth pairs, node programs started in them, and a
# clean-up that leaves nothing behind. Needs root, iproute2 and jq.

# Every namespace of a run is named "$NS_TAG-<pid>-<role>", so a later run
# can tell its own from the leftovers of one that was killed.
NS_TAG=${NS_TAG:-tsn}
RUN_ID="$NS_TAG-$$"
NODE_BIN=${NODE_BIN:-}
WORK_DIR=""
NODE_PIDS=()
RUN_NS=()

# Removes namespaces (and the processes left in them) and work directories
# of earlier runs whose script is gone.
clean_leftovers() {
  local ns pid owner dir
  for ns in $(ip netns list | awk '{print $1}' | grep "^$NS_TAG-[0-9]*-" || true); do
    owner=${ns#"$NS_TAG"-}
    owner=${owner%%-*}
    if kill -0 "$owner" 2>/dev/null; then continue; fi
    for pid in $(ip netns pids "$ns" 2>/dev/null); do kill -KILL "$pid" 2>/dev/null || true; done
    ip netns del "$ns" 2>/dev/null || true
  done
  for dir in /tmp/"$NS_TAG"-[0-9]*.*; do
    [ -d "$dir" ] || continue
    owner=${dir#/tmp/"$NS_TAG"-}
    owner=${owner%%.*}
    kill -0 "$owner" 2>/dev/null || rm -rf "$dir"
  done
}

make_work_dir() { WORK_DIR=$(mktemp -d "/tmp/$RUN_ID.XXXXXX"); }

ns_name() { echo "$RUN_ID-$1"; }

ns_add() {
  local ns
  ns=$(ns_name "$1")
  ip netns add "$ns"
  RUN_NS+=("$ns")
  ip -n "$ns" link set lo up
}

# veth ROLE1 IF1 ADDR1/LEN ROLE2 IF2 ADDR2/LEN
veth() {
  local a b
  a=$(ns_name "$1") b=$(ns_name "$4")
  ip -n "$a" link add "$2" type veth peer name "$5" netns "$b"
  ip -n "$a" addr add "$3" dev "$2"
  ip -n "$b" addr add "$6" dev "$5"
  ip -n "$a" link set dev "$2" up
  ip -n "$b" link set dev "$5" up
}

in_ns() {
  local ns
  ns=$(ns_name "$1")
  shift
  ip netns exec "$ns" "$@"
}

# node_toml NAME VIRTUAL_CIDR EXTRA_LINES: public STUN servers stay unused;
# STUN_SERVERS (a TOML list's items, e.g. '"10.0.0.1:3478"') names others.
node_toml() {
  printf 'instance_name = "%s"\nhostname = "%s"\nipv4 = "%s"\nstun_servers = [%s]\nstun_servers_v6 = []\n%b\n' \
    "$1" "$1" "$2" "${STUN_SERVERS:-}" "$3"
  printf '[network_identity]\nnetwork_name = "%s"\nnetwork_secret = "%s"\n' "${NETWORK_NAME:-demo}" "${NETWORK_SECRET:-demo-secret}"
}

# node_start NAME ROLE TOML_TEXT: runs the node program in ROLE's namespace;
# its control socket is $WORK_DIR/NAME.sock, its log $WORK_DIR/NAME.log.
node_start() {
  printf '%s' "$3" >"$WORK_DIR/$1.toml"
  # A plain command (not a function) so that $! is the node process itself:
  # `ip netns exec` execs it.
  ip netns exec "$(ns_name "$2")" "$NODE_BIN" run --config "$WORK_DIR/$1.toml" --control "$WORK_DIR/$1.sock" \
    >/dev/null 2>"$WORK_DIR/$1.log" &
  NODE_PIDS+=($!)
  eval "PID_$1=$!"
}

node_pid() { eval "echo \$PID_$1"; }

# node_stop NAME: SIGTERM to NAME's node program; waits for it to exit
# (SIGKILL after 5 s); its exit status is then in NODE_STATUS.
node_stop() {
  local pid status=0 p kept=()
  pid=$(node_pid "$1")
  kill -TERM "$pid" 2>/dev/null || true
  for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || status=$?
  for p in "${NODE_PIDS[@]}"; do [ "$p" = "$pid" ] || kept+=("$p"); done
  NODE_PIDS=("${kept[@]}")
  # shellcheck disable=SC2034 # read by the scripts that source this
  NODE_STATUS=$status
}

# node_memory NAME: "<VmRSS> kB (<anonymous> kB anonymous, <file> kB file)"
# from the node's /proc/PID/smaps_rollup: file pages are the program and
# the libraries it mapped, anonymous ones its own data.
node_memory() {
  awk '/^Rss:/ { r = $2 } /^Anonymous:/ { a = $2 } END { printf "%d kB (%d kB anonymous, %d kB file)", r, a, r - a }' \
    "/proc/$(node_pid "$1")/smaps_rollup"
}

node_info() { "$NODE_BIN" info --control "$WORK_DIR/$1.sock" 2>/dev/null; }

# wait_route NODE HOSTNAME SECONDS: until NODE has a route to HOSTNAME.
wait_route() {
  local deadline=$((SECONDS + $3))
  while [ "$SECONDS" -lt "$deadline" ]; do
    if node_info "$1" | jq -e --arg h "$2" 'any(.routes[]; .hostname == $h)' >/dev/null 2>&1; then return 0; fi
    sleep 0.2
  done
  return 1
}

# wait_ping NS ADDR SECONDS: until one ping from NS to ADDR is answered.
# One ping process sends every 10 ms until the first answer, so the time is
# that of the answer, not of the next try; it exits at once while NS has no
# route to ADDR yet (no adapter), and is started again.
wait_ping() {
  local deadline=$((SECONDS + $3))
  while [ "$SECONDS" -lt "$deadline" ]; do
    in_ns "$1" ping -q -c 1 -i 0.01 -w "$3" "$2" >/dev/null 2>&1 && return 0
  done
  return 1
}

# Stops the nodes (SIGTERM, then SIGKILL after 5 s), removes the
# namespaces and the work directory.
cleanup() {
  local pid ns
  for pid in "${NODE_PIDS[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${NODE_PIDS[@]}"; do
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null && continue
    echo "$0: node process $pid did not stop cleanly (status $?)" >&2
  done
  NODE_PIDS=()
  if [ -n "${XVFB_PID:-}" ]; then
    kill -TERM "$XVFB_PID" 2>/dev/null || true
    wait "$XVFB_PID" 2>/dev/null || true
    XVFB_PID=""
  fi
  for ns in "${RUN_NS[@]}"; do
    for pid in $(ip netns pids "$ns" 2>/dev/null); do kill -KILL "$pid" 2>/dev/null || true; done
    ip netns del "$ns" 2>/dev/null || true
  done
  RUN_NS=()
  if [ -n "$WORK_DIR" ]; then rm -rf "$WORK_DIR"; fi
}

# Sets NODE_BIN to the node program of this tree, building it when needed.
ensure_node_bin() {
  local root build
  root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
  build=${BUILD_DIR:-build}
  case "$build" in /*) ;; *) build="$root/$build" ;; esac
  if [ ! -f "$build/build.ninja" ]; then
    # A fresh clone: configure, and build only the node program.
    (cd "$root" && BUILD_DIR="$build" BUILD_TARGETS=tessarin-node scripts/build)
  else
    cmake --build "$build" --target tessarin-node --parallel "${JOBS:-$(nproc)}"
  fi
  NODE_BIN="$build/tools/tessarin-node/tessarin-node"
}

require_root() {
  if [ "$(id -u)" -ne 0 ]; then echo "$0: run as root (network namespaces)" >&2; exit 2; fi
  local t
  # Installs what a fresh machine lacks (quick when nothing is missing).
  "$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)/scripts/install-deps"
  for t in ip jq ping; do
    command -v "$t" >/dev/null || { echo "$0: $t is missing (scripts/install-deps)" >&2; exit 2; }
  done
}

# Sets DESKTOP_BIN to the desktop program of this tree, building it (and the
# node program) when needed.
ensure_desktop_bin() {
  local root build
  root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
  build=${BUILD_DIR:-build}
  case "$build" in /*) ;; *) build="$root/$build" ;; esac
  if [ ! -f "$build/build.ninja" ]; then
    (cd "$root" && BUILD_DIR="$build" BUILD_TARGETS="tessarin-node tessarin-desktop" scripts/build)
  else
    cmake --build "$build" --target tessarin-node tessarin-desktop --parallel "${JOBS:-$(nproc)}"
  fi
  NODE_BIN="$build/tools/tessarin-node/tessarin-node"
  DESKTOP_BIN="$build/app/tessarin-desktop"
}

# Starts an X server of its own (Xvfb) and sets DISPLAY to it; cleanup()
# ends it with the nodes.
start_xvfb() {
  local fifo display
  fifo="$WORK_DIR/xvfb.display"
  mkfifo "$fifo"
  Xvfb -displayfd 3 -nolisten tcp -screen 0 800x600x24 3>"$fifo" >/dev/null 2>&1 &
  XVFB_PID=$!
  read -r -t 30 display <"$fifo"
  [ -n "$display" ] || { echo "$0: Xvfb did not start" >&2; return 1; }
  export DISPLAY=":$display"
}
