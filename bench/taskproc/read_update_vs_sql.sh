#!/bin/bash
# read_update_vs_sql.sh [BUILD_DIR]
#
# The read-update benchmark against a client-server SQL database doing the same work: a
# throw-away PostgreSQL cluster in a temporary directory (listening only on a Unix socket
# there, synchronous_commit = on) holding the same 100,000 rows of 100 bytes, and pgbench
# running a custom script of SELECT ... FOR UPDATE and UPDATE by primary key at 1 and 8
# clients; then BUILD_DIR/benchbin/read_update_bench (BUILD_DIR defaults to build-rel beside
# the source tree). Prints both rates and their ratios. PostgreSQL is not installed by
# scripts/setup: without initdb, pg_ctl, psql and pgbench this says what is missing and
# exits 0. Run as root, the cluster runs as the user "nobody". The cluster is removed on
# every path.
set -u

here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../../build-rel}
bench=$build/benchbin/read_update_bench
seconds=${READ_UPDATE_SECONDS:-10}

# Debian keeps initdb and pg_ctl off PATH: look in pg_config's bindir first.
bindir=$(pg_config --bindir 2>/dev/null || true)
tool() {
  if [ -n "$bindir" ] && [ -x "$bindir/$1" ]; then echo "$bindir/$1"; return; fi
  command -v "$1" 2>/dev/null || true
}
missing=""
for t in initdb pg_ctl psql pgbench; do
  [ -n "$(tool "$t")" ] || missing="$missing $t"
done
if [ -n "$missing" ]; then
  echo "PostgreSQL tools missing:$missing (install PostgreSQL to compare); nothing measured"
  exit 0
fi
if [ ! -x "$bench" ]; then
  echo "no $bench: build the benchmarks first (cmake --build $build --target read_update_bench)" >&2
  exit 2
fi
INITDB=$(tool initdb) PG_CTL=$(tool pg_ctl) PSQL=$(tool psql) PGBENCH=$(tool pgbench)

work=$(mktemp -d /tmp/read_update_vs_sql.XXXXXX) || exit 2
as=()
if [ "$(id -u)" = 0 ]; then
  chown nobody "$work" || exit 2
  as=(runuser -u nobody --)
fi
cleanup() {
  if [ -f "$work/data/postmaster.pid" ]; then
    "${as[@]}" "$PG_CTL" -D "$work/data" -m immediate -w stop >/dev/null 2>&1
  fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

"${as[@]}" "$INITDB" -D "$work/data" -A trust -U bench --no-sync >"$work/initdb.log" 2>&1 || {
  cat "$work/initdb.log" >&2; exit 2; }
"${as[@]}" "$PG_CTL" -D "$work/data" -l "$work/server.log" -w \
  -o "-c listen_addresses='' -k $work -c synchronous_commit=on -c fsync=on" start >/dev/null || {
  cat "$work/server.log" >&2; exit 2; }

sql=("$PSQL" -X -q -h "$work" -U bench -d postgres -v ON_ERROR_STOP=1)
"${sql[@]}" <<'EOF' || exit 2
CREATE TABLE records(k char(16) PRIMARY KEY, data char(84) NOT NULL);
INSERT INTO records SELECT 'KEY' || lpad(i::text, 13, '0'), repeat('a', 84)
  FROM generate_series(0, 99999) AS i;
VACUUM ANALYZE records;
EOF
cat >"$work/read_update.sql" <<'EOF'
\set i random(0, 99999)
BEGIN;
SELECT data FROM records WHERE k = 'KEY' || lpad(:i::text, 13, '0') FOR UPDATE;
UPDATE records SET data = repeat('b', 84) WHERE k = 'KEY' || lpad(:i::text, 13, '0');
END;
EOF
chmod 644 "$work/read_update.sql"

pg_rate() {
  "$PGBENCH" -n -h "$work" -U bench -f "$work/read_update.sql" -c "$1" -j "$1" -T "$seconds" \
    postgres 2>/dev/null | awk '/^tps = / {print $3; exit}'
}
pg1=$(pg_rate 1)
pg8=$(pg_rate 8)

out=$("$bench" --benchmark_color=false 2>/dev/null | sed 's/\x1b\[[0-9;]*m//g')
qrv_rate() {
  echo "$out" | awk -v n="$1" '$1 ~ "^BM_ReadUpdate/" n "/" {
    v = $NF; m = 1; if (v ~ /k\/s$/) m = 1000; sub(/k?\/s$/, "", v); print v * m; exit }'
}
q1=$(qrv_rate 1)
q8=$(qrv_rate 8)

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }'; }
printf "%-28s %12s %12s\n" "transactions per second" "1" "8"
printf "%-28s %12.0f %12.0f\n" "PostgreSQL (pgbench)" "${pg1:-0}" "${pg8:-0}"
printf "%-28s %12.0f %12.0f\n" "read_update_bench" "${q1:-0}" "${q8:-0}"
printf "%-28s %12s %12s\n" "ratio read_update / SQL" "$(ratio "${q1:-0}" "${pg1:-0}")" \
  "$(ratio "${q8:-0}" "${pg8:-0}")"
printf "%-28s %12s %12s\n" "ratio 8 / 1" "$(ratio "${pg8:-0}" "${pg1:-0}") (SQL)" \
  "$(ratio "${q8:-0}" "${q1:-0}")"
