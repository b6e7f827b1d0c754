#!/bin/sh
# The work where GNU tar used to be ahead, side by side with it in one run:
#   create 1 GiB of large files to a pipe          (aim <= 0.90)
#   list 20k members of a 1 GiB archive              (aim <= 1.00)
#   extract 20k small files from a .tar.gz           (aim <= 0.85)
#   extract 20k small files, create them again       (aim <= 0.80)
#   list a 1 GiB .tar.gz                             (aim <= 0.20)
# and, for reference, the same through a pipe and to a file. Each pair is
# run in ROUNDS rounds of RUNS runs of each program (hyperfine, the two
# programs alternating from round to round); the ratio printed is the median
# of the per-round ratios of median times (ravtape / GNU tar). The peak RSS
# of one run of each is printed beside it (aim: ravtape <= 16 MiB).
#
# Usage: bench/bench_tar_goals.sh [path/to/ravtape]   (or RAVTAPE=...)
# Environment: ROUNDS (default 5), RUNS (default 3), CASES (names of the
# cases to run, default all: create_pipe create_file list_small
# extract_tgz extract_small create_small list_tgz), BENCH_DIR (scratch
# directory; default a fresh one under /dev/shm so output goes to tmpfs),
# BENCH_KEEP=1 keeps (and reuses) the data in BENCH_DIR.
# Build ravtape as Release for numbers that mean something:
#   cmake -S . -B build-rel -G Ninja -DCMAKE_BUILD_TYPE=Release && cmake --build build-rel
set -eu

RAVTAPE=${1:-${RAVTAPE:-build-rel/tar/ravtape}}
ROUNDS=${ROUNDS:-5}
RUNS=${RUNS:-3}
CASES=${CASES:-create_pipe create_file list_small extract_tgz extract_small create_small list_tgz}
. "$(dirname "$0")/common.sh"
bench_needs bench_tar_goals hyperfine python3 tar gzip /usr/bin/time
HERE=$(cd "$(dirname "$0")" && pwd)

if [ -n "${BENCH_DIR:-}" ]; then
    WORK=$BENCH_DIR
    mkdir -p "$WORK"
else
    WORK=$(mktemp -d /dev/shm/ravlo-bench.XXXXXX)
fi
[ "${BENCH_KEEP:-0}" = 1 ] || trap 'rm -rf "$WORK"' EXIT INT TERM
cd "$WORK"

# ---- Data (made once; BENCH_KEEP reuses it) --------------------------------

# 20,000 small files of source-like text in nested directories (about
# 80 MiB), with a symbolic link per directory.
if [ ! -d small ]; then
    python3 - small 20000 4096 <<'EOF'
import os, random, sys
root, count, mean = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
rng = random.Random(5)
words = [bytes(rng.choice(b'abcdefghijklmnopqrstuvwxyz_') for _ in range(rng.randint(1, 9))) + b' '
         for _ in range(3000)] + [b';\n', b'{\n', b'}\n', b'(', b') ']
