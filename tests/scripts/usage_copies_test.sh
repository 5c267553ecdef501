#!/usr/bin/env bash
# The replay tool's usage as the README and docs/replay-tool.md quote it is the one its --help
# prints (made from the option table), so that the quoted copies cannot drift from the tool.
# usage: usage_copies_test.sh SOURCE_DIR REPLAY_TOOL
set -euo pipefail
src=$1 tool=$2
status=0

# --help's synopsis, up to its first blank line, without "usage: " and its indent.
# The whole text first: a reader that quits early would fail the tool's write (and it says so).
help=$("$tool" --help)
expected=$(sed -n '/^$/q;p' <<<"$help" | sed -E '1s/^usage: //; 2,$s/^       //')
[ -n "$expected" ] || { echo "FAIL: --help printed no synopsis" >&2; exit 1; }

for doc in README.md docs/replay-tool.md; do
  # From the first line that starts with the tool's name to the end of its block.
  quoted=$(awk '/^target-tracker-replay VIDEO/ { on = 1 } on && /^```/ { exit } on' "$src/$doc")
  if [ "$quoted" != "$expected" ]; then
    echo "FAIL: $doc quotes another usage than --help prints:" >&2
    diff <(echo "$expected") <(echo "$quoted") >&2 || true
    status=1
  fi
done
[ $status -eq 0 ] && echo "usage copies: 2 passed, 0 failed"
exit $status
