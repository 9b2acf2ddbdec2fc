#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The records' figures with a PostgreSQL 15 server of their own: initdb and pg_ctl (as the user
# postgres when run as root), data and Unix socket in a temporary folder, no TCP port, the
# server stopped at the end. Usage: postgres_figures.sh [BUILD_DIR [BENCHMARK_FLAGS...]]
# (default build/default).
set -euo pipefail
build=${1:-build/default}
shift $(($# > 0 ? 1 : 0))
bin=/usr/lib/postgresql/15/bin
dir=$(mktemp -d /tmp/kestrun-pg-bench-XXXXXX)
chmod 755 "$dir"
as=()
if [ "$(id -u)" = 0 ]; then
    chown postgres: "$dir"
    as=(runuser -u postgres --)
fi
stop() {
    "${as[@]}" "$bin/pg_ctl" -D "$dir/data" -m fast -w stop >/dev/null 2>&1 || true
    rm -rf "$dir"
}
trap stop EXIT
"${as[@]}" "$bin/initdb" -D "$dir/data" -A trust -U postgres -E UTF8 >"$dir/initdb.log"
# Durable commits, as a factory's server has them: the figure includes the server's fsync.
"${as[@]}" "$bin/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w \
    -o "-k $dir -c listen_addresses=''" start >/dev/null
KESTRUN_BENCH_POSTGRES="postgresql:///postgres?host=$dir&user=postgres" \
    "$build/bench/records/bench_records" "$@"
