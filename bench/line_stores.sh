#!/usr/bin/env bash
# line_stores.sh [BUILD] [BANDS] — several stations writing into one PostgreSQL database at once:
# starts a server of its own (Debian's postgresql, in a scratch folder, Unix socket only; as
# root it runs as "nobody"), runs 1, 2 and 4 stations at once, each a line of BANDS simulated
# bands (default 8) at --time-scale 0.05, and prints per run the wall time, the bands written and
# the records the database holds (each band once); then bench_store with the database: the cost
# per band of each store and `report` over 10 000 records.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}; bands=${2:-8}
cli=$PWD/$build/solmara-cli; bench=$PWD/$build/bench/bench_store
pkg=$PWD/$build/resources/prebuilt_firmwares/solmara_v2.4.0_binary100.zip
pgbin=/usr/lib/postgresql/15/bin
dir=$(mktemp -d /tmp/slm-line-stores-XXXXXX)
as_owner=()
if [ "$(id -u)" -eq 0 ]; then chown nobody "$dir"; as_owner=(setpriv --reuid=nobody --regid=nogroup --clear-groups); fi
chmod 0700 "$dir"
stop() { (cd "$dir" && "${as_owner[@]}" "$pgbin/pg_ctl" -D "$dir/data" -m fast -w stop >/dev/null 2>&1) || true; rm -rf "$dir"; }
trap stop EXIT
(cd "$dir" && "${as_owner[@]}" "$pgbin/initdb" -D "$dir/data" -U slm --auth=trust -E UTF8 --locale=C --no-sync >/dev/null)
(cd "$dir" && "${as_owner[@]}" "$pgbin/pg_ctl" -D "$dir/data" -w -l "$dir/server.log" \
    -o "-k $dir -c listen_addresses=''" start >/dev/null)
psql() { "$pgbin/psql" -h "$dir" -U slm -At "$@"; }
work=$(mktemp -d)
for stations in 1 2 4; do
    db=line$stations
    psql -d postgres -c "CREATE DATABASE $db" >/dev/null
    url="postgresql://slm@/$db?host=$dir"
    pids=()
    start=$(date +%s.%N)
    for s in $(seq 1 "$stations"); do
        world=$work/world$s.json
        python3 - "$s" "$bands" > "$world" <<'PY'
import json, sys
s, n = int(sys.argv[1]), int(sys.argv[2])
print(json.dumps({"bands": [{"name": "Q7K-%02d-M%03d" % (s, i), "address": "C4:7A:%02X:%02X:00:10" % (s, i)} for i in range(n)]}))
PY
        "$cli" --simulate --sim-config "$world" --time-scale 0.05 --json flash "$pkg" --all \
            --parallel 4 --report "$url" > "$work/station$s.jsonl" 2>&1 &
        pids+=($!)
    done
    for p in "${pids[@]}"; do wait "$p" || echo "a station failed (see $work)"; done
    end=$(date +%s.%N)
    written=$(cat "$work"/station*.jsonl | grep -c '"event":"result".*"ok":true' || true)
    records=$(psql -d "$db" -c "SELECT count(*), count(DISTINCT address), count(DISTINCT run_id) FROM bands")
    printf '%d station(s) x %d bands: %.2f s wall, %d written; database: records|bands|runs %s\n' \
        "$stations" "$bands" "$(echo "$end - $start" | bc)" "$written" "$records"
    rm -f "$work"/station*.jsonl
done
psql -d postgres -c "CREATE DATABASE bench" >/dev/null
(cd "$work" && "$bench" "$work" "postgresql://slm@/bench?host=$dir")
rm -rf "$work"
