#!/bin/sh
# A soak of kestrova serve: ten minutes (or $1 seconds) with a simulated
# camera whose scene moves 3 s in every 10, a broadcast client watching
# throughout, hooks on every event and a small quota, so that clips are
# cut, closed and removed all the time. Every 30 s it prints the server's
# resident memory and open descriptors, and at the end what was written;
# both should stay level. Not part of CI.
#
# Usage: bench/serve_soak.sh [SECONDS] [KESTROVA]
set -eu
seconds=${1:-600}
kestrova=${2:-$(dirname "$0")/../build/default/bin/kestrova}
folder=$(mktemp -d /tmp/kestrova-soak-XXXXXX)
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
status=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
cat > "$folder/serve.toml" <<TOML
[server]
data_dir = "$folder/data"
status_port = $status

[[camera]]
name = "soak"
device = "Soak"
port = $port
motion_start_ticks = 1
motion_end_ticks = 2
pre_seconds = 2
post_seconds = 2
snapshot_every = 5
timelapse_every = 10
quota_mb = 2
on_event_start = ["true"]
on_clip_done = ["sh", "-c", "test -s \"\$KESTROVA_CLIP\""]
TOML
KESTROVA_LOG=warning "$kestrova" serve --config "$folder/serve.toml" \
  --fake-devices 'fake:name=Soak,sound,sizes=320x240,motion=still:7s/move:3s' \
  2> "$folder/stderr.txt" &
server=$!
sleep 3
ffmpeg -nostdin -v error -i "http://127.0.0.1:$port/" -c copy -f null - 2>/dev/null &
client=$!
trap 'kill $client $server 2>/dev/null || true' EXIT
echo "seconds  rss_kib  fds  clips  events  (server $server, folder $folder)"
elapsed=0
while [ "$elapsed" -lt "$seconds" ]; do
  rss=$(awk '/^VmRSS/ {print $2}' /proc/$server/status)
  fds=$(ls /proc/$server/fd | wc -l)
  clips=$(ls "$folder/data/soak" | grep -c '\.wmv$' || true)
  events=$(grep -c '"type":"start"' "$folder/data/events.jsonl" || true)
  printf '%7d  %7d  %3d  %5d  %6d\n' "$elapsed" "$rss" "$fds" "$clips" "$events"
  sleep 30
  elapsed=$((elapsed + 30))
done
kill -TERM $server
wait $server || true
kill $client 2>/dev/null || true
trap - EXIT
echo "clips that fail to decode:"
for clip in "$folder/data/soak"/*.wmv; do
  [ -z "$(ffmpeg -nostdin -v error -i "$clip" -f null - 2>&1)" ] || echo "  $clip"
done
echo "hooks that failed: $(grep '"type":"hook"' "$folder/data/events.jsonl" | grep -vc '"status":0' || true)"
echo "removed by the quota: $(grep -c '"type":"removed"' "$folder/data/events.jsonl" || true)"
echo "warnings and errors logged: $(wc -l < "$folder/stderr.txt")"
echo "kept in $folder"
