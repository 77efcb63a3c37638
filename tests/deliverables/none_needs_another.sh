#!/usr/bin/env bash
# Usage: none_needs_another.sh LIBDIR BINDIR
# Fails when the dynamic section of any deliverable names another deliverable.
set -u
lib=$1 bin=$2
shopt -s nullglob
names=()
for f in "$lib"/*.so; do names+=("$(basename "$f")"); done
deliverables=("$lib"/*.so "$bin"/*)
if [ ${#deliverables[@]} -eq 0 ]; then
  echo "no deliverables built in $lib or $bin" >&2
  exit 1
fi
bad=0
for f in "${deliverables[@]}"; do
  [ -f "$f" ] || continue
  needed=$(readelf -d "$f" 2>/dev/null | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
  for n in $needed; do
    for d in "${names[@]}"; do
      if [ "$n" = "$d" ]; then
        echo "$(basename "$f") needs the deliverable $n" >&2
        bad=1
      fi
    done
  done
done
[ $bad -eq 0 ] && echo "${#deliverables[@]} deliverables checked, none needs another"
exit $bad
