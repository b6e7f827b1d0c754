#!/bin/sh
# Copy-out and copy-in of one large tree with ravcopy and with GNU cpio, side
# by side, in the new ASCII and the portable formats; prints the time ratios
# and the peak memory of each.
#
# Usage: bench/bench_cpio.sh [path/to/ravcopy]
# Environment: FILES (files in the tree, default 40000), RUNS (hyperfine runs,
# default 5), BENCH_DIR (scratch directory, default under /tmp).
# Build ravcopy as Release for numbers that mean something:
#   cmake -S . -B build-rel -G Ninja -DCMAKE_BUILD_TYPE=Release && cmake --build build-rel
set -eu

RAVCOPY=${1:-build-rel/cpio/ravcopy}
FILES=${FILES:-40000}
RUNS=${RUNS:-5}
. "$(dirname "$0")/common.sh"
bench_tools bench_cpio hyperfine python3 cpio /usr/bin/time
bench_program bench_cpio RAVCOPY

bench_work_dir

# Many small files, a few large ones, symbolic and hard links.
python3 - tree "$FILES" <<'EOF'
import os, random, sys
root, count = sys.argv[1], int(sys.argv[2])
rng = random.Random(11)
os.mkdir(root)
made = d = 0
while made < count:
    sub = os.path.join(root, 'part%d' % (d // 25), 'dir%d' % d)
    os.makedirs(sub)
    for i in range(40):
        if made >= count:
            break
        size = int(rng.expovariate(1 / 5000))
        with open(os.path.join(sub, 'f%d.txt' % i), 'wb') as f:
            f.write((b'some text for the file body\n' * (size // 28 + 1))[:size])
        made += 1
    os.symlink('f0.txt', os.path.join(sub, 'sym'))
    os.link(os.path.join(sub, 'f1.txt'), os.path.join(sub, 'hard'))
    d += 1
for i in range(3):
    with open(os.path.join(root, 'large%d.bin' % i), 'wb') as f:
        f.write(os.urandom(1 << 20) * 24)
EOF
find tree > names
du -sh tree | sed 's/^/tree size: /'
echo "names: $(wc -l < names)"
cat names | cpio -o --quiet -H newc > /dev/null # warm the cache

ratio() {
    python3 -c 'import json,sys; r=json.load(open(sys.argv[1]))["results"]; print("%.2f" % (r[0]["mean"] / r[1]["mean"]))' "$1"
}
peak_kib() {
    /usr/bin/time -f %M "$@" 2>&1 >/dev/null | tail -1
}

for format in newc odc; do
    echo
    echo "== copy-out, $format: ravcopy -o vs cpio -o =="
    hyperfine --warmup 1 --runs "$RUNS" --export-json "out-$format.json" \
        "$RAVCOPY -o --quiet -H $format < names > r-$format.cpio" \
        "cpio -o --quiet -H $format < names > g-$format.cpio"
done

echo
echo "== copy-in, newc: ravcopy -idm vs cpio -idm =="
hyperfine --warmup 1 --runs "$RUNS" --export-json in-newc.json \
    --prepare "rm -rf x && mkdir x" \
    "cd x && $RAVCOPY -idm --quiet < ../g-newc.cpio" \
    "cd x && cpio -idm --quiet < ../g-newc.cpio"

echo
echo "== list, newc: ravcopy -it vs cpio -it =="
hyperfine --warmup 1 --runs "$RUNS" --export-json list-newc.json \
    "$RAVCOPY -it --quiet < g-newc.cpio > /dev/null" \
    "cpio -it --quiet < g-newc.cpio > /dev/null"

echo
echo "== peak memory (KiB) =="
echo "ravcopy -o: $(peak_kib sh -c "$RAVCOPY -o --quiet -H newc < names > m.cpio")"
echo "cpio -o:    $(peak_kib sh -c "cpio -o --quiet -H newc < names > m.cpio")"
rm -rf y && mkdir y
echo "ravcopy -i: $(cd y && peak_kib sh -c "$RAVCOPY -idm --quiet < ../g-newc.cpio")"

echo
echo "== summary (target <= 0.80) =="
echo "copy-out newc, ravcopy/cpio: $(ratio out-newc.json)"
echo "copy-out odc,  ravcopy/cpio: $(ratio out-odc.json)"
echo "copy-in newc,  ravcopy/cpio: $(ratio in-newc.json)"
echo "list newc,     ravcopy/cpio: $(ratio list-newc.json)"
