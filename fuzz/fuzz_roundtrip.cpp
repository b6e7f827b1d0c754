// Fuzz target for write-then-read: the input describes a list of entries
// (names, types, sizes, modes, ids, times, link targets, devices, extended
// attributes, data), which are written into memory with one of the writers
// (ustar, pax, restricted pax, cpio odc, cpio newc), optionally through gzip
// and with varied blocking, and read back with the reader. Whatever the
// format can hold must come back exactly; what it cannot hold must be
// refused (ustar), clamped (cpio) or carried in extended records (pax), as
// each writer promises. Any difference aborts with a description.
#include <algorithm>
#include <clocale>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fuzzer/FuzzedDataProvider.h>
#include <string>
#include <sys/sysmacros.h>
#include <vector>

#include "libravlo/ravlo.h"
#include "libravlo/ravlo_entry.h"

namespace {

enum class fmt { ustar, pax, pax_restricted, odc, newc };
enum class kind { file, dir, symlink, hardlink, fifo, chr, blk, socket };

constexpr int64_t octal6_max = 0777777;
constexpr int64_t octal11_max = 077777777777;
constexpr int64_t hex8_max = 0xffffffff;

bool is_tar(fmt f) { return f == fmt::ustar || f == fmt::pax || f == fmt::pax_restricted; }
bool is_pax(fmt f) { return f == fmt::pax || f == fmt::pax_restricted; }

struct timespec64 {
    bool set = false;
    int64_t sec = 0;
    long nsec = 0;
};

struct xattr {
    std::string name, value;
};

// One entry as the input describes it.
struct spec {
    kind k = kind::file;
    std::string path, link, uname, gname;
    mode_t perm = 0644;
    uint32_t uid = 0, gid = 0;
    timespec64 mtime, atime, ctime;
    uint32_t rmajor = 0, rminor = 0, dmajor = 0, dminor = 0;
    int64_t ino = 0;
    unsigned nlink = 1;
    int64_t declared = 0;
    std::string data;
    std::vector<xattr> xattrs;
};

std::string text(FuzzedDataProvider &in, size_t most, bool slashes_ok)
{
    std::string s = in.ConsumeRandomLengthString(most);
    for (char &c : s) {
        if (c == '\0')
            c = 'z';
        if (!slashes_ok && c == '/')
            c = 'y';
    }
    return s;
}

// Numbers near the edges of the fields matter most: pick a magnitude first.
int64_t number(FuzzedDataProvider &in, bool allow_negative)
{
    static constexpr int64_t edges[] = {0,          1,          octal6_max,     octal6_max + 1,
                                        0x7fffffff, hex8_max,   hex8_max + 1,   octal11_max,
                                        octal11_max + 1, int64_t{1} << 40, INT64_C(0x7fffffffffff)};
    int64_t v;
    switch (in.ConsumeIntegralInRange(0, 3)) {
    case 0:
        v = in.ConsumeIntegralInRange<int64_t>(0, 1000);
        break;
    case 1:
        v = in.PickValueInArray(edges) + in.ConsumeIntegralInRange<int64_t>(-2, 2);
        break;
    case 2:
        v = in.ConsumeIntegral<uint32_t>();
        break;
    default:
        v = in.ConsumeIntegral<int64_t>() >> in.ConsumeIntegralInRange(0, 40);
        break;
    }
    if (!allow_negative && v < 0)
        v = -(v + 1);
    return v;
}

timespec64 moment(FuzzedDataProvider &in)
{
    timespec64 t;
    t.set = in.ConsumeBool();
    if (t.set) {
        t.sec = number(in, true);
        // Within what any reader can keep (the time types stay 64-bit).
        if (t.sec > INT64_C(0x7fffffffffff) || t.sec < -INT64_C(0x7fffffffffff))
            t.sec %= INT64_C(0x7fffffffffff);
        t.nsec = in.ConsumeBool() ? 0 : in.ConsumeIntegralInRange<long>(0, 999999999);
    }
    return t;
}

spec make_spec(FuzzedDataProvider &in, fmt f, size_t index)
{
    spec s;
    s.k = static_cast<kind>(in.ConsumeIntegralInRange(0, 7));
    // cpio expresses hard links through shared inode numbers, not targets.
    if (!is_tar(f) && s.k == kind::hardlink)
        s.k = kind::file;
    size_t name_room = in.ConsumeBool() ? 40 : 320;
    s.path = text(in, name_room, true);
    if (s.path.empty() && in.ConsumeBool())
        s.path = "e" + std::to_string(index);
    if (is_tar(f) && s.k != kind::dir) {
        // A tar member whose name ends in "/" is a directory by convention.
        while (!s.path.empty() && s.path.back() == '/')
            s.path.pop_back();
    }
    // A tar archive starts with its first member's name, and the reader
    // looks for compressed streams by their first bytes before it looks for
    // archives: a name that starts like gzip, bzip2, xz or lzma data is read
    // as such. Names are kept clear of those openings (zstd, lz4 and its
    // legacy frame, and the skippable frames 0x50 to 0x5f, too).
    if (is_tar(f) && !s.path.empty() &&
        (strchr("\x1f\xfd\x5d" "B" "\x28\x04\x02", s.path[0]) != nullptr ||
         (s.path[0] & 0xf0) == 0x50))
        s.path.insert(0, "x");
    if (!is_tar(f) && s.path == "TRAILER!!!")
        s.path += "x";
    if (s.k == kind::symlink || s.k == kind::hardlink) {
        s.link = text(in, in.ConsumeBool() ? 40 : 200, true);
        if (s.link.empty())
            s.link = "t";
    }
    s.perm = in.ConsumeIntegral<uint16_t>() & 07777;
    s.uid = in.ConsumeBool() ? in.ConsumeIntegralInRange<uint32_t>(0, 70000)
                             : static_cast<uint32_t>(number(in, false));
    s.gid = in.ConsumeBool() ? in.ConsumeIntegralInRange<uint32_t>(0, 70000)
                             : static_cast<uint32_t>(number(in, false));
    if (in.ConsumeBool())
        s.uname = text(in, 48, false);
    if (in.ConsumeBool())
        s.gname = text(in, 48, false);
    s.mtime = moment(in);
    if (!s.mtime.set) {
        s.mtime.set = true;
        s.mtime.sec = in.ConsumeIntegralInRange<int64_t>(0, 2000000000);
    }
    s.atime = moment(in);
    s.ctime = moment(in);
    if (s.k == kind::chr || s.k == kind::blk) {
        s.rmajor = static_cast<uint32_t>(number(in, false));
        s.rminor = static_cast<uint32_t>(number(in, false));
    }
    s.dmajor = in.ConsumeIntegralInRange<uint32_t>(0, 300);
    s.dminor = in.ConsumeIntegralInRange<uint32_t>(0, 300);
    s.ino = in.ConsumeBool() ? static_cast<int64_t>(index + 1) : number(in, false);
    if (is_pax(f))
        s.nlink = in.ConsumeIntegralInRange<unsigned>(1, 70000);
    s.declared = in.ConsumeIntegralInRange<int64_t>(0, in.ConsumeBool() ? 16 : 3000);
    s.data = in.ConsumeBytesAsString(in.ConsumeIntegralInRange<size_t>(0, 3100));
    int xattrs = is_pax(f) ? in.ConsumeIntegralInRange(0, 3) - 1 : 0;
    for (int i = 0; i < xattrs; ++i) {
        xattr x;
        x.name = text(in, 20, true);
        if (x.name.empty())
            x.name = "user.x";
        x.value = in.ConsumeRandomLengthString(40);
        s.xattrs.push_back(x);
    }
    return s;
}

mode_t type_bits(kind k)
{
    switch (k) {
    case kind::file:
    case kind::hardlink:
        return RAVLO_IFREG;
    case kind::dir:
        return RAVLO_IFDIR;
    case kind::symlink:
        return RAVLO_IFLNK;
    case kind::fifo:
        return RAVLO_IFIFO;
    case kind::chr:
        return RAVLO_IFCHR;
    case kind::blk:
        return RAVLO_IFBLK;
    case kind::socket:
        return RAVLO_IFSOCK;
    }
    return 0;
}

void fill_entry(struct ravlo_entry *e, const spec &s)
{
    ravlo_entry_copy_pathname(e, s.path.c_str());
    ravlo_entry_set_mode(e, type_bits(s.k) | s.perm);
    if (s.k == kind::symlink)
        ravlo_entry_copy_symlink(e, s.link.c_str());
    if (s.k == kind::hardlink)
        ravlo_entry_copy_hardlink(e, s.link.c_str());
    ravlo_entry_set_uid(e, s.uid);
    ravlo_entry_set_gid(e, s.gid);
    if (!s.uname.empty())
        ravlo_entry_copy_uname(e, s.uname.c_str());
    if (!s.gname.empty())
        ravlo_entry_copy_gname(e, s.gname.c_str());
    ravlo_entry_set_mtime(e, static_cast<time_t>(s.mtime.sec), s.mtime.nsec);
    if (s.atime.set)
        ravlo_entry_set_atime(e, static_cast<time_t>(s.atime.sec), s.atime.nsec);
    if (s.ctime.set)
        ravlo_entry_set_ctime(e, static_cast<time_t>(s.ctime.sec), s.ctime.nsec);
    if (s.k == kind::chr || s.k == kind::blk) {
        ravlo_entry_set_rdevmajor(e, s.rmajor);
        ravlo_entry_set_rdevminor(e, s.rminor);
    }
    ravlo_entry_set_devmajor(e, s.dmajor);
    ravlo_entry_set_devminor(e, s.dminor);
    ravlo_entry_set_ino64(e, s.ino);
    ravlo_entry_set_nlink(e, s.nlink);
    ravlo_entry_set_size(e, s.declared);
    for (const auto &x : s.xattrs)
        ravlo_entry_xattr_add_entry(e, x.name.c_str(), x.value.data(), x.value.size());
}

// What ustar can hold; anything else must make the header fail.
bool ustar_split_ok(const std::string &p)
{
    size_t n = p.size();
    if (n <= 100)
        return true;
    size_t slash = p.find('/', n - 101);
    // Never at the start, nor after another "/" (the reader would not put
    // the dropped separator back).
    while (slash != std::string::npos && (slash == 0 || p[slash - 1] == '/'))
        slash = p.find('/', slash + 1);
    return slash != std::string::npos && slash != n - 1 && slash <= 155;
}

bool ustar_holds(const spec &s, const std::string &stored_path)
{
    if (s.k == kind::socket || !ustar_split_ok(stored_path))
        return false;
    if (s.link.size() > 100 || s.uname.size() > 32 || s.gname.size() > 32)
        return false;
    if (s.uid > octal6_max || s.gid > octal6_max)
        return false;
    if (s.mtime.sec < 0 || s.mtime.sec > octal11_max)
        return false;
    if ((s.k == kind::chr || s.k == kind::blk) && (s.rmajor > octal6_max || s.rminor > octal6_max))
        return false;
    return true;
}

int64_t clamp(int64_t v, int64_t most) { return v < 0 || v > most ? most : v; }

bool beyond(int64_t v, int64_t most) { return v < 0 || v > most; }

// Whether a cpio writer must store some field as its largest value (which it
// reports as a warning).
bool cpio_clamps(const spec &s, fmt f)
{
    const bool device = s.k == kind::chr || s.k == kind::blk;
    if (f == fmt::odc)
        return s.uid > octal6_max || s.gid > octal6_max || s.nlink > octal6_max ||
               beyond(static_cast<int64_t>(makedev(s.dmajor, s.dminor)), octal6_max) ||
               (device && beyond(static_cast<int64_t>(makedev(s.rmajor, s.rminor)), octal6_max)) ||
               beyond(s.mtime.sec, octal11_max);
    return beyond(s.mtime.sec, hex8_max);
}

struct written {
    spec s;
    std::string path; // as the writer left it on the caller's entry
    int64_t size;     // the size the writer left on the caller's entry
};

[[noreturn]] void mismatch(const written &w, fmt f, const char *what, const std::string &got,
                           const std::string &want)
{
    fprintf(stderr, "fuzz_roundtrip: format %d, entry '%s' (kind %d): %s: got '%s', want '%s'\n",
            static_cast<int>(f), w.path.c_str(), static_cast<int>(w.s.k), what, got.c_str(),
            want.c_str());
    abort();
}

void expect(bool ok, const written &w, fmt f, const char *what, int64_t got, int64_t want)
{
    if (!ok)
        mismatch(w, f, what, std::to_string(got), std::to_string(want));
}

void expect_eq(const written &w, fmt f, const char *what, int64_t got, int64_t want)
{
    expect(got == want, w, f, what, got, want);
}

std::string str(const char *s) { return s == nullptr ? std::string() : std::string(s); }

void expect_text(const written &w, fmt f, const char *what, const char *got,
                 const std::string &want)
{
    if (str(got) != want)
        mismatch(w, f, what, str(got), want);
}

// A time the reader reports, against one written. `exact`: the format must
// carry it; otherwise it may also be missing (or lose its fraction).
void expect_time(const written &w, fmt f, const char *what, bool is_set, int64_t sec, long nsec,
                 const timespec64 &want, bool exact)
{
    bool carried = want.set && (want.sec != 0 || want.nsec != 0);
    if (exact && carried) {
        expect(is_set && sec == want.sec && nsec == want.nsec, w, f, what, sec, want.sec);
        expect_eq(w, f, what, nsec, want.nsec);
    } else if (is_set && (sec != 0 || nsec != 0)) {
        expect(carried && sec == want.sec && (nsec == want.nsec || nsec == 0), w, f, what, sec,
               want.sec);
    }
}

void check_entry(struct ravlo_entry *e, const written &w, fmt f)
{
    const spec &s = w.s;
    expect_text(w, f, "path", ravlo_entry_pathname(e), w.path);
    const mode_t mode = ravlo_entry_mode(e);
    if (s.k == kind::hardlink) {
        expect_text(w, f, "hard link", ravlo_entry_hardlink(e), s.link);
        expect_eq(w, f, "mode", mode & 07777, s.perm);
    } else {
        expect_eq(w, f, "mode", mode, type_bits(s.k) | s.perm);
        if (ravlo_entry_hardlink(e) != nullptr)
            mismatch(w, f, "hard link", ravlo_entry_hardlink(e), "");
    }
    if (s.k == kind::symlink)
        expect_text(w, f, "symlink", ravlo_entry_symlink(e), s.link);

    switch (f) {
    case fmt::ustar:
    case fmt::pax:
    case fmt::pax_restricted:
        expect_eq(w, f, "uid", ravlo_entry_uid(e), s.uid);
        expect_eq(w, f, "gid", ravlo_entry_gid(e), s.gid);
        expect_text(w, f, "uname", ravlo_entry_uname(e), s.uname);
        expect_text(w, f, "gname", ravlo_entry_gname(e), s.gname);
        break;
    case fmt::odc:
        expect_eq(w, f, "uid", ravlo_entry_uid(e), clamp(s.uid, octal6_max));
        expect_eq(w, f, "gid", ravlo_entry_gid(e), clamp(s.gid, octal6_max));
        expect_eq(w, f, "nlink", ravlo_entry_nlink(e), s.nlink);
        expect_eq(w, f, "dev", static_cast<int64_t>(ravlo_entry_dev(e)),
                  clamp(static_cast<int64_t>(makedev(s.dmajor, s.dminor)), octal6_max));
        break;
    case fmt::newc:
        expect_eq(w, f, "uid", ravlo_entry_uid(e), s.uid);
        expect_eq(w, f, "gid", ravlo_entry_gid(e), s.gid);
        expect_eq(w, f, "nlink", ravlo_entry_nlink(e), s.nlink);
        expect_eq(w, f, "devmajor", static_cast<int64_t>(ravlo_entry_devmajor(e)), s.dmajor);
        expect_eq(w, f, "devminor", static_cast<int64_t>(ravlo_entry_devminor(e)), s.dminor);
        break;
    }

    // Modification time.
    const int64_t msec = ravlo_entry_mtime(e);
    const long mnsec = ravlo_entry_mtime_nsec(e);
    switch (f) {
    case fmt::ustar:
        expect_eq(w, f, "mtime", msec, s.mtime.sec);
        expect_eq(w, f, "mtime nsec", mnsec, 0);
        break;
    case fmt::pax:
        expect_eq(w, f, "mtime", msec, s.mtime.sec);
        expect_eq(w, f, "mtime nsec", mnsec, s.mtime.nsec);
        break;
    case fmt::pax_restricted:
        expect_eq(w, f, "mtime", msec, s.mtime.sec);
        expect(mnsec == s.mtime.nsec || mnsec == 0, w, f, "mtime nsec", mnsec, s.mtime.nsec);
        break;
    case fmt::odc:
        expect_eq(w, f, "mtime", msec, clamp(s.mtime.sec, octal11_max));
        break;
    case fmt::newc:
        expect_eq(w, f, "mtime", msec, clamp(s.mtime.sec, hex8_max));
        break;
    }
    if (is_pax(f)) {
        bool exact = f == fmt::pax;
        expect_time(w, f, "atime", ravlo_entry_atime_is_set(e), ravlo_entry_atime(e),
                    ravlo_entry_atime_nsec(e), s.atime, exact);
        expect_time(w, f, "ctime", ravlo_entry_ctime_is_set(e), ravlo_entry_ctime(e),
                    ravlo_entry_ctime_nsec(e), s.ctime, exact);
    }
    if (f == fmt::pax) {
        expect_eq(w, f, "ino", ravlo_entry_ino64(e), s.ino);
        expect_eq(w, f, "nlink", ravlo_entry_nlink(e), s.nlink);
        expect_eq(w, f, "dev", static_cast<uint32_t>(ravlo_entry_dev(e)),
                  static_cast<uint32_t>(makedev(s.dmajor, s.dminor)));
    }

    // Devices.
    if (s.k == kind::chr || s.k == kind::blk) {
        if (f == fmt::odc) {
            expect_eq(w, f, "rdev", static_cast<int64_t>(ravlo_entry_rdev(e)),
                      clamp(static_cast<int64_t>(makedev(s.rmajor, s.rminor)), octal6_max));
        } else {
            expect_eq(w, f, "rdevmajor", static_cast<int64_t>(ravlo_entry_rdevmajor(e)), s.rmajor);
            expect_eq(w, f, "rdevminor", static_cast<int64_t>(ravlo_entry_rdevminor(e)), s.rminor);
        }
    }

    // Extended attributes travel in pax records only.
    ravlo_entry_xattr_reset(e);
    const char *name;
    const void *value;
    size_t length;
    size_t i = 0;
    const std::vector<xattr> none;
    const std::vector<xattr> &want = is_pax(f) ? s.xattrs : none;
    while (ravlo_entry_xattr_next(e, &name, &value, &length) == RAVLO_OK) {
        if (i >= want.size())
            mismatch(w, f, "extra xattr", str(name), "");
        expect_text(w, f, "xattr name", name, want[i].name);
        std::string v(static_cast<const char *>(value), length);
        if (v != want[i].value)
            mismatch(w, f, "xattr value", v, want[i].value);
        ++i;
    }
    expect_eq(w, f, "xattr count", static_cast<int64_t>(i), static_cast<int64_t>(want.size()));
}

// The data through the copying reader, in pieces of `piece` bytes.
std::string read_all_copied(struct ravlo *a, const written &w, fmt f, size_t piece)
{
    std::string out;
    char buffer[4096];
    ssize_t n;
    while ((n = ravlo_read_data(a, buffer, piece)) > 0)
        out.append(buffer, static_cast<size_t>(n));
    if (n < 0)
        mismatch(w, f, "data", ravlo_error_string(a), "all data");
    return out;
}

// The data as the reader hands it out: gaps become zeros, blocks must come
// in order and never overlap.
std::string read_all_data(struct ravlo *a, const written &w, fmt f)
{
    std::string out;
    const void *block;
    size_t length;
    int64_t offset;
    int r;
    while ((r = ravlo_read_data_block(a, &block, &length, &offset)) == RAVLO_OK) {
        if (offset < static_cast<int64_t>(out.size()))
            mismatch(w, f, "data block offset", std::to_string(offset),
                     std::to_string(out.size()));
        if (offset > (int64_t{1} << 24))
            mismatch(w, f, "data block offset", std::to_string(offset), "small");
        out.resize(static_cast<size_t>(offset), '\0');
        out.append(static_cast<const char *>(block), length);
    }
    if (r != RAVLO_EOF)
        mismatch(w, f, "data", ravlo_error_string(a), "all data");
    return out;
}

struct sink {
    std::string bytes;
    static ssize_t write(struct ravlo *, void *data, const void *buffer, size_t length)
    {
        static_cast<sink *>(data)->bytes.append(static_cast<const char *>(buffer), length);
        return static_cast<ssize_t>(length);
    }
};

int set_format(struct ravlo *a, fmt f)
{
    switch (f) {
    case fmt::ustar:
        return ravlo_write_set_format_ustar(a);
    case fmt::pax:
        return ravlo_write_set_format_pax(a);
    case fmt::pax_restricted:
        return ravlo_write_set_format_pax_restricted(a);
    case fmt::odc:
        return ravlo_write_set_format_cpio(a);
    case fmt::newc:
        return ravlo_write_set_format_cpio_newc(a);
    }
    return RAVLO_FATAL;
}

[[noreturn]] void failed(const char *what, struct ravlo *a)
{
    fprintf(stderr, "fuzz_roundtrip: %s: %s\n", what, ravlo_error_string(a));
    abort();
}

// The read handle on what was written, with every filter and either every
// format or the cpio reader alone.
struct ravlo *open_reader(const std::string &bytes, size_t read_size, bool cpio_only)
{
    struct ravlo *r = ravlo_read_new();
    if (r == nullptr)
        abort();
    ravlo_read_support_compression_all(r);
    if (cpio_only)
        ravlo_read_support_format_cpio(r);
    else
        ravlo_read_support_format_all(r);
    int status = read_size == 0 ? ravlo_read_open_memory(r, bytes.data(), bytes.size())
                                : ravlo_read_open_memory2(r, bytes.data(), bytes.size(), read_size);
    if (status != RAVLO_OK)
        failed("read open", r);
    return r;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzedDataProvider in(data, size);
    const fmt f = static_cast<fmt>(in.ConsumeIntegralInRange(0, 4));
    const bool gzip = in.ConsumeIntegralInRange(0, 3) == 0;
    static constexpr int block_sizes[] = {10240, 512, 1024, 20480, 0, 1536};
    static constexpr int last_blocks[] = {-1, 0, 1, 512, 2048};
    int block_size = in.PickValueInArray(block_sizes);
    if (gzip && block_size == 0)
        block_size = 10240; // the compressor needs whole blocks
    const int last_block = in.PickValueInArray(last_blocks);
    const size_t read_size = in.ConsumeBool() ? 0 : in.ConsumeIntegralInRange<size_t>(1, 700);
    const int count = in.ConsumeIntegralInRange(0, 8);
    // Names go through the locale's multibyte conversions: both a plain and
    // a UTF-8 character set are tried.
    static bool utf8 = false;
    if (bool want = in.ConsumeBool(); want != utf8) {
        utf8 = setlocale(LC_CTYPE, want ? "C.UTF-8" : "C") != nullptr && want;
    }

