# shellcheck shell=bash
# The desktop-program part of scripts/demo (bash, sourced after nodes.sh):
# the program runs in the diagnostic side's namespace, pointed at the demo's
# relay, with the account "demo" filled in from its last-account file.

# Sends one test-hook command to the program; prints its answer.
desk_hook() {
  local answer=""
  echo "$1" >&"${DESK[1]}"
  read -r -t 60 answer <&"${DESK[0]}" || true
  printf '%s\n' "$answer"
}

run_window_demo() {
  local data="$WORK_DIR/data" state="" shot i
  mkdir -p "$data/Quorvane" "$WORK_DIR/tmp"
  printf 'address = "10.201.2.1"\nhost = "10.201.2.1"\nstun_servers = []\n' >"$data/Quorvane/relay.toml"
  printf 'demo' >"$data/Quorvane/b_last_user.txt"
  echo "demo: relay and vehicle side ($VEHICLE_ADDR) started; the desktop program is the diagnostic side ($DIAG_ADDR)"
  if [ -n "${DISPLAY:-}" ]; then
    echo "demo: the window opens on $DISPLAY; the password is demo-secret. Close the window to end the demo."
    ip netns exec "$(ns_name diag)" env XDG_DATA_HOME="$data" TMPDIR="$WORK_DIR/tmp" "$DESKTOP_BIN"
    return
  fi
  start_xvfb
  echo "demo: no DISPLAY; the window runs on Xvfb ($DISPLAY) and is driven through its test hook"
  coproc DESK {
    exec ip netns exec "$(ns_name diag)" env XDG_DATA_HOME="$data" TMPDIR="$WORK_DIR/tmp" \
      TESSARIN_APP_TEST_HOOK=stdio QT_QUICK_BACKEND=software "$DESKTOP_BIN" 2>"$WORK_DIR/desktop.log"
  }
  NODE_PIDS+=("$DESK_PID")
  desk_hook "set password demo-secret" >/dev/null
  desk_hook click >/dev/null
  # Online with a latency; the route's path latency counts a link not yet
  # measured as 500 ms, so wait (up to a minute) for the measured one.
  for i in $(seq 300); do
    state=$(desk_hook state)
    if jq -e '.link_text != "连接服务器中..." and .link_text != "未连接" and .link_text != "等待 C 端上线"
        and (.latency_text | test("^延迟 [0-9]+ms$")) and (.latency_text | ltrimstr("延迟 ") | rtrimstr("ms") | tonumber < 500)' \
      <<<"$state" >/dev/null 2>&1; then
      break
    fi
    sleep 0.2
  done
  echo
  echo "window: $(jq -r '"\(.state_text) · \(.link_text) · \(.latency_text)   [\(.run_badge_text)] [\(.link_badge_text)]"' <<<"$state")"
  shot=${SCREENSHOT:-docs/desktop-window.png}
  mkdir -p "$(dirname "$shot")"
  shot=$(cd "$(dirname "$shot")" && pwd)/$(basename "$shot")
  if [ "$(desk_hook "screenshot $shot")" = ok ]; then echo "window: screenshot saved to $shot"; fi
  echo
  echo "demo: ping from the diagnostic side ($DIAG_ADDR) to the vehicle side ($VEHICLE_ADDR) across the virtual network"
  in_ns diag ping -c 4 -i 0.5 -W 2 "$VEHICLE_ADDR" || true
  desk_hook click >/dev/null
  desk_hook close >/dev/null
  echo
  echo "demo: stopping the nodes and removing the namespaces"
}
