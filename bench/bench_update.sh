#!/bin/sh
# Updating an archive of many small members from a tree that did not
# change (ravtape -u, side by side with GNU tar -u): both must add nothing,
# and the time should grow with the number of files, not with its square.
# Prints the ratio of the mean times (ravtape / tar) and each one's peak
# memory.
#
# Usage: bench/bench_update.sh [path/to/ravtape]
# Environment: FILES (members, default 100000), RUNS (hyperfine runs,
# default 3), BENCH_DIR (scratch directory, default under /tmp). Build
# ravtape as Release for numbers that mean something:
#   cmake -S . -B build-rel -G Ninja -DCMAKE_BUILD_TYPE=Release && cmake --build build-rel
set -eu

RAVTAPE=${1:-build-rel/tar/ravtape}
FILES=${FILES:-100000}
RUNS=${RUNS:-3}
. "$(dirname "$0")/common.sh"
bench_needs bench_update hyperfine python3 tar

bench_work_dir

python3 - "$FILES" <<'PY'
import os, sys
n = int(sys.argv[1])
for i in range(n):
    d = os.path.join('tree', 'd%d' % (i // 100))
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, 'f%d' % i), 'w') as f:
        f.write('%d\n' % i)
PY
"$RAVTAPE" -cf r.tar tree
tar -cf t.tar tree
cp r.tar r0.tar
cp t.tar t0.tar
echo "members: $(tar -tf r.tar | wc -l)"

hyperfine --warmup 1 --runs "$RUNS" --export-json update.json \
    --prepare 'cp r0.tar r.tar' "$RAVTAPE -uf r.tar tree" \
    --prepare 'cp t0.tar t.tar' "tar -uf t.tar tree"
cmp -s r.tar r0.tar || { echo "bench_update: ravtape -u added members to an unchanged tree" >&2; exit 1; }

peak() {
    /usr/bin/time -f %M "$@" 2>&1 >/dev/null | tail -1
}
cp r0.tar r.tar
ravtape_kib=$(peak "$RAVTAPE" -uf r.tar tree)
cp t0.tar t.tar
tar_kib=$(peak tar -uf t.tar tree)

echo
echo "== summary (1.00 = as fast as tar) =="
python3 -c 'import json,sys; r=json.load(open(sys.argv[1]))["results"]; print("time ratio %.3f (ravtape/tar)" % (r[0]["mean"] / r[1]["mean"]))' update.json
echo "peak memory: ravtape ${ravtape_kib} KiB, tar ${tar_kib} KiB"
