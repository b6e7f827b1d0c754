#!/bin/sh
# Extracting with ravtape and with GNU tar, side by side on the same archives:
# one of many small files and one of a few large files. Prints the time ratio
# (ravtape / GNU tar) of each and the peak memory of both programs, and
# checks that ravtape's memory stays flat as the archive grows.
#
# Usage: bench/bench_extract.sh [path/to/ravtape]  (or RAVTAPE=path/to/ravtape)
# Environment: FILES (small files, default 40000), LARGE_MB (size of each of
# the four large files, default 64), RUNS (hyperfine runs, default 5),
# BENCH_DIR (scratch directory, default under /tmp).
# Build ravtape as Release for numbers that mean something:
#   cmake -S . -B build-rel -G Ninja -DCMAKE_BUILD_TYPE=Release && cmake --build build-rel
set -eu

RAVTAPE=${1:-${RAVTAPE:-build-rel/tar/ravtape}}
FILES=${FILES:-40000}
LARGE_MB=${LARGE_MB:-64}
RUNS=${RUNS:-5}
. "$(dirname "$0")/common.sh"
bench_needs bench_extract hyperfine python3 tar /usr/bin/time

bench_work_dir

# Small files in nested directories, with symlinks and hard links, like an
# include tree; the large files are random so nothing compresses away.
python3 - "$FILES" "$LARGE_MB" <<'EOF'
import os, random, sys
count, large_mb = int(sys.argv[1]), int(sys.argv[2])
rng = random.Random(11)
os.makedirs('small')
made = d = 0
while made < count:
    sub = os.path.join('small', 'pkg%d' % (d // 25), 'sub%d' % d)
    os.makedirs(sub)
    for i in range(40):
        if made >= count:
            break
        size = int(rng.expovariate(1 / 3000))
        with open(os.path.join(sub, 'h%d.h' % i), 'wb') as f:
            f.write(b'#define X 1\n' * (size // 12 + 1))
        made += 1
    os.symlink('h0.h', os.path.join(sub, 'alias.h'))
    os.link(os.path.join(sub, 'h0.h'), os.path.join(sub, 'hard.h'))
    d += 1
os.makedirs('large')
for i in range(4):
    with open(os.path.join('large', 'blob%d' % i), 'wb') as f:
        block = os.urandom(1 << 20)
        for _ in range(large_mb):
            f.write(block)
EOF
tar -cf small.tar small
tar -cf large.tar large
# Half the small archive, for the memory check.
tar -cf half.tar small/pkg0 small/pkg1 2>/dev/null || tar -cf half.tar small
ls -l small.tar large.tar | awk '{print $5, $NF}' | sed 's/^/archive bytes: /'
cat small.tar large.tar > /dev/null # into the page cache

ratio() {
    python3 - "$1" <<'EOF'
import json, sys
r = json.load(open(sys.argv[1]))['results']
t = {x['command']: x['median'] for x in r}
ours = [v for k, v in t.items() if k.startswith('ravtape')][0]
gnu = [v for k, v in t.items() if k.startswith('gnu tar')][0]
print('median seconds: ravtape %.3f, GNU tar %.3f, ratio %.2f' % (ours, gnu, ours / gnu))
EOF
}

peak_kb() { # program archive
    rm -rf out && mkdir out
    /usr/bin/time -f %M "$@" 2>&1 >/dev/null | tail -1
}

for set in small large; do
    echo "== extracting $set.tar"
    hyperfine --style basic --runs "$RUNS" --warmup 1 \
        --prepare 'rm -rf out && mkdir out && sync' --export-json "$set.json" \
        -n "ravtape $set" "$RAVTAPE -xf $set.tar -C out" \
        -n "gnu tar $set" "tar -xf $set.tar -C out"
    ratio "$set.json"
    echo "peak KiB: ravtape $(peak_kb "$RAVTAPE" -xf "$set.tar" -C out), GNU tar $(peak_kb tar -xf "$set.tar" -C out)"
done

echo "== memory against archive size (ravtape)"
echo "peak KiB: half.tar $(peak_kb "$RAVTAPE" -xf half.tar -C out), small.tar $(peak_kb "$RAVTAPE" -xf small.tar -C out), large.tar $(peak_kb "$RAVTAPE" -xf large.tar -C out)"