made = d = 0
while made < count:
    sub = os.path.join(root, 'lib%d' % (d // 20), 'src%d' % d)
    os.makedirs(sub)
    for i in range(50):
        if made >= count:
            break
        size = int(rng.expovariate(1 / mean))
        # Text that compresses about as well as source code (4x or so).
        body = b''.join(rng.choice(words) for _ in range(size // 3 + 1))[:size]
        with open(os.path.join(sub, 'f%d.c' % i), 'wb') as f:
            f.write(body)
        made += 1
    os.symlink('f0.c', os.path.join(sub, 'link'))
    d += 1
EOF
fi
# 20,000 members of about 50 KiB each (1 GiB): listing them is all
# headers and skips.
if [ ! -f members.tar ]; then
    python3 - members 20000 53000 <<'EOF'
import os, random, sys
root, count, mean = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
rng = random.Random(9)
block = os.urandom(1 << 20)
for d in range(count // 100):
    sub = os.path.join(root, 'd%d' % d)
    os.makedirs(sub)
    for i in range(100):
        size = min(int(rng.expovariate(1 / mean)), len(block))
        at = rng.randrange(len(block) - size + 1)
        with open(os.path.join(sub, 'm%d' % i), 'wb') as f:
            f.write(block[at:at + size])
EOF
    tar -cf members.tar members
    rm -rf members
fi
# 1 GiB of large files (random, so nothing compresses or dedups away).
if [ ! -d large ]; then
    mkdir large
    python3 - <<'EOF'
import os
block = os.urandom(1 << 20)
for i in range(4):
    with open('large/blob%d' % i, 'wb') as f:
        for _ in range(256):
            f.write(block)
EOF
fi
[ -f small.tar ] || tar -cf small.tar small
[ -f small.tar.gz ] || gzip -6 -c small.tar > small.tar.gz
if [ ! -f big.tar.gz ]; then
    python3 "$HERE/bench_tree.py" bigtree 1024
    tar -cf - bigtree | gzip -6 > big.tar.gz
    rm -rf bigtree
fi
# Into the page cache.
cat small.tar small.tar.gz members.tar big.tar.gz large/* > /dev/null
tar -cf - small > /dev/null

# ---- Measuring ---------------------------------------------------------------

# Peak resident set of one run of a shell command, in KiB.
peak_kib() {
    eval "$2" >/dev/null 2>&1 || true
    /usr/bin/time -f %M sh -c "$1" 2>&1 >/dev/null | tail -1
}

# pair NAME AIM PREPARE RAVTAPE_COMMAND GNU_COMMAND
results=""
pair() {
    name=$1 aim=$2 prepare=$3 ours=$4 gnu=$5
    echo "== $name"
    round=1
    while [ "$round" -le "$ROUNDS" ]; do
        # The order alternates, so neither program always runs on a cache
        # the other just warmed (or cooled).
        if [ $((round % 2)) -eq 1 ]; then
            set -- -n ravtape "$ours" -n "gnu tar" "$gnu"
        else
            set -- -n "gnu tar" "$gnu" -n ravtape "$ours"
        fi
        hyperfine --style none --runs "$RUNS" --warmup 1 --prepare "$prepare" \
            --export-json "$name.$round.json" "$@" >/dev/null 2>hyperfine.err ||
            { cat hyperfine.err >&2; exit 1; }
        round=$((round + 1))
    done
    line=$(python3 - "$name" "$aim" "$ROUNDS" <<'EOF'
import json, statistics, sys
name, aim, rounds = sys.argv[1], float(sys.argv[2]), int(sys.argv[3])
ratios, ours, gnu = [], [], []
for i in range(1, rounds + 1):
    r = {x['command']: x['median'] for x in json.load(open('%s.%d.json' % (name, i)))['results']}
    ours.append(r['ravtape']); gnu.append(r['gnu tar'])
    ratios.append(r['ravtape'] / r['gnu tar'])
print('%-14s %6.3f s %6.3f s   ratio %.2f (aim <= %.2f; rounds %.2f-%.2f)' % (
    name, statistics.median(ours), statistics.median(gnu), statistics.median(ratios), aim,
    min(ratios), max(ratios)))
EOF
)
    rss="peak KiB: ravtape $(peak_kib "$ours" "$prepare"), GNU tar $(peak_kib "$gnu" "$prepare")"
    echo "$line"
    echo "$rss"
    results="$results
$line | $rss"
}

fresh_out='rm -rf out && mkdir out'
for case in $CASES; do
    case $case in
    create_pipe)
        pair create_pipe 0.90 true "$RAVTAPE -cf - large | cat > /dev/null" "tar -cf - large | cat > /dev/null" ;;
    create_file)
        pair create_file 1.00 'rm -f out.tar' "$RAVTAPE -cf out.tar large" "tar -cf out.tar large" ;;
    list_small)
        pair list_small 1.00 true "$RAVTAPE -tf members.tar > /dev/null" "tar -tf members.tar > /dev/null" ;;
    extract_tgz)
        pair extract_tgz 0.85 "$fresh_out" "$RAVTAPE -xzf small.tar.gz -C out" "tar -xzf small.tar.gz -C out" ;;
    extract_small)
        pair extract_small 0.80 "$fresh_out" "$RAVTAPE -xf small.tar -C out" "tar -xf small.tar -C out" ;;
    create_small)
        pair create_small 0.80 'rm -f out.tar' "$RAVTAPE -cf out.tar small" "tar -cf out.tar small" ;;
    list_tgz)
        pair list_tgz 0.20 true "$RAVTAPE -tzf big.tar.gz > /dev/null" "tar -tzf big.tar.gz > /dev/null" ;;
    *) echo "bench_tar_goals: no case $case" >&2; exit 2 ;;
    esac
done

echo
echo "== summary (load average at the end: $(cut -d' ' -f1-3 /proc/loadavg))"
echo "$results" | sed '/^$/d'