    struct ravlo *a = ravlo_write_new();
    if (a == nullptr)
        abort();
    sink out;
    if (set_format(a, f) != RAVLO_OK)
        failed("set format", a);
    if (gzip && ravlo_write_set_compression_gzip(a) != RAVLO_OK)
        failed("set gzip", a);
    ravlo_write_set_bytes_per_block(a, block_size);
    ravlo_write_set_bytes_in_last_block(a, last_block);
    if (ravlo_write_open(a, &out, nullptr, sink::write, nullptr) != RAVLO_OK)
        failed("open", a);

    std::vector<written> stored;
    struct ravlo_entry *e = ravlo_entry_new();
    for (int i = 0; i < count && in.remaining_bytes() > 0; ++i) {
        spec s = make_spec(in, f, static_cast<size_t>(i));
        ravlo_entry_clear(e);
        fill_entry(e, s);
        int r = ravlo_write_header(a, e);
        written w{s, str(ravlo_entry_pathname(e)), ravlo_entry_size(e)};
        bool kept;
        switch (f) {
        case fmt::ustar:
            kept = r == RAVLO_OK;
            if (kept != ustar_holds(s, w.path))
                mismatch(w, f, "ustar header status", std::to_string(r), ravlo_error_string(a));
            break;
        case fmt::pax:
        case fmt::pax_restricted:
            // Sockets are refused with a warning; everything else is kept.
            kept = s.k != kind::socket;
            if (r != (kept ? RAVLO_OK : RAVLO_WARN) && !(kept && r == RAVLO_WARN))
                mismatch(w, f, "pax header status", std::to_string(r), ravlo_error_string(a));
            break;
        default:
            kept = true;
            if (r != (cpio_clamps(s, f) ? RAVLO_WARN : RAVLO_OK))
                mismatch(w, f, "cpio header status", std::to_string(r), ravlo_error_string(a));
            break;
        }
        if (r == RAVLO_FATAL)
            failed("header", a);
        const bool has_data = s.k == kind::file;
        if (kept) {
            int64_t want_size = has_data ? s.declared : 0;
            expect_eq(w, f, "size left on the entry", w.size, want_size);
        }
        // Data offered for every entry: the writer takes only what it promised.
        ssize_t n = ravlo_write_data(a, s.data.data(), s.data.size());
        if (n < 0)
            failed("data", a);
        if (kept) {
            int64_t want = has_data ? std::min<int64_t>(s.declared, s.data.size()) : 0;
            expect_eq(w, f, "data accepted", n, want);
        }
        if (ravlo_write_finish_entry(a) < RAVLO_WARN)
            failed("finish entry", a);
        if (kept)
            stored.push_back(w);
    }
    ravlo_entry_free(e);
    if (ravlo_write_close(a) != RAVLO_OK)
        failed("close", a);
    ravlo_write_finish(a);

