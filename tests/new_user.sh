#!/usr/bin/env bash
# tests/new_user.sh: tries the README's first command as a new user would. Clones this
# repository's committed HEAD into a temporary directory and, in a real terminal (tmux,
# 100x30), runs scripts/run there (set-up, build, the DEMO region), uses the DEMO form, opens
# a second terminal, and stops everything with scripts/stop. Ends 0 when every step showed
# what it must. The clone is removed afterwards unless KEEP=1.
set -uo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
tmp="$(mktemp -d /tmp/qrvnewuser.XXXXXX)"
git clone --quiet "$here" "$tmp/qrv" || { echo "new_user: the clone failed" >&2; exit 1; }
cd "$tmp/qrv"
bash "$here/tests/terminals/demo_drive.sh" "$tmp/qrv/demo" 3600 "scripts/run" "scripts/stop"
rc=$?
cd /
[ "${KEEP:-0}" = 1 ] && echo "new_user: the clone stays in $tmp" || rm -rf "$tmp"
exit "$rc"
