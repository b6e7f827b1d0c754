#!/bin/sh
# Listing and extracting a xar archive with ravtape and with 7-Zip (the peer
# reader here: no tool on this machine writes xar, so the archive is made
# by our crafting script), side by side; prints the time ratios and the peak
# memory of each. Many small zlib members make the table of contents large;
# a few large zlib, bzip2 and stored members make the data large.
#
# Usage: bench/bench_xar.sh [path/to/ravtape]
# Environment: FILES (small members, default 20000), LARGE_MB (size of each
# large member, default 32), RUNS (hyperfine runs, default 5), BENCH_DIR
# (scratch directory, default under /tmp).
# Build ravtape as Release for numbers that mean something:
#   cmake -S . -B build-rel -G Ninja -DCMAKE_BUILD_TYPE=Release && cmake --build build-rel
set -eu

RAVTAPE=${1:-build-rel/tar/ravtape}
FILES=${FILES:-20000}
LARGE_MB=${LARGE_MB:-32}
RUNS=${RUNS:-5}
CRAFT=$(cd "$(dirname "$0")/.." && pwd)/tests/support/xar_craft.py
. "$(dirname "$0")/common.sh"
bench_needs bench_xar hyperfine python3 7zz /usr/bin/time

bench_work_dir

python3 - "$FILES" "$LARGE_MB" > description.json <<'EOF'
import json, sys
files, large = int(sys.argv[1]), int(sys.argv[2])
line = "a line of text for a member of the archive\n"
dirs = []
for d in range((files + 99) // 100):
    children = [{"name": "f%d.txt" % i, "data": line, "repeat": 1 + (i * 7) % 40,
                 "encoding": "gzip", "mode": "0644"} for i in range(min(100, files - d * 100))]
    dirs.append({"name": "dir%d" % d, "type": "directory", "mode": "0755", "children": children})
count = large * 1024 * 1024 // len(line)
for name, encoding in (("large.gz", "gzip"), ("large.bz2", "bzip2"), ("large.raw", "none")):
    dirs.append({"name": name, "data": line, "repeat": count, "encoding": encoding})
print(json.dumps({"files": [{"name": "tree", "type": "directory", "mode": "0755", "children": dirs}]}))
EOF
echo "Crafting the archive in $WORK ..."
python3 "$CRAFT" big.xar < description.json
ls -l big.xar | awk '{printf "archive: %d bytes\n", $5}'

# Both extract the same files.
mkdir ours peer
"$RAVTAPE" -xf big.xar -C ours
7zz x -y -opeer big.xar > /dev/null
diff -r -x '*.xml' ours peer > /dev/null || { echo "bench_xar: extractions differ" >&2; exit 1; }

ratio() {
    python3 -c 'import json,sys; r=json.load(open(sys.argv[1]))["results"]; print("%.2f" % (r[0]["mean"] / r[1]["mean"]))' "$1"
}
peak_kib() {
    /usr/bin/time -f %M "$@" 2>&1 >/dev/null | tail -1
}

echo
echo "== list: ravtape -tf vs 7zz l =="
hyperfine --style basic --warmup 1 --runs "$RUNS" --export-json list.json \
    -n "ravtape -tf" "$RAVTAPE -tf big.xar > /dev/null" \
    -n "7zz l" "7zz l big.xar > /dev/null"

echo
echo "== extract: ravtape -xf vs 7zz x =="
hyperfine --style basic --warmup 1 --runs "$RUNS" --export-json extract.json \
    --prepare "rm -rf x && mkdir x" \
    -n "ravtape -xf" "$RAVTAPE -xf big.xar -C x" \
    -n "7zz x" "7zz x -y -ox big.xar > /dev/null"

echo
echo "== peak memory (KiB) =="
echo "ravtape -tf: $(peak_kib "$RAVTAPE" -tf big.xar)"
echo "7zz l:       $(peak_kib 7zz l big.xar)"
rm -rf x && mkdir x
echo "ravtape -xf: $(peak_kib "$RAVTAPE" -xf big.xar -C x)"
rm -rf x && mkdir x
echo "7zz x:       $(peak_kib 7zz x -y -ox big.xar)"

echo
echo "== summary (ravtape / 7zz) =="
echo "list:    $(ratio list.json)"
echo "extract: $(ratio extract.json)"
