#!/bin/sh
# Builds the libFuzzer targets of fuzz/ with clang into build-fuzz/ and runs
# each for FUZZ_SECONDS seconds (default 20) under ASan+UBSan, one after the
# other, starting from a corpus made here with the peer tools. A crash, a
# leak, a hang, an allocation past the limits or a failed check fails the run
# and leaves the input in build-fuzz/crashes/.
#
#   FUZZ_SECONDS   seconds per target (default 20)
#   FUZZ_TARGETS   names of the targets to run (default: all)
#   FUZZ_WORKERS   parallel workers per target (default 1)
#   FUZZ_BUILD_DIR build directory (default build-fuzz)
set -eu
cd "$(dirname "$0")/.."
seconds=${FUZZ_SECONDS:-20}
workers=${FUZZ_WORKERS:-1}
dir=${FUZZ_BUILD_DIR:-build-fuzz}
werror=OFF
[ "${CI:-}" = true ] && werror=ON

CC=clang CXX=clang++ cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DRAVLO_FUZZ=ON -DRAVLO_WERROR=$werror >/dev/null
cmake --build "$dir" -j "$(nproc)" --target fuzz_all
# Absolute from here on: a target may change its working directory while an
# input runs.
dir=$(cd "$dir" && pwd)

# Seed archives: small, one of each kind the readers know, made by the peer
# tools (every tar format and sparse variant, every cpio header, each
# compressor) and a few crafted ones they do not write.
seeds="$dir/seeds"
if [ ! -d "$seeds" ]; then
    work=$(mktemp -d)
    trap 'rm -rf "$work"' EXIT
    mkdir -p "$seeds.new" "$work/t/d/sub"
    out="$seeds.new"
    t="$work/t"
    printf 'hello\n' > "$t/d/f"
    ln -s f "$t/d/l"
    ln "$t/d/f" "$t/d/h"
    mkfifo "$t/d/p" 2>/dev/null || true
    long=d/directory-with-a-rather-long-name-to-need-the-prefix-field/and-another-one-after-it
    mkdir -p "$t/$long"
    printf 'x' > "$t/$long/file-at-the-end-of-a-long-path"
    ln -s "../../../$long/file-at-the-end-of-a-long-path" "$t/d/longlink"
    printf 'caf\303\251\n' > "$t/d/caf$(printf '\303\251')"
    # A sparse file: data, a hole, data, a hole at the end.
    printf 'start' > "$t/s"
    printf 'middle' | dd of="$t/s" bs=1 seek=16384 conv=notrunc 2>/dev/null
    truncate -s 40000 "$t/s"

    for f in ustar gnu oldgnu v7 pax posix; do
        tar --format=$f -cf "$out/$f.tar" -C "$t" d 2>/dev/null || true
    done
    tar --format=gnu -cf "$out/long-gnu.tar" -C "$t" "$long" d/longlink 2>/dev/null || true
    tar --format=pax -cf "$out/long-pax.tar" -C "$t" "$long" d/longlink 2>/dev/null || true
    for v in 0.0 0.1 1.0; do
        tar --format=pax --sparse --sparse-version=$v -cf "$out/sparse-$v.tar" -C "$t" s \
            2>/dev/null || true
    done
    tar --format=gnu --sparse -cf "$out/sparse-gnu.tar" -C "$t" s 2>/dev/null || true
    tar --format=oldgnu --sparse -cf "$out/sparse-oldgnu.tar" -C "$t" s 2>/dev/null || true
    tar --format=gnu -g "$work/snapshot" -cf "$out/incremental.tar" -C "$t" d 2>/dev/null || true
    cp -p "$t/d/f" "$t/d/attrs"
    setfattr -n user.seed -v 'a=b' "$t/d/attrs" 2>/dev/null || true
    setfacl -m u:nobody:r "$t/d/attrs" 2>/dev/null || true
    setfacl -d -m u:nobody:rx "$t/d/sub" 2>/dev/null || true
    tar --format=pax --xattrs --acls -cf "$out/pax-acl.tar" -C "$t" d 2>/dev/null || true
    for h in bin odc newc crc tar ustar hpbin hpodc; do
        (cd "$t" && find d | cpio -o -H $h > "$out/$h.cpio" 2>/dev/null) || true
    done
    # What the tools do not write: a global pax header, a big-endian binary
    # cpio header, a GNU long-name member.
    python3 - "$out" <<'EOF' || true
import io, struct, sys, tarfile
out = sys.argv[1]
def member(name, data=b"", **kw):
    info = tarfile.TarInfo(name)
    info.size = len(data)
    for k, v in kw.items():
        setattr(info, k, v)
    return info, io.BytesIO(data)
