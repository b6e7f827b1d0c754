#!/bin/sh
# Decoding a large .tar.gz, .tar.bz2, .tar.xz and .tar.Z through the library
# (ravtape extracting every member to standard output, which goes to
# /dev/null), side by side with gzip -dc, bzip2 -dc, xz -dc and compress -dc
# on the same files; prints the time ratio of each pair (ravtape / tool;
# below 1.10 is the aim).
#
# Usage: bench/bench_decompress.sh [path/to/ravtape]
# Environment: SIZE_MIB (uncompressed archive size, default 256), RUNS
# (hyperfine runs, default 5), BENCH_DIR (scratch directory, default under
# /tmp). Build ravtape as Release for numbers that mean something:
#   cmake -S . -B build-rel -G Ninja -DCMAKE_BUILD_TYPE=Release && cmake --build build-rel
set -eu

RAVTAPE=${1:-build-rel/tar/ravtape}
SIZE_MIB=${SIZE_MIB:-256}
RUNS=${RUNS:-5}
. "$(dirname "$0")/common.sh"
bench_needs bench_decompress hyperfine python3 tar gzip bzip2 xz compress
HERE=$(cd "$(dirname "$0")" && pwd)

bench_work_dir

python3 "$HERE/bench_tree.py" tree "$SIZE_MIB"
tar cf a.tar tree
echo "archive: $(du -h a.tar | cut -f1)"
# One thread each, as the library decodes on one: a multi-block .xz would
# let xz decode in parallel and compare something else.
gzip -6 -c a.tar > a.tar.gz
bzip2 -9 -c a.tar > a.tar.bz2
xz -6 -T1 -c a.tar > a.tar.xz
compress -c a.tar > a.tar.Z
ls -l a.tar.gz a.tar.bz2 a.tar.xz a.tar.Z | awk '{ print $9 ": " $5 " bytes" }'

ratio() {
    python3 -c 'import json,sys; r=json.load(open(sys.argv[1]))["results"]; print("%.3f" % (r[0]["mean"] / r[1]["mean"]))' "$1"
}

summary=""
for pair in "gz:gzip -dc" "bz2:bzip2 -dc" "xz:xz -dc -T1" "Z:compress -dc"; do
    suffix=${pair%%:*}
    tool=${pair#*:}
    echo
    echo "== a.tar.$suffix: ravtape -xO vs $tool =="
    hyperfine --warmup 1 --runs "$RUNS" --export-json "$suffix.json" \
        "$RAVTAPE -xOf a.tar.$suffix > /dev/null" \
        "$tool a.tar.$suffix > /dev/null"
    summary="$summary
$suffix: time ratio ravtape/${tool%% *} $(ratio "$suffix.json")"
done

echo
echo "== summary (ratio of mean times; 1.00 = as fast as the tool) =="
echo "$summary" | sed '/^$/d'
