#!/bin/sh
# Listing a large ISO 9660 image (tens of thousands of files, Rock Ridge and
# Joliet) with ravtape -tf, side by side with xorriso -indev IMG -find on the
# same image; prints the time ratio and the peak memory of each. Also lists a
# zisofs image, where only the headers count too (the data is skipped).
#
# Usage: bench/bench_iso9660.sh [path/to/ravtape]
# Environment: FILES (files in the tree, default 40000), RUNS (hyperfine runs,
# default 5), BENCH_DIR (scratch directory, default under /tmp).
# Build ravtape as Release for numbers that mean something:
#   cmake -S . -B build-rel -G Ninja -DCMAKE_BUILD_TYPE=Release && cmake --build build-rel
set -eu

RAVTAPE=${1:-build-rel/tar/ravtape}
FILES=${FILES:-40000}
RUNS=${RUNS:-5}
. "$(dirname "$0")/common.sh"
bench_needs bench_iso9660 hyperfine python3 xorriso /usr/bin/time

bench_work_dir

# Small files of a few KiB in directories of 40, with symbolic and hard
# links, and names long enough to need Rock Ridge.
python3 - tree "$FILES" <<'PY'
import os, random, sys
root, count = sys.argv[1], int(sys.argv[2])
rng = random.Random(5)
made = d = 0
while made < count:
    sub = os.path.join(root, 'part%03d' % (d // 25), 'directory-number-%05d' % d)
    os.makedirs(sub)
    for i in range(40):
        if made >= count:
            break
        size = int(rng.expovariate(1 / 3000))
        with open(os.path.join(sub, 'a-file-with-a-longer-name-%02d.txt' % i), 'wb') as f:
            f.write((b'some text for the file body\n' * (size // 28 + 1))[:size])
        made += 1
    os.symlink('a-file-with-a-longer-name-00.txt', os.path.join(sub, 'sym'))
    os.link(os.path.join(sub, 'a-file-with-a-longer-name-01.txt'), os.path.join(sub, 'hard'))
    d += 1
PY
xorriso -as mkisofs -quiet -R -J -joliet-long -o big.iso tree 2>/dev/null
xorriso -outdev zisofs.iso -map tree / -set_filter_r --zisofs / -- -commit >/dev/null 2>&1
ls -l big.iso zisofs.iso | awk '{printf "%s: %d bytes\n", $9, $5}'
echo "entries: $("$RAVTAPE" -tf big.iso | wc -l)"

# Both list the same names (xorriso quotes them and puts a '/' first).
"$RAVTAPE" -tf big.iso | sort > rav.txt
xorriso -indev big.iso -find / 2>/dev/null | sed -e "s/^'//" -e "s/'\$//" -e 's|^/||' \
    -e 's|^$|.|' | sort > xor.txt
cmp -s rav.txt xor.txt || { echo "bench_iso9660: listings differ" >&2; diff rav.txt xor.txt | head >&2; exit 1; }

ratio() {
    python3 -c 'import json,sys; r=json.load(open(sys.argv[1]))["results"]; print("%.2f (%.3fs vs %.3fs)" % (r[0]["mean"] / r[1]["mean"], r[0]["mean"], r[1]["mean"]))' "$1"
}
peak_kib() {
    /usr/bin/time -f %M "$@" 2>&1 >/dev/null | tail -1
}

hyperfine --style basic --warmup 1 --runs "$RUNS" --export-json list.json \
    -n "ravtape -tf" "$RAVTAPE -tf big.iso" \
    -n "xorriso -find" "xorriso -indev big.iso -find / >/dev/null 2>&1"
hyperfine --style basic --warmup 1 --runs "$RUNS" --export-json zisofs.json \
    -n "ravtape -tf zisofs" "$RAVTAPE -tf zisofs.iso" \
    -n "xorriso -find zisofs" "xorriso -indev zisofs.iso -find / >/dev/null 2>&1"

echo
echo "== peak memory (KiB) =="
echo "ravtape -tf:   $(peak_kib "$RAVTAPE" -tf big.iso)"
echo "xorriso -find: $(peak_kib xorriso -indev big.iso -find /)"
echo
echo "== summary =="
echo "list, ravtape/xorriso:        $(ratio list.json)"
echo "list zisofs, ravtape/xorriso: $(ratio zisofs.json)"
