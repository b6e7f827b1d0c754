#!/bin/sh
# ar archives: ravtape -tf and -xf against binutils ar t and ar x on the same
# library-like archive (many members with long names, so the long-name table
# is large, and a few big members), and ravtape writing the BSD dialect
# against ar rc; prints the time ratios and the peak memory of each.
#
# Usage: bench/bench_ar.sh [path/to/ravtape]
# Environment: MEMBERS (small members, default 5000), BIG_MB (size of each of
# four big members, default 256), RUNS (hyperfine runs, default 5),
# BENCH_DIR (scratch directory). Build ravtape as Release for numbers that
# mean something:
#   cmake -S . -B build-rel -G Ninja -DCMAKE_BUILD_TYPE=Release && cmake --build build-rel
set -eu

RAVTAPE=${1:-build-rel/tar/ravtape}
MEMBERS=${MEMBERS:-5000}
BIG_MB=${BIG_MB:-256}
RUNS=${RUNS:-5}
. "$(dirname "$0")/common.sh"
bench_needs bench_ar hyperfine ar truncate /usr/bin/time

bench_work_dir

mkdir src
i=0
while [ $i -lt "$MEMBERS" ]; do
    printf 'member %d\n' $i > "src/a-member-with-a-long-name-$i.o"
    i=$((i + 1))
done
for i in 0 1 2 3; do
    truncate -s "${BIG_MB}M" "src/big-$i.bin"
done
(cd src && ls > ../names && ar rc ../lib.a $(cat ../names))
ls -l lib.a | awk '{printf "archive: %d bytes\n", $5}'

# Same members from both programs (ravtape also lists the "//" table).
ar t lib.a > ar.txt
"$RAVTAPE" -tf lib.a | grep -v '^//$' > rav.txt
cmp -s ar.txt rav.txt || { echo "bench_ar: listings differ" >&2; diff ar.txt rav.txt | head >&2; exit 1; }

hyperfine --style basic --runs "$RUNS" --warmup 1 --export-json list.json \
    -n "ravtape -tf" "$RAVTAPE -tf lib.a" -n "ar t" "ar t lib.a"
mkdir -p x
hyperfine --style basic --runs "$RUNS" --export-json extract.json \
    --prepare "rm -rf x && mkdir x" \
    -n "ravtape -xf" "cd x && $RAVTAPE -xf ../lib.a" -n "ar x" "cd x && ar x ../lib.a"
hyperfine --style basic --runs "$RUNS" --export-json create.json \
    -n "ravtape -c --format ar" "cd src && $RAVTAPE -cf ../ours.a --format ar \$(cat ../names)" \
    -n "ar rc" "rm -f theirs.a && cd src && ar rc ../theirs.a \$(cat ../names)"

python3 - list.json extract.json create.json <<'PY'
import json, sys
for path in sys.argv[1:]:
    r = [(x['command'], x['mean']) for x in json.load(open(path))['results']]
    (ours, a), (theirs, b) = r
    print('%s / %s: %.2f (%.3fs vs %.3fs)' % (ours, theirs, a / b, a, b))
PY

peak_kib() {
    /usr/bin/time -f %M "$@" 2>&1 >/dev/null | tail -1
}
echo "== peak memory (KiB) =="
echo "ravtape -tf: $(peak_kib "$RAVTAPE" -tf lib.a)"
echo "ar t:        $(peak_kib ar t lib.a)"
rm -rf x && mkdir x
echo "ravtape -xf: $(cd x && peak_kib "$RAVTAPE" -xf ../lib.a)"
rm -rf x && mkdir x
echo "ar x:        $(cd x && peak_kib ar x ../lib.a)"
