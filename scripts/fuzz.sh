#!/bin/sh
# Builds the libFuzzer targets of fuzz/ with clang into build-fuzz/ and runs
# each for FUZZ_SECONDS seconds (default 20) under ASan+UBSan, starting from
# a small corpus made here with the peer tools. A crash fails the run and
# leaves the input in build-fuzz/crashes/.
set -eu
cd "$(dirname "$0")/.."
seconds=${FUZZ_SECONDS:-20}
dir=build-fuzz

CC=clang CXX=clang++ cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DRAVLO_FUZZ=ON >/dev/null
cmake --build "$dir" -j "$(nproc)"

# Seed archives: small, one of each kind the readers know.
seeds="$(pwd)/$dir/seeds"
if [ ! -d "$seeds" ]; then
    work=$(mktemp -d)
    mkdir -p "$seeds" "$work/t/d"
    printf 'hello\n' > "$work/t/d/f"
    ln -s f "$work/t/d/l"
    ln "$work/t/d/f" "$work/t/d/h"
    dd if=/dev/zero of="$work/t/s" bs=1 count=1 seek=20000 2>/dev/null
    for f in ustar gnu oldgnu v7 pax; do
        tar --format=$f -cf "$seeds/$f.tar" -C "$work/t" d 2>/dev/null || true
    done
    for v in 0.0 0.1 1.0; do
        tar --format=pax --sparse --sparse-version=$v -cf "$seeds/sparse-$v.tar" -C "$work/t" s \
            2>/dev/null || true
    done
    tar --format=gnu --sparse -cf "$seeds/sparse-gnu.tar" -C "$work/t" s 2>/dev/null || true
    (cd "$work/t" && find d | cpio -o -H newc > "$seeds/newc.cpio" 2>/dev/null) || true
    (cd "$work/t" && find d | cpio -o -H odc > "$seeds/odc.cpio" 2>/dev/null) || true
    (cd "$work/t" && find d | cpio -o -H crc > "$seeds/crc.cpio" 2>/dev/null) || true
    (cd "$work/t" && find d | cpio -o -H bin > "$seeds/bin.cpio" 2>/dev/null) || true
    gzip -c "$seeds/ustar.tar" > "$seeds/ustar.tar.gz" || true
    bzip2 -c "$seeds/gnu.tar" > "$seeds/gnu.tar.bz2" || true
    xz -c "$seeds/pax.tar" > "$seeds/pax.tar.xz" || true
    rm -rf "$work"
    # The targets take a leading byte that picks the read size.
    for f in "$seeds"/*; do
        { printf '\000'; cat "$f"; } > "$f.seed" && mv "$f.seed" "$f"
    done
fi

mkdir -p "$dir/crashes"
status=0
for target in "$dir"/fuzz/fuzz_*; do
    [ -x "$target" ] || continue
    name=$(basename "$target")
    corpus="$dir/corpus/$name"
    mkdir -p "$corpus"
    cp -n "$seeds"/* "$corpus"/ 2>/dev/null || true
    echo "fuzz: $name for ${seconds}s"
    if ! ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
        "$target" -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=30 \
        -artifact_prefix="$dir/crashes/$name-" -print_final_stats=0 "$corpus" \
        >"$dir/$name.log" 2>&1; then
        echo "fuzz: $name FAILED (see $dir/$name.log)" >&2
        tail -40 "$dir/$name.log" >&2
        status=1
    fi
done
exit $status
