#!/bin/sh
# An external program as the compressor and the decompressor: ravtape
# --use-compress-program side by side with GNU tar --use-compress-program on
# the same large archive, through `cat` (the cost of the pipes alone) and
# through zstd. Prints the time ratios (ravtape / GNU tar) and the peak
# memory of each, which must not grow with the archive.
#
# Usage: bench/bench_compress_program.sh [path/to/ravtape]
# Environment: SIZE_MIB (size of the archive, default 512), RUNS (hyperfine
# runs, default 3), BENCH_DIR (scratch directory, default under /tmp).
# Build ravtape as Release for numbers that mean something:
#   cmake -S . -B build-rel -G Ninja -DCMAKE_BUILD_TYPE=Release && cmake --build build-rel
set -eu

RAVTAPE=${1:-build-rel/tar/ravtape}
SIZE_MIB=${SIZE_MIB:-512}
RUNS=${RUNS:-3}
fail() {
    echo "bench_compress_program: $*" >&2
    exit 1
}
. "$(dirname "$0")/common.sh"
bench_needs bench_compress_program hyperfine python3 tar zstd /usr/bin/time

bench_work_dir

# Half text that compresses, half random bytes that do not, in a few files.
python3 - "$SIZE_MIB" <<'EOF'
import os, random, sys
mib = int(sys.argv[1])
os.mkdir("tree")
rng = random.Random(7)
words = [b"alpha ", b"beta ", b"gamma ", b"delta\n", b"{ x = y; }\n"]
chunk = b"".join(rng.choice(words) for _ in range(20000))
for i in range(8):
    with open("tree/text-%d" % i, "wb") as f:
        for _ in range(mib * (1 << 20) // 16 // len(chunk) + 1):
            f.write(chunk)
    with open("tree/random-%d" % i, "wb") as f:
        f.write(os.urandom(mib * (1 << 20) // 16))
EOF
du -sh tree | sed 's/^/tree size: /'
tar -cf - tree >/dev/null

ratio() {
    python3 -c 'import json, sys
r = json.load(open(sys.argv[1]))["results"]
print("%.2f" % (r[0]["mean"] / r[1]["mean"]))' "$1"
}
peak_kib() {
    /usr/bin/time -f %M "$@" 2>&1 >/dev/null | tail -1
}

# GNU tar runs the program with -d to decompress; this `cat` ignores it.
printf '#!/bin/sh\nexec cat\n' > "$WORK/cat-any"
chmod +x "$WORK/cat-any"

summary=""
for program in "$WORK/cat-any" "zstd -3 -T1"; do
    name=$(basename "${program%% *}")
    decoder=$program
    [ "$name" = zstd ] && decoder="zstd -d"
    echo
    echo "== create through $program =="
    hyperfine -N --warmup 1 --runs "$RUNS" --export-json "c-$name.json" \
        "$RAVTAPE -cf r.$name --use-compress-program '$program' tree" \
        "tar -cf g.$name --use-compress-program '$program' tree"
    echo
    echo "== list through $decoder =="
    hyperfine -N --warmup 1 --runs "$RUNS" --export-json "t-$name.json" \
        "$RAVTAPE -tf r.$name --use-compress-program '$decoder'" \
        "tar -tf r.$name --use-compress-program '$program'"
    "$RAVTAPE" -tf "r.$name" --use-compress-program "$decoder" > r.list
    tar -tf "g.$name" --use-compress-program "$program" > g.list
    cmp -s r.list g.list || fail "archives differ in content"
    r_peak=$(peak_kib "$RAVTAPE" -tf "r.$name" --use-compress-program "$decoder")
    g_peak=$(peak_kib tar -tf "r.$name" --use-compress-program "$program")
    summary="$summary
$name: create $(ratio "c-$name.json"), list $(ratio "t-$name.json");\
 peak KiB listing: ravtape $r_peak, GNU tar $g_peak"
done

echo
echo "== summary (time ratio ravtape/GNU tar; 1.00 = as fast) =="
echo "$summary" | sed '/^$/d'
