#!/usr/bin/env bash
# scripts/run without a display starts a virtual X server, a window manager and a
# VNC server, and keeps a cookie and a password in a scratch folder. Killed
# outright (SIGKILL, which no trap sees), the script must still leave none of it
# behind for more than a few seconds: no server, no taken port, no secrets.
# The run is the real script in a copy of the tree whose build steps do nothing
# and whose application is a stand-in that only waits.
#   RunEndsWithItsScript.sh <source folder>
set -uo pipefail
source_root="$1"
for tool in Xvfb x11vnc xauth setpriv ss; do
  command -v "$tool" >/dev/null || { echo "skipped: $tool is not installed"; exit 77; }
done

tree="$(mktemp -d)"
run_pid=""
finish() {
  [ -n "$run_pid" ] && kill -9 "$run_pid" 2>/dev/null
  rm -rf "$tree"
}
trap finish EXIT

mkdir -p "$tree/scripts" "$tree/build/bin"
cp "$source_root/scripts/run" "$tree/scripts/run"
printf '#!/bin/sh\nexit 0\n' >"$tree/scripts/deps"
printf '#!/bin/sh\nexit 0\n' >"$tree/scripts/build"
printf '#!/bin/sh\nexit 0\n' >"$tree/build/bin/cardbay"
# The application: waits as the window would, and says where it runs.
printf '#!/bin/sh\necho "app $$ on $DISPLAY"\nexec sleep 600\n' >"$tree/build/bin/flintel"
chmod +x "$tree/scripts/"* "$tree/build/bin/"*

# A port of its own, so that runs of other programs on this machine don't meet it.
port=$((20000 + RANDOM % 20000))
log="$tree/run.log"
env -u DISPLAY -u WAYLAND_DISPLAY FLINTEL_VNC_PORT="$port" FLINTEL_BUILD_DIR="$tree/build" \
  "$tree/scripts/run" >"$log" 2>&1 &
run_pid=$!

for _ in $(seq 600); do grep -q '^app ' "$log" && break; sleep 0.1; done
if ! grep -q '^app ' "$log"; then
  echo "FAIL: the window never started:"; cat "$log"; exit 1
fi
scratch="$(sed -n 's/.*(also in \(.*\)\/vnc-password,.*/\1/p' "$log")"
listen_port="$(sed -n 's/.*at 127\.0\.0\.1:\([0-9]*\) .*/\1/p' "$log" | head -n1)"
# Everything the run started: its children and theirs.
helpers=()
for child in $(pgrep -P "$run_pid"); do
  helpers+=("$child")
  for grandchild in $(pgrep -P "$child"); do helpers+=("$grandchild"); done
done
names="$(for pid in "${helpers[@]}"; do ps -o comm= -p "$pid"; done | sort | tr '\n' ' ')"
echo "run $run_pid, helpers: $names, port $listen_port, scratch $scratch"
if [ -z "$scratch" ] || [ ! -s "$scratch/vnc-password" ] || [ -z "$listen_port" ] || [ "${#helpers[@]}" -lt 3 ]; then
  echo "FAIL: the run didn't start as expected:"; cat "$log"; exit 1
fi

kill -9 "$run_pid"
wait "$run_pid" 2>/dev/null
run_pid=""

alive() {
  local pid state left=()
  # An ended process nobody reaps yet (a zombie) counts as ended.
  for pid in "${helpers[@]}"; do
    state="$(ps -o stat= -p "$pid" 2>/dev/null)" || continue
    [[ "$state" == Z* ]] || left+=("$(ps -o comm= -p "$pid") ($pid)")
  done
  [ "${#left[@]}" = 0 ] || printf '%s ' "${left[@]}"
}
listening() { ss -Hltn "sport = :$listen_port" | grep -q .; }
for _ in $(seq 50); do
  [ -z "$(alive)" ] && ! listening && [ ! -e "$scratch" ] && break
  sleep 0.1
done

status=0
left="$(alive)"
if [ -n "$left" ]; then echo "FAIL: still running 5 s after the script was killed: $left"; status=1; fi
if listening; then echo "FAIL: port $listen_port is still taken"; status=1; fi
if [ -e "$scratch" ]; then echo "FAIL: the scratch folder is still there: $(ls "$scratch" | tr '\n' ' ')"; status=1; fi
# Leave nothing of a failed run either.
for pid in "${helpers[@]}"; do kill -9 "$pid" 2>/dev/null; done
rm -rf "$scratch"
[ "$status" = 0 ] && echo "PASS"
exit "$status"