    if (block_size > 0 && last_block <= 0 && out.bytes.size() % block_size != 0 && !gzip) {
        fprintf(stderr, "fuzz_roundtrip: output of %zu bytes is not whole blocks of %d\n",
                out.bytes.size(), block_size);
        abort();
    }

    // For looking at a finding: FUZZ_ROUNDTRIP_DUMP=file keeps the archive.
    if (const char *dump = getenv("FUZZ_ROUNDTRIP_DUMP"); dump != nullptr) {
        if (FILE *d = fopen(dump, "wb")) {
            fwrite(out.bytes.data(), 1, out.bytes.size(), d);
            fclose(d);
        }
    }

    struct ravlo *r = open_reader(out.bytes, read_size, false);
    struct ravlo_entry *got;
    if (!is_tar(f) && !stored.empty()) {
        // A pre-POSIX tar header has no magic: its checksum alone marks it.
        // A cpio archive whose first 512 bytes happen to sum to the octal
        // number where that checksum would be reads as such a tar archive,
        // as it would with any tar program; the coincidence is no fault of
        // the writer, and the archive is then read with the cpio reader.
        bool taken_for_tar = ravlo_read_next_header(r, &got) >= RAVLO_WARN &&
                             (ravlo_format(r) & RAVLO_FORMAT_BASE_MASK) == RAVLO_FORMAT_TAR;
        ravlo_read_finish(r);
        r = open_reader(out.bytes, read_size, taken_for_tar);
    }
    int status;
    for (const written &w : stored) {
        status = ravlo_read_next_header(r, &got);
        if (status != RAVLO_OK)
            mismatch(w, f, "read header", ravlo_error_string(r), "the entry");
        check_entry(got, w, f);
        std::string want;
        if (w.s.k == kind::file) {
            want = w.s.data.substr(0, static_cast<size_t>(w.s.declared));
            want.resize(static_cast<size_t>(w.s.declared), '\0');
            expect_eq(w, f, "size", ravlo_entry_size(got), w.s.declared);
        } else if (w.s.k == kind::symlink && !is_tar(f)) {
            // cpio stores the target as the member's data, and its size
            // stays the target's length (as a link's status shows it).
            expect_eq(w, f, "size", ravlo_entry_size(got), static_cast<int64_t>(w.s.link.size()));
        } else {
            expect_eq(w, f, "size", ravlo_entry_size(got), 0);
        }
        // Alternate between the block reader and the copying one.
        std::string data_back = read_size % 2 == 0
                                    ? read_all_data(r, w, f)
                                    : read_all_copied(r, w, f, 1 + read_size % 4096);
        if (data_back != want)
            mismatch(w, f, "data", std::to_string(data_back.size()) + " bytes",
                     std::to_string(want.size()) + " bytes");
    }
    status = ravlo_read_next_header(r, &got);
    if (status != RAVLO_EOF) {
        fprintf(stderr, "fuzz_roundtrip: format %d: after %zu entries: status %d (%s), not the end\n",
                static_cast<int>(f), stored.size(), status, ravlo_error_string(r));
        abort();
    }
    ravlo_read_finish(r);
    return 0;
}
