#!/usr/bin/env bash
# The replay tool's frames per second and peak memory on the sample video looped four times
# (3180 frames, as fast as it goes): plain, then with --events and --serve and VIEWERS readers
# of /stream.mjpg (default 10), on 127.0.0.1 only.
#
# usage: bench/live_view_fps.sh TOOL SAMPLE_VIDEO [VIEWERS]
set -euo pipefail
tool=$1 sample=$2 viewers=${3:-10}
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
ffmpeg -nostdin -loglevel error -y -stream_loop 3 -i "$sample" -c copy "$work/long.avi"

# Runs the tool with "$@" after the video; prints "FPS PEAK_KB".
run() {
  /usr/bin/time -f '%M' -o "$work/rss" "$tool" "$work/long.avi" --csv "$work/rows.csv" "$@" \
    2>"$work/err" &
  local pid=$!
  if [ "$viewers" -gt 0 ] && [[ " $* " == *" --serve "* ]]; then
    local url=""
    for _ in $(seq 500); do
      url=$(grep -o 'http://127\.0\.0\.1:[0-9]*/' "$work/err" || true)
      [ -n "$url" ] && break
      sleep 0.01
    done
    [ -n "$url" ] || { echo "no URL line" >&2; exit 1; }
    for i in $(seq "$viewers"); do
      curl -s -o /dev/null --max-time 300 "${url}stream.mjpg" &
      pids+=($!)
    done
  fi
  wait "$pid"
  echo "$(sed -n 's/^mean frame rate: \([0-9.]*\) fps.*$/\1/p' "$work/err") $(tail -1 "$work/rss")"
}

read -r plain_fps plain_kb < <(run)
read -r served_fps served_kb < <(run --events "$work/events" --serve 127.0.0.1:0)
read -r events_fps events_kb < <(run --events "$work/events2")
read -r serve_fps serve_kb < <(run --serve 127.0.0.1:0)
printf 'plain:                        %8.1f fps, peak %6d kB\n' "$plain_fps" "$plain_kb"
printf 'with --events:                %8.1f fps, peak %6d kB\n' "$events_fps" "$events_kb"
printf 'with --serve, %3d viewers:     %8.1f fps, peak %6d kB\n' "$viewers" "$serve_fps" "$serve_kb"
printf 'with --events, --serve, %3d viewers: %.1f fps, peak %d kB\n' "$viewers" "$served_fps" \
  "$served_kb"
awk -v a="$served_fps" -v b="$plain_fps" -v c="$events_fps" -v d="$serve_fps" 'BEGIN {
  printf "ratios to plain: --events %.2f, --serve %.2f, both %.2f\n", c / b, d / b, a / b }'
