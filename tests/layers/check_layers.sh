#!/usr/bin/env bash
# Checks that every quoted include of the sources runs down the layers of the README's layer
# table (its Layout section). Usage: check_layers.sh [ROOT]  (default: the repository).
# Prints each include the table does not allow as FILE:LINE: and the reason, and exits 1;
# an unreadable file, an include no folder of the table holds, or a missing table also fail.
# Tests (*_test.cc), test-support folders (testing/, testmods/) and the folders the table
# does not list (tests/, bench/, build trees) are not checked.
set -uo pipefail
root="${1:-$(cd "$(dirname "$0")/../.." && pwd)}"
readme="$root/README.md"
if [[ ! -r "$readme" ]]; then
  echo "check_layers: cannot read $readme" >&2
  exit 1
fi

# The table: rows "| N or programs | `folder/`, ... | what they hold | may include |".
table="$(awk -F'|' '
  /^\| *layer *\|/ { on = 1; next }
  on && /^\|[- |]*$/ { next }
  on && /^\|/ {
    layer = $2; gsub(/ /, "", layer)
    folders = $3; allowed = $5
    printf "%s\t%s\t%s\n", layer, folders, allowed
    next
  }
  on { exit }' "$readme")"
if [[ -z "$table" ]]; then
  echo "check_layers: $readme has no layer table (a row starting \"| layer |\")" >&2
  exit 1
fi

# Folders the table lists, as top-level names: only their sources are checked.
mapfile -t tops < <(printf '%s\n' "$table" | cut -f2 | grep -oE '`[a-z0-9_/]+/`' | tr -d '`' |
                    cut -d/ -f1 | sort -u)
sources=()
for t in "${tops[@]}"; do
  [[ -d "$root/$t" ]] || continue
  while IFS= read -r -d '' f; do sources+=("${f#"$root"/}"); done < <(
    find "$root/$t" \( -name testing -o -name testmods \) -prune -o -type f \
      \( -name '*.h' -o -name '*.cc' -o -name '*.c' -o -name '*.hpp' -o -name '*.cpp' \) \
      ! -name '*_test.cc' -print0)
done

status=0
readable=()
for f in "${sources[@]}"; do
  if [[ -r "$root/$f" ]]; then readable+=("$f"); else
    echo "$f: cannot read the file" >&2; status=1
  fi
done
[[ ${#readable[@]} -gt 0 ]] || { echo "check_layers: no sources under $root" >&2; exit 1; }

cd "$root" || exit 1
programs="$(grep -lE '^int main\(' "${readable[@]}" 2>/dev/null | tr '\n' ' ')"
printf '%s\n' "$table" | awk -F'\t' -v programs=" $programs " '
  function layer_of(path,   f, best, n) {
    best = ""; n = 0
    for (f in folder_layer) if (index(path, f) == 1 && length(f) > n) { best = f; n = length(f) }
    return best == "" ? "" : folder_layer[best]
  }
  # "0", "0-2" or "0–2", "`folder/`": each allowed layer or folder, one key each.
  function allow(layer, text,   parts, i, p, a, b, k) {
    gsub(/–/, "-", text)
    n = split(text, parts, /[ ,;]+/)
    for (i = 1; i <= n; i++) {
      p = parts[i]; gsub(/`/, "", p)
      if (p ~ /^[0-9]+-[0-9]+$/) {
        split(p, ab, "-"); for (k = ab[1] + 0; k <= ab[2] + 0; k++) allowed[layer, "L" k] = 1
      } else if (p ~ /^[0-9]+$/) {
        allowed[layer, "L" p] = 1
      } else if (p ~ /\/$/) {
        allowed[layer, "F" p] = 1; extra[layer] = extra[layer] " " p
      }
    }
  }
  FILENAME == "-" {
    layer = $1
    if (layer != "programs") {
      m = split($2, fs, /`/)
      for (i = 2; i <= m; i += 2) folder_layer[fs[i]] = layer
    }
    allow(layer, $3)
    next
  }
  FNR == 1 { file = FILENAME; mine = layer_of(file); split(file, top, "/")
             is_program = index(programs, " " file " ") > 0 }
  /^[ \t]*#[ \t]*include[ \t]*"/ {
    inc = $0; sub(/^[^"]*"/, "", inc); sub(/".*$/, "", inc)
    split(inc, itop, "/")
    if (itop[1] == top[1]) next          # inside one folder
    theirs = layer_of(inc)
    if (theirs == "" || inc !~ /\//) {
      printf "%s:%d: include \"%s\" is in no folder of the layer table\n", file, FNR, inc
      bad = 1; next
    }
    if (allowed[mine, "L" theirs]) next
    if (is_program) {
      if (allowed["programs", "L" theirs]) next
      ok = 0; n = split(extra["programs"], ex, " ")
      for (i = 1; i <= n; i++) if (index(inc, ex[i]) == 1) ok = 1
      if (ok) next
    }
    printf "%s:%d: include \"%s\" is in layer %s, which layer %s may not include\n", file, FNR, inc, theirs, mine
    bad = 1
  }
  END { exit bad }' - "${readable[@]}" || status=1
exit $status
