#!/usr/bin/env bash
# The man pages: clean for mandoc's lint and for groff (as lintian runs it), and the replay
# tool's page, as the build made it from its template, names every option that its --help names.
#
# usage: man_pages_test.sh SOURCE_DIR REPLAY_TOOL REPLAY_PAGE
set -euo pipefail

src=$(cd "$1" && pwd)
tool=$2
replay_page=$3
status=0
for page in "$src"/docs/*.1 "$replay_page"; do
  mandoc -Tlint -W warning "$page" || status=1
  warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l -Tutf8 -Z "$page" 2>&1 \
    >/dev/null)
  [ -z "$warnings" ] || { echo "$page: $warnings" >&2; status=1; }
done
for option in $("$tool" --help | grep -oE -- '--[a-z][a-z-]*' | sort -u); do
  grep -qF -- "${option//-/\\-}" "$replay_page" ||
    { echo "target-tracker-replay.1 does not document $option" >&2; status=1; }
done
exit $status
