#!/bin/sh
# Listing and extracting a large zip archive (thousands of members, made by
# Info-ZIP zip) with ravtape and with unzip, side by side: ravtape -tf
# against unzip -l, ravtape -xf against unzip -q, from the file (read through
# its central directory) and, for ravtape, through a pipe (read forward).
# Prints the time ratios (ravtape / unzip) and the peak memory of both.
#
# Usage: bench/bench_zip.sh [path/to/ravtape]  (or RAVTAPE=path/to/ravtape)
# Environment: FILES (small files, default 20000), LARGE_MB (size of each of
# the four large files, default 32), RUNS (hyperfine runs, default 5),
# BENCH_DIR (scratch directory, default under /tmp).
# Build ravtape as Release for numbers that mean something:
#   cmake -S . -B build-rel -G Ninja -DCMAKE_BUILD_TYPE=Release && cmake --build build-rel
set -eu

RAVTAPE=${1:-${RAVTAPE:-build-rel/tar/ravtape}}
FILES=${FILES:-20000}
LARGE_MB=${LARGE_MB:-32}
RUNS=${RUNS:-5}
. "$(dirname "$0")/common.sh"
bench_needs bench_zip hyperfine python3 zip unzip /usr/bin/time

bench_work_dir

# Small text files in nested directories (they deflate), and a few large
# files, half random (stored as deflate cannot shrink them) and half text.
python3 - "$FILES" "$LARGE_MB" <<'EOF'
import os, random, sys
count, large_mb = int(sys.argv[1]), int(sys.argv[2])
rng = random.Random(7)
made = d = 0
while made < count:
    sub = os.path.join('tree', 'pkg%d' % (d // 25), 'sub%d' % d)
    os.makedirs(sub)
    for i in range(40):
        if made >= count:
            break
        size = int(rng.expovariate(1 / 3000))
        with open(os.path.join(sub, 'f%d.txt' % i), 'wb') as f:
            f.write(b'line %d of some text\n' % i * (size // 20 + 1))
        made += 1
    d += 1
os.makedirs('tree/large')
for i in range(4):
    with open('tree/large/blob%d' % i, 'wb') as f:
        block = os.urandom(1 << 20) if i % 2 == 0 else b'compressible text\n' * 58254
        for _ in range(large_mb):
            f.write(block[:1 << 20])
EOF
zip -q -r big.zip tree
ls -l big.zip | awk '{printf "archive: %d bytes, ", $5}'
unzip -Z1 big.zip | wc -l | awk '{print $1 " members"}'
cat big.zip > /dev/null # into the page cache

# Both programs list the same names.
"$RAVTAPE" -tf big.zip | sort > ours.txt
unzip -Z1 big.zip | sort > theirs.txt
cmp -s ours.txt theirs.txt || { echo "bench_zip: listings differ" >&2; diff ours.txt theirs.txt | head >&2; exit 1; }

ratio() { # json label
    python3 - "$1" "$2" <<'EOF'
import json, sys
r = json.load(open(sys.argv[1]))['results']
t = {x['command']: x['median'] for x in r}
ours = [v for k, v in t.items() if k.startswith('ravtape')][0]
peer = [v for k, v in t.items() if k.startswith('unzip')][0]
print('%s: median seconds ravtape %.3f, unzip %.3f, ratio %.2f' % (sys.argv[2], ours, peer, ours / peer))
EOF
}

peak_kb() {
    rm -rf out && mkdir out
    /usr/bin/time -f %M "$@" 2>&1 >/dev/null | tail -1
}

echo "== listing"
hyperfine --style basic --runs "$RUNS" --warmup 1 --export-json list.json \
    -n "ravtape -tf" "$RAVTAPE -tf big.zip" \
    -n "unzip -l" "unzip -l big.zip"
ratio list.json "list"
echo "peak KiB: ravtape $(peak_kb "$RAVTAPE" -tf big.zip), unzip $(peak_kb unzip -l big.zip)"

echo "== extracting"
hyperfine --style basic --runs "$RUNS" --warmup 1 \
    --prepare 'rm -rf out && mkdir out && sync' --export-json extract.json \
    -n "ravtape -xf" "$RAVTAPE -xf big.zip -C out" \
    -n "unzip -q" "unzip -q big.zip -d out"
ratio extract.json "extract"
echo "peak KiB: ravtape $(peak_kb "$RAVTAPE" -xf big.zip -C out), unzip $(peak_kb unzip -q big.zip -d out)"

# Extracted trees are the same.
rm -rf a b && mkdir a b
"$RAVTAPE" -xf big.zip -C a && unzip -q big.zip -d b
diff -r a b >/dev/null || { echo "bench_zip: extracted trees differ" >&2; exit 1; }

echo "== through a pipe (ravtape reads forward; unzip cannot read a pipe)"
hyperfine --style basic --runs 2 --prepare 'rm -rf out && mkdir out' --export-json pipe.json \
    -n "ravtape -xf - <pipe" "cat big.zip | $RAVTAPE -xf - -C out" \
    -n "unzip -q (file)" "unzip -q big.zip -d out"
ratio pipe.json "pipe extract vs unzip from the file"
