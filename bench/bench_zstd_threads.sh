#!/bin/sh
# The zstd and lz4 layers and the threaded stages, side by side with the
# tools in one run, each pair printed as a ratio of mean times (ours / the
# tool), of output sizes, and with the peak RSS of one run of each:
#   - .tar.zst and .tar.lz4 listed (-t) and extracted to /dev/null (-xO)
#     vs zstd -dc / lz4 -dc (aim: at most 1.10);
#   - create with --zstd --threads 0 vs tar -I 'zstd -T0';
#   - -J --threads 0 vs xz -T0 and vs single-threaded xz (aim: a speed-up
#     over xz -T1 of at least 0.7 x cores, up to 8; size no larger than xz -T0's);
#   - -z --threads 0 vs pigz and vs gzip (aim: at least pigz's speed, size
#     within 1 % of pigz's).
# The compressing runs re-write the members of one archive (@a.tar), as
# bench_compress.sh does, so that every tool gets the same bytes; the create
# run against GNU tar reads the tree from disk on both sides.
#
# Usage: bench/bench_zstd_threads.sh [path/to/ravtape]
# Environment: SIZE_MIB (uncompressed size, default 256), RUNS (hyperfine
# runs, default 3), BENCH_DIR (scratch directory, default under /tmp).
# Build ravtape as Release for numbers that mean something:
#   cmake -S . -B build-rel -G Ninja -DCMAKE_BUILD_TYPE=Release && cmake --build build-rel
set -eu

RAVTAPE=${1:-build-rel/tar/ravtape}
SIZE_MIB=${SIZE_MIB:-256}
RUNS=${RUNS:-3}
. "$(dirname "$0")/common.sh"
bench_needs bench_zstd_threads hyperfine python3 tar gzip pigz xz zstd lz4 /usr/bin/time
HERE=$(cd "$(dirname "$0")" && pwd)

bench_work_dir

CORES=$(nproc)
python3 "$HERE/bench_tree.py" tree "$SIZE_MIB"
tar cf a.tar --format=ustar tree
echo "archive: $(du -h a.tar | cut -f1), $CORES cores"
zstd -q -3 -c a.tar > a.tar.zst
lz4 -q -1 -c a.tar > a.tar.lz4

ratio() {
    python3 -c 'import json,sys; r=json.load(open(sys.argv[1]))["results"]; print("%.3f" % (r[0]["mean"] / r[int(sys.argv[2])]["mean"]))' "$1" "${2:-1}"
}
size_ratio() {
    python3 -c 'import os,sys; print("%.3f" % (os.path.getsize(sys.argv[1]) / os.path.getsize(sys.argv[2])))' "$1" "$2"
}
# Peak resident set of one run of a shell command, in MiB.
peak() {
    /usr/bin/time -f %M sh -c "$1" 2>&1 >/dev/null | tail -1 | awk '{ printf "%.0f MiB", $1 / 1024 }'
}

summary=""
note() {
    summary="$summary
$1"
}

# ---- Decoding -------------------------------------------------------------
for pair in "zst:zstd" "lz4:lz4"; do
    suffix=${pair%%:*}
    tool=${pair#*:}
    echo
    echo "== a.tar.$suffix: ravtape -t and -xO vs $tool -dc =="
    hyperfine --warmup 1 --runs "$RUNS" --export-json "$suffix.json" \
        "$RAVTAPE -tf a.tar.$suffix > /dev/null" \
        "$RAVTAPE -xOf a.tar.$suffix > /dev/null" \
        "$tool -q -dc a.tar.$suffix > /dev/null"
    note "$suffix list:    time ratio $(ratio "$suffix.json" 2) (ravtape -t / $tool -dc), peak $(peak "$RAVTAPE -tf a.tar.$suffix") vs $(peak "$tool -q -dc a.tar.$suffix")"
    python3 -c 'import json,sys; r=json.load(open(sys.argv[1]))["results"]; print("%.3f" % (r[1]["mean"] / r[2]["mean"]))' "$suffix.json" > x.ratio
    note "$suffix extract: time ratio $(cat x.ratio) (ravtape -xO / $tool -dc)"
done

# ---- Creating with zstd on every core ---------------------------------------
echo
echo "== tree: ravtape --zstd --threads 0 vs tar -I 'zstd -T0' =="
hyperfine --warmup 1 --runs "$RUNS" --export-json zcreate.json \
    "$RAVTAPE -c --zstd --threads 0 -f r.tar.zst tree" \
    "tar -I 'zstd -T0' -cf t.tar.zst tree"
note "zstd create: time ratio $(ratio zcreate.json), size ratio $(size_ratio r.tar.zst t.tar.zst) (ravtape/tar -I 'zstd -T0'), peak $(peak "$RAVTAPE -c --zstd --threads 0 -f r.tar.zst tree") vs $(peak "tar -I 'zstd -T0' -cf t.tar.zst tree")"

# ---- xz on every core --------------------------------------------------------
echo
echo "== a.tar: ravtape -J --threads 0 vs xz -T0 and xz -T1 =="
hyperfine --warmup 0 --runs "$RUNS" --export-json xz.json \
    "$RAVTAPE -cJ --threads 0 -f r.tar.xz @a.tar" \
    "xz -6 -T0 -c a.tar > t0.tar.xz" \
    "xz -6 -T1 -c a.tar > t1.tar.xz"
speedup=$(python3 -c 'import json,sys; r=json.load(open(sys.argv[1]))["results"]; print("%.2f" % (r[2]["mean"] / r[0]["mean"]))' xz.json)
aim=$(python3 -c 'import sys; print("%.1f" % (0.7 * min(int(sys.argv[1]), 8)))' "$CORES")
note "xz: time ratio $(ratio xz.json 1) vs xz -T0, speed-up $speedup over xz -T1 (aim $aim), size ratio $(size_ratio r.tar.xz t0.tar.xz) vs xz -T0, peak $(peak "$RAVTAPE -cJ --threads 0 -f r.tar.xz @a.tar") vs $(peak "xz -6 -T0 -c a.tar") (xz -T0)"

# ---- gzip on every core -------------------------------------------------------
echo
echo "== a.tar: ravtape -z --threads 0 vs pigz -6 and gzip -6 =="
hyperfine --warmup 1 --runs "$RUNS" --export-json gz.json \
    "$RAVTAPE -cz --threads 0 -f r.tar.gz @a.tar" \
    "pigz -6 -c a.tar > p.tar.gz" \
    "gzip -6 -c a.tar > g.tar.gz"
# gzip itself must read the threaded output back to the same members.
gzip -dc r.tar.gz | tar tf - > r.list && tar tf a.tar > a.list && cmp -s r.list a.list ||
    { echo "bench_zstd_threads: gzip -dc does not give the members back" >&2; exit 1; }
note "gzip: time ratio $(ratio gz.json 1) vs pigz, $(ratio gz.json 2) vs gzip; size ratio $(size_ratio r.tar.gz p.tar.gz) vs pigz, peak $(peak "$RAVTAPE -cz --threads 0 -f r.tar.gz @a.tar") vs $(peak "pigz -6 -c a.tar") (pigz)"

echo
echo "== summary (time ratios: below 1.00 is faster than the tool) =="
echo "$summary" | sed '/^$/d'