with tarfile.open(out + "/pax-global.tar", "w", format=tarfile.PAX_FORMAT,
                  pax_headers={"comment": "global", "uname": "g"}) as t:
    t.addfile(*member("a", b"abc", mtime=1.5, pax_headers={"mtime": "-1.25", "path": "p" * 120}))
with tarfile.open(out + "/gnu-long.tar", "w", format=tarfile.GNU_FORMAT) as t:
    t.addfile(*member("n" * 150, b"long"))
    info, _ = member("k", type=tarfile.SYMTYPE, linkname="l" * 150)
    t.addfile(info)
def bin_be(name, data, mode=0o100644):
    n = name.encode() + b"\0"
    h = struct.pack(">13H", 0o70707, 1, 2, mode, 0, 0, 1, 0, 0, 0, len(n), 0, len(data))
    body = h + n + (b"\0" if len(n) % 2 else b"") + data + (b"\0" if len(data) % 2 else b"")
    return body
with open(out + "/bin-be.cpio", "wb") as f:
    f.write(bin_be("f", b"hello") + bin_be("TRAILER!!!", b"", 0))
def pax_x(records):
    return tarfile.TarInfo._create_pax_generic_header(records, tarfile.XHDTYPE, "utf-8")
with open(out + "/pax-twice.tar", "wb") as f:
    f.write(pax_x({"uid": "7", "uname": "one"}) + pax_x({"uid": "8", "mtime": ""}) +
            member("twice")[0].tobuf(tarfile.USTAR_FORMAT) + b"\0" * 1024)
def ar_member(name, data):
    h = b"%-16s%-12d%-6d%-6d%-8o%-10d`\n" % (name, 0, 0, 0, 0o100644, len(data))
    return h + data + (b"\n" if len(data) % 2 else b"")
with open(out + "/bsd.a", "wb") as f:
    long = b"a-name-longer-than-sixteen.o"
    f.write(b"!<arch>\n" + ar_member(b"__.SYMDEF", b"\0" * 8) +
            ar_member(b"#1/%d" % len(long), long + b"data") + ar_member(b"short.o", b"odd"))
EOF
    # zip: deflated, stored and with links, streamed with data descriptors,
    # Zip64 records, 7-Zip's, and an executable's first bytes in front.
    (cd "$t" && zip -q -r -y "$out/deflated.zip" d && zip -q -r -0 -y "$out/stored.zip" d &&
        zip -q -r - d > "$out/streamed.zip" &&
        7zz a -tzip -snl "$out/7zip.zip" d '-x!d/p' </dev/null >/dev/null) \
        2>/dev/null || true
    { head -c 3000 /bin/true; cat "$out/deflated.zip"; } > "$out/sfx.zip" 2>/dev/null || true
    python3 - "$out" <<'EOF' || true
import io, sys, zipfile
out = sys.argv[1]
with zipfile.ZipFile(out + "/zip64.zip", "w") as z:
    with z.open(zipfile.ZipInfo("small"), "w", force_zip64=True) as f:
        f.write(b"forced zip64 records")
class Unseekable(io.RawIOBase):
    def __init__(self, f): self.f = f
    def writable(self): return True
    def write(self, b): return self.f.write(b)
with open(out + "/unseekable.zip", "wb") as raw, zipfile.ZipFile(Unseekable(raw), "w") as z:
    z.writestr("deflated", b"data " * 100, compress_type=zipfile.ZIP_DEFLATED)
EOF
    # A GNU ar library: a symbol table and a long-name table.
    printf 'int f(void) { return 0; }\n' > "$work/o.c"
    cc -c "$work/o.c" -o "$work/an-object-with-a-long-name.o" 2>/dev/null || true
    ar rcs "$out/gnu.a" "$t/d/f" "$work/an-object-with-a-long-name.o" 2>/dev/null || true
    # xar: no tool here writes it; our crafting script does. Each archive is
    # also given as its TOC's XML, a NUL and its heap, which the xar target
    # wraps into an archive itself.
    mkdir -p "$work/xar"
    python3 tests/support/xar_craft.py "$work/xar" <<'EOF' || true
