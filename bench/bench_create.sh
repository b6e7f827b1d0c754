#!/bin/sh
# Creating an archive of one large tree with ravtape and with GNU tar, side by
# side, plain and through gzip; prints the time ratios and the peak memory of
# each, and checks that ravtape's memory stays flat as the tree grows.
#
# Usage: bench/bench_create.sh [path/to/ravtape]
# Environment: FILES (files in the large tree, default 40000), RUNS (hyperfine
# runs, default 5), BENCH_DIR (scratch directory, default under /tmp).
# Build ravtape as Release for numbers that mean something:
#   cmake -S . -B build-rel -G Ninja -DCMAKE_BUILD_TYPE=Release && cmake --build build-rel
set -eu

RAVTAPE=${1:-build-rel/tar/ravtape}
FILES=${FILES:-40000}
RUNS=${RUNS:-5}
. "$(dirname "$0")/common.sh"
bench_needs bench_create hyperfine python3 tar /usr/bin/time

bench_work_dir

# A tree like a source checkout: many small files, a few large ones, links,
# empty directories and names with spaces and UTF-8.
make_tree() {
    python3 - "$1" "$2" <<'EOF'
import os, random, sys
root, count = sys.argv[1], int(sys.argv[2])
rng = random.Random(7)
os.mkdir(root)
words = [b'alpha ', b'beta ', b'gamma ', b'delta\n', b'{ x = y; }\n', b'#include <z>\n']
made = 0
d = 0
while made < count:
    # Mostly ASCII names, as in a source tree, with some UTF-8 ones.
    sub = os.path.join(root, 'module %d' % (d // 20), 'dir-%d%s' % (d, '-ü' if d % 25 == 0 else ''))
    os.makedirs(sub)
    for i in range(50):
        if made >= count:
            break
        size = int(rng.expovariate(1 / 6000))
        with open(os.path.join(sub, 'file_%d.c' % i), 'wb') as f:
            chunk = b''.join(rng.choice(words) for _ in range(64))
            f.write((chunk * (size // len(chunk) + 1))[:size])
        made += 1
    os.symlink('file_0.c', os.path.join(sub, 'link'))
    os.mkdir(os.path.join(sub, 'empty'))
    d += 1
for i in range(4):
    with open(os.path.join(root, 'large-%d.bin' % i), 'wb') as f:
        f.write(os.urandom(1 << 20) * 16)
EOF
}

echo "Building a tree of $FILES files in $WORK ..."
make_tree tree "$FILES"
du -sh tree | sed 's/^/tree size: /'
# Warm the cache so both programs read from memory.
tar -cf - tree >/dev/null

ratio() {
    # mean of the first command over the mean of the second, from hyperfine's JSON
    python3 -c 'import json,sys; r=json.load(open(sys.argv[1]))["results"]; print("%.2f" % (r[0]["mean"] / r[1]["mean"]))' "$1"
}

peak_kib() {
    /usr/bin/time -f %M "$@" 2>&1 >/dev/null | tail -1
}

echo
echo "== plain: ravtape -cf vs tar -cf =="
hyperfine -N --warmup 1 --runs "$RUNS" --prepare "rm -f out-r.tar out-g.tar" --export-json plain.json \
    "$RAVTAPE -cf out-r.tar tree" "tar -cf out-g.tar tree"
echo
echo "== gzip: ravtape -czf vs tar -czf =="
hyperfine -N --warmup 1 --runs "$RUNS" --prepare "rm -f out-r.tgz out-g.tgz" --export-json gzip.json \
    "$RAVTAPE -czf out-r.tgz tree" "tar -czf out-g.tgz tree"

echo
echo "== peak memory (KiB) =="
small=$((FILES / 4))
make_tree small "$small"
r_small=$(peak_kib "$RAVTAPE" -cf m1.tar small)
r_large=$(peak_kib "$RAVTAPE" -cf m2.tar tree)
g_large=$(peak_kib tar -cf m3.tar tree)
echo "ravtape, $small files: $r_small"
echo "ravtape, $FILES files: $r_large"
echo "GNU tar, $FILES files: $g_large"

echo
echo "== summary =="
echo "time ratio ravtape/GNU tar, plain: $(ratio plain.json) (target <= 0.80)"
echo "time ratio ravtape/GNU tar, gzip:  $(ratio gzip.json) (target < 1.00)"
echo "peak RSS growth for 4x the files: $r_small -> $r_large KiB"
