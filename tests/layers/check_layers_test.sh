#!/usr/bin/env bash
# The layer check on a small tree: a planted upward include is refused with its file and line,
# the downward one beside it passes, and an include no folder of the table holds fails.
set -uo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

cp -r "$here/fixture" "$work/tree"
out="$(bash "$here/check_layers.sh" "$work/tree" 2>&1)" && fail "an upward include passed"
[[ "$out" == *'platform/up.cc:2: include "global/mid.h" is in layer 1, which layer 0 may not include'* ]] ||
  fail "the refusal does not name file and line: $out"
[[ "$out" != *"mid.h:"* ]] || fail "the downward include was refused: $out"
[[ $(wc -l <<<"$out") -eq 1 ]] || fail "more than the one refusal: $out"

rm "$work/tree/platform/up.cc"
out="$(bash "$here/check_layers.sh" "$work/tree" 2>&1)" || fail "a tree of downward includes failed: $out"

echo '#include "elsewhere/thing.h"' >> "$work/tree/global/mid.h"
out="$(bash "$here/check_layers.sh" "$work/tree" 2>&1)" && fail "an include of no folder passed"
[[ "$out" == *'global/mid.h:4: include "elsewhere/thing.h" is in no folder of the layer table'* ]] ||
  fail "the unplaced include is not named: $out"

rm "$work/tree/README.md"
out="$(bash "$here/check_layers.sh" "$work/tree" 2>&1)" && fail "a tree without a table passed"
[[ "$out" == *"cannot read"* ]] || fail "no table, no message: $out"
echo "layer check: all cases passed"
