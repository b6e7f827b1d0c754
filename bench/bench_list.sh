#!/bin/sh
# Listing a large uncompressed archive from a file: ravtape -tf against GNU
# tar -tf on the same archive. Both seek over entry data, so the cost is the
# headers; a reader that read the data instead would be far slower than tar.
# Also lists through a pipe (no seeking possible) to show the difference.
#
# Usage: bench/bench_list.sh [path/to/ravtape]
# Environment: SIZE_MB (archive size, default 4096), FILES (large members,
# default 16), RUNS (hyperfine runs, default 5), BENCH_DIR (scratch directory).
# Build ravtape as Release for numbers that mean something:
#   cmake -S . -B build-rel -G Ninja -DCMAKE_BUILD_TYPE=Release && cmake --build build-rel
set -eu

RAVTAPE=${1:-build-rel/tar/ravtape}
SIZE_MB=${SIZE_MB:-4096}
FILES=${FILES:-16}
RUNS=${RUNS:-5}
. "$(dirname "$0")/common.sh"
bench_needs bench_list hyperfine tar truncate

bench_work_dir

# Members of SIZE_MB/FILES MiB each, plus a few thousand small files so the
# headers are not nothing. The sources are holes on disk; the archive stores
# every byte (no --sparse), so it really is SIZE_MB large.
mkdir -p tree/small
per=$((SIZE_MB / FILES))
i=0
while [ $i -lt "$FILES" ]; do
    truncate -s "${per}M" "tree/big-$i.bin"
    i=$((i + 1))
done
i=0
while [ $i -lt 2000 ]; do
    printf 'small file %d\n' $i > "tree/small/f$i.txt"
    i=$((i + 1))
done
echo "Writing a ${SIZE_MB} MiB archive in $WORK ..."
tar -cf big.tar tree
ls -l big.tar | awk '{printf "archive: %d bytes\n", $5}'

# Same listing from both programs.
tar -tf big.tar > gnu.txt
"$RAVTAPE" -tf big.tar > rav.txt
cmp -s gnu.txt rav.txt || { echo "bench_list: listings differ" >&2; diff gnu.txt rav.txt | head >&2; exit 1; }

hyperfine --style basic --runs "$RUNS" --warmup 1 --export-json list.json \
    -n "ravtape -tf" "$RAVTAPE -tf big.tar" \
    -n "tar -tf" "tar -tf big.tar"

python3 - list.json <<'PY'
import json, sys
r = {x['command']: x['mean'] for x in json.load(open(sys.argv[1]))['results']}
ratio = r['ravtape -tf'] / r['tar -tf']
print('ravtape -tf / tar -tf: %.2f (%.3fs vs %.3fs)' % (ratio, r['ravtape -tf'], r['tar -tf']))
PY

# Through a pipe nothing can be skipped by seeking: both read every byte.
hyperfine --style basic --runs 2 --export-json pipe.json \
    -n "ravtape -t <pipe" "cat big.tar | $RAVTAPE -tf -" \
    -n "tar -t <pipe" "cat big.tar | tar -tf -"
python3 - pipe.json <<'PY'
import json, sys
r = {x['command']: x['mean'] for x in json.load(open(sys.argv[1]))['results']}
print('through a pipe, ravtape / tar: %.2f' % (r['ravtape -t <pipe'] / r['tar -t <pipe']))
PY
