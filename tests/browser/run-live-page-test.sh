#!/usr/bin/env bash
# Runs live_page_test.mjs: installs its npm packages from the committed lock file into WORK_DIR
# (no browser is downloaded: puppeteer-core drives Debian's chromium), then runs it.
# run-live-page-test.sh WORK_DIR TOOL SAMPLE_VIDEO
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
work=$1 tool=$2 sample=$3
command -v /usr/bin/chromium >/dev/null || { echo "Debian's chromium is not installed" >&2; exit 1; }
mkdir -p "$work"
# Installed again only when the lock file changed.
if ! cmp -s "$here/package-lock.json" "$work/package-lock.json" || [ ! -d "$work/node_modules" ]; then
  cp "$here/package.json" "$here/package-lock.json" "$work/"
  (cd "$work" && PUPPETEER_SKIP_DOWNLOAD=1 PUPPETEER_SKIP_CHROME_DOWNLOAD=1 \
    npm ci --ignore-scripts --no-audit --no-fund --loglevel=error)
fi
cp "$here/live_page_test.mjs" "$work/"
cd "$work"
exec node live_page_test.mjs "$tool" "$sample" "$work"