[{"files": [{"name": "d", "type": "directory", "mode": "0755", "uid": 1, "user": "u",
   "mtime": "2010-06-01T12:30:00Z", "children": [
   {"name": "z", "data": "zlib", "encoding": "gzip"}, {"name": "b", "data": "bz", "encoding": "bzip2"},
   {"name": "x", "data": "xz", "encoding": "xz", "checksum": "md5"},
   {"name": "l", "data": "lz", "encoding": "lzma"}, {"name": "s", "type": "symlink", "symlink": "z"},
   {"name": "o", "data": "o", "link": "original"}, {"name": "h", "type": "hardlink", "link": 7},
   {"name": "c", "type": "character special", "device": {"major": 1, "minor": 3}},
   {"name": "aGk=", "name_base64": true, "flags": ["UserNoDump"], "data": "e",
    "ea": [{"name": "user.a", "data": "v", "encoding": "gzip"}]}]}]},
 {"toc_checksum": "md5", "files": [{"name": "f", "data": "stored"}]}]
EOF
    for f in "$work"/xar/*; do
        [ -s "$f" ] || continue
        cp "$f" "$out/$(basename "$f").xar"
        python3 - "$f" "$out/$(basename "$f").xml" <<'EOF' || true
import struct, sys, zlib
data = open(sys.argv[1], "rb").read()
toc = struct.unpack(">Q", data[8:16])[0]
open(sys.argv[2], "wb").write(zlib.decompress(data[28:28 + toc]) + b"\0" + data[28 + toc:])
EOF
    done
    for f in ustar.tar newc.cpio sparse-1.0.tar sparse-gnu.tar; do
        [ -f "$out/$f" ] || continue
        gzip -c "$out/$f" > "$out/$f.gz" || true
        bzip2 -c "$out/$f" > "$out/$f.bz2" || true
        xz -c "$out/$f" > "$out/$f.xz" || true
        xz --format=lzma -c "$out/$f" > "$out/$f.lzma" || true
        compress -c "$out/$f" > "$out/$f.Z" || true
        zstd -q -c "$out/$f" > "$out/$f.zst" || true
        lz4 -q -c "$out/$f" > "$out/$f.lz4" || true
        lz4 -q -l -c "$out/$f" > "$out/$f.legacy.lz4" || true
    done
    # compress at a smaller width, uuencode and base64 text, an RPM package.
    compress -b 12 -c "$out/ustar.tar" > "$out/ustar.tar.b12.Z" || true
    uuencode ustar.tar < "$out/ustar.tar" > "$out/ustar.tar.uu" || true
    uuencode -m ustar.tar.gz < "$out/ustar.tar.gz" > "$out/ustar.tar.gz.b64" || true
    printf 'Name: seed\nVersion: 1\nRelease: 1\nSummary: s\nLicense: MIT\nBuildArch: noarch\n%%description\ns\n%%install\nmkdir -p %%{buildroot}/s\necho s > %%{buildroot}/s/f\n%%files\n/s/f\n' \
        > "$work/seed.spec"
    rpmbuild --quiet --define "_topdir $work/rpm" --define '_binary_payload w9.gzdio' \
        -bb "$work/seed.spec" >/dev/null 2>&1 && cp "$work"/rpm/RPMS/noarch/*.rpm "$out/seed.rpm" || true
    # zstd and lz4 frames behind a skippable frame, and several in a row.
    { printf 'P*M\030\004\000\000\000meta'; zstd -q -c "$out/ustar.tar"; lz4 -q -c "$out/newc.cpio"; } \
        > "$out/frames.zst" 2>/dev/null || true
    { lz4 -q -c "$out/ustar.tar"; printf 'Q*M\030\000\000\000\000'; lz4 -q -l -c "$out/newc.cpio"; } \
        > "$out/frames.lz4" 2>/dev/null || true
    gzip -c "$out/ustar.tar" | gzip -c > "$out/ustar.tar.gz.gz" || true
    # ISO 9660 images, unpadded: plain, Joliet, Rock Ridge with a tree deep
    # enough to be relocated, and zisofs from both peers.
    iso="$work/iso"
    mkdir -p "$iso/src/a/b/c/d/e/f/g/h/i" && printf deep > "$iso/src/a/b/c/d/e/f/g/h/i/j"
    cp -a "$t/d" "$iso/src/" && head -c 70000 /etc/services > "$iso/src/text" || true
    genisoimage -quiet -no-pad -o "$out/plain.iso" "$iso/src" 2>/dev/null || true
    genisoimage -quiet -no-pad -R -J -o "$out/rockridge-joliet.iso" "$iso/src" 2>/dev/null || true
    xorriso -as mkisofs -no-pad -J -o "$out/joliet.iso" "$iso/src" >/dev/null 2>&1 || true
    xorriso -as mkisofs -no-pad -R -rr_reloc_dir rr_moved -o "$out/relocated.iso" "$iso/src" \
        >/dev/null 2>&1 || true
    mkzftree "$iso/src" "$iso/z" 2>/dev/null &&
        genisoimage -quiet -no-pad -R -z -o "$out/mkzftree.iso" "$iso/z" 2>/dev/null || true
    xorriso -outdev "$out/zisofs.iso" -padding 0 -map "$iso/src" / -set_filter_r --zisofs / -- \
        -commit >/dev/null 2>&1 || true
    # mtree files: one by the peer (comments, /set, continuation
    # lines, escapes) and a crafted one with what the peer does not write.
    mtree -c -K sha256digest,uid,gid,mode,time,size,link,device -p "$t" > "$out/peer.mtree" \
        2>/dev/null || true
    printf '#mtree\n/set type=file uid=0 mode=0644 flags=none\nd type=dir\n f size=6 \\\n  time=1.5\n l type=link link=f\n p type=fifo optional\n c\\040\\M-C\\^A\\# type=char device=native,0x1,02\n ..\n./d/f nlink=2\n./d/h content=d/f\n/unset all\nx ignore\n' \
        > "$out/crafted.mtree"
    # Hostile archives of our own: escaping names, links with members
    # behind them, zip bombs, ISO directory loops, a broken ar name index,
    # a compress bomb (small forms of what the extraction tests use).
    python3 tests/support/hostile_archives.py --seeds "$out" 2>/dev/null || true
    # The targets take a leading byte that picks the read size (and, for
    # extraction, extra options): 0 is the plain case.
    for f in "$out"/*; do
        [ -s "$f" ] || { rm -f "$f"; continue; }
        { printf '\000'; cat "$f"; } > "$f.seed" && mv "$f.seed" "$f"
    done
    mv "$out" "$seeds"
fi

mkdir -p "$dir/crashes"
status=0
for target in "$dir"/fuzz/fuzz_*; do
    [ -x "$target" ] || continue
    name=$(basename "$target")
    if [ -n "${FUZZ_TARGETS:-}" ]; then
        case " $FUZZ_TARGETS " in *" $name "*) ;; *) continue ;; esac
    fi
    corpus="$dir/corpus/$name"
    mkdir -p "$corpus"
    # The round trip reads a description of entries, not an archive.
    [ "$name" = fuzz_roundtrip ] || cp -n "$seeds"/* "$corpus"/ 2>/dev/null || true
    # The date parser reads phrases: one of each kind, behind the byte that
    # picks the reference time.
    if [ "$name" = fuzz_getdate ]; then
        i=0
        for p in '2004-01-29 10:30:45 +0200' 'Thu, jan 29, 2004 10:30 p.m. est' '29-jan-04 12am cet dst' \
            '3rd tuesday' 'next fortnight ago' '(a (b)) 20040129 1030' '01/29/04 5pm' \
            '+1 year -2 months 3 days ago' 'last sunday 22:00' '@1075334400'; do
            i=$((i + 1))
            printf '\001%s' "$p" > "$corpus/phrase-$i"
        done
    fi
    # Entry descriptions for the round trip that once made the shar writer
    # write a printf format starting with '-' (a file of "-a", NUL, line
    # feed) and an owner name that chown took for options.
    if [ "$name" = fuzz_roundtrip ]; then
        printf '\146\134\170\055\141\000\012\004\000\004\001\001\000\000\000\000\000\000\000\000\000\000\000\000\000\000\000\000\001\000\000\000\001\244\001\001\000\000\001\001\000\000\001\011' \
            > "$corpus/shar-printf-dash"
        printf '\243\134\110\055\055\055\055\055\055\055\055\055\011\000\000\001\011\000\001\011\000\000\164\012' \
            > "$corpus/shar-chown-dash"
    fi
    echo "fuzz: $name for ${seconds}s"
    parallel=""
    [ "$workers" -gt 1 ] && parallel="-workers=$workers -jobs=$workers"
    # shellcheck disable=SC2086
    if ! ASAN_OPTIONS=detect_leaks=1 \
        UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
        "$target" -max_total_time="$seconds" -rss_limit_mb=2048 -malloc_limit_mb=1024 \
        -timeout=30 -artifact_prefix="$dir/crashes/$name-" -print_final_stats=1 $parallel \
        "$corpus" >"$dir/$name.log" 2>&1; then
        echo "fuzz: $name FAILED (see $dir/$name.log)" >&2
        tail -40 "$dir/$name.log" >&2
        status=1
    else
        grep -m1 'stat::number_of_executed_units' "$dir/$name.log" || true
    fi
done
exit $status
