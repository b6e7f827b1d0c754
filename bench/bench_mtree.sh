#!/bin/sh
# mtree files, ravtape side by side with the peer mtree tool on one
# tree: writing an mtree file with SHA-256 digests (ravtape --format mtree
# against mtree -c), and reading one back into an archive (ravtape @spec, whose
# cost is the parse plus reading every described file, against GNU tar
# archiving the same tree). Prints the time ratios and the peak memory of
# each, and checks that the written mtree file verifies with the peer.
#
# Usage: bench/bench_mtree.sh [path/to/ravtape]
# Environment: SIZE_MB (tree data, default 512), SMALL (extra small files,
# default 20000), RUNS (hyperfine runs, default 5), BENCH_DIR (scratch).
# Build ravtape as Release for numbers that mean something:
#   cmake -S . -B build-rel -G Ninja -DCMAKE_BUILD_TYPE=Release && cmake --build build-rel
set -eu

RAVTAPE=${1:-build-rel/tar/ravtape}
SIZE_MB=${SIZE_MB:-512}
SMALL=${SMALL:-20000}
RUNS=${RUNS:-5}
. "$(dirname "$0")/common.sh"
bench_needs bench_mtree hyperfine python3 mtree tar /usr/bin/time
HERE=$(cd "$(dirname "$0")" && pwd)

bench_work_dir

echo "Building a tree of $SIZE_MB MiB and $SMALL small files in $WORK ..."
python3 "$HERE/bench_tree.py" tree "$SIZE_MB"
python3 - tree "$SMALL" <<'EOF'
import os, sys
root, count = sys.argv[1], int(sys.argv[2])
for i in range(count):
    d = os.path.join(root, 'small', 'd%d' % (i // 100))
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, 'f%d.txt' % i), 'w') as f:
        f.write('small file %d\n' % i)
EOF
du -sh tree | sed 's/^/tree size: /'
tar -cf - tree >/dev/null # warm the cache

ratio() {
    python3 -c 'import json,sys; r=json.load(open(sys.argv[1]))["results"]; print("%.2f" % (r[0]["mean"] / r[1]["mean"]))' "$1"
}
peak_kib() {
    /usr/bin/time -f %M "$@" 2>&1 >/dev/null | tail -1
}

# The two mtree files must describe the tree; ours must verify.
(cd tree && "$RAVTAPE" -cf ../ours.mtree --format mtree --options mtree:sha256 .)
mtree -f ours.mtree -p tree >/dev/null || { echo "bench_mtree: our mtree file does not verify" >&2; exit 1; }
mtree -c -K sha256digest -p tree > peer.mtree

echo
echo "== writing: ravtape --format mtree vs mtree -c (SHA-256) =="
hyperfine --warmup 1 --runs "$RUNS" --export-json write.json \
    "cd tree && $RAVTAPE -cf ../w.mtree --format mtree --options mtree:sha256 ." \
    "mtree -c -K sha256digest -p tree > w2.mtree"

echo
echo "== reading: ravtape -cf out.tar @peer.mtree vs tar -cf out.tar . =="
hyperfine --warmup 1 --runs "$RUNS" --export-json read.json \
    "cd tree && $RAVTAPE -cf ../r.tar @../peer.mtree" \
    "cd tree && tar -cf ../g.tar ."

echo
echo "== peak memory (KiB) =="
w_r=$(peak_kib sh -c "cd tree && $RAVTAPE -cf ../w.mtree --format mtree --options mtree:sha256 .")
w_p=$(peak_kib sh -c "mtree -c -K sha256digest -p tree > w2.mtree")
r_r=$(peak_kib sh -c "cd tree && $RAVTAPE -cf ../r.tar @../peer.mtree")
r_g=$(peak_kib sh -c "cd tree && tar -cf ../g.tar .")
echo "writing: ravtape $w_r, mtree $w_p"
echo "reading: ravtape @spec $r_r, GNU tar $r_g (the mtree file is held whole while read)"

echo
echo "== summary =="
echo "time ratio ravtape/mtree -c, writing:   $(ratio write.json)"
echo "time ratio ravtape @spec/tar -c, reading: $(ratio read.json)"
