#!/bin/sh
# Compressing one large archive with each stage of the library (ravtape
# re-writing the archive's members, @a.tar, through -z, -j, -J and -Z), side
# by side with gzip -6, bzip2 -9, xz -6 and compress on the same archive;
# prints the ratio of the mean times and of the output sizes of each pair
# (ravtape / tool). The stages' default levels are those of the tools'
# options here.
#
# Usage: bench/bench_compress.sh [path/to/ravtape]
# Environment: SIZE_MIB (uncompressed archive size, default 256), RUNS
# (hyperfine runs, default 3), BENCH_DIR (scratch directory, default under
# /tmp). Build ravtape as Release for numbers that mean something:
#   cmake -S . -B build-rel -G Ninja -DCMAKE_BUILD_TYPE=Release && cmake --build build-rel
set -eu

RAVTAPE=${1:-build-rel/tar/ravtape}
SIZE_MIB=${SIZE_MIB:-256}
RUNS=${RUNS:-3}
. "$(dirname "$0")/common.sh"
bench_needs bench_compress hyperfine python3 tar gzip bzip2 xz compress
HERE=$(cd "$(dirname "$0")" && pwd)

bench_work_dir

python3 "$HERE/bench_tree.py" tree "$SIZE_MIB"
# ustar, so that the archive ravtape writes from it holds the same bytes.
tar cf a.tar --format=ustar tree
echo "archive: $(du -h a.tar | cut -f1)"

ratio() {
    python3 -c 'import json,sys; r=json.load(open(sys.argv[1]))["results"]; print("%.3f" % (r[0]["mean"] / r[1]["mean"]))' "$1"
}
size_ratio() {
    python3 -c 'import os,sys; print("%.3f" % (os.path.getsize(sys.argv[1]) / os.path.getsize(sys.argv[2])))' "$1" "$2"
}

summary=""
# One thread each: the stages compress on one.
for pair in "z:gz:gzip -6" "j:bz2:bzip2 -9" "J:xz:xz -6 -T1" "Z:Z:compress"; do
    flag=${pair%%:*}
    rest=${pair#*:}
    suffix=${rest%%:*}
    tool=${rest#*:}
    echo
    echo "== a.tar: ravtape -c$flag vs $tool =="
    hyperfine --warmup 1 --runs "$RUNS" --export-json "$suffix.json" \
        "$RAVTAPE -c${flag}f r.tar.$suffix @a.tar" \
        "$tool -c a.tar > t.tar.$suffix"
    # Both outputs must decode to an archive of the same members.
    tar tf r.tar.$suffix > r.list && tar tf t.tar.$suffix > t.list && cmp -s r.list t.list ||
        { echo "bench_compress: outputs differ in content" >&2; exit 1; }
    summary="$summary
$suffix: time ratio $(ratio "$suffix.json"), size ratio $(size_ratio r.tar.$suffix t.tar.$suffix) (ravtape/${tool%% *})"
done

echo
echo "== summary (1.00 = as fast / as small as the tool) =="
echo "$summary" | sed '/^$/d'
