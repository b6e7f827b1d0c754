// Fuzz target for write-then-read: the input describes a list of entries
// (names, types, sizes, modes, ids, times, link targets, devices, extended
// attributes, data), which are written into memory with one of the writers
// (ustar, pax, restricted pax, cpio odc, cpio newc, zip deflated or stored,
// ar in both dialects, shar plain and dump), optionally through gzip and
// with varied blocking, and read back with the reader. Whatever the format
// can hold must come back exactly; what it cannot hold must be refused
// (ustar, zip, ar), clamped (cpio, ar) or carried in extended records
// (pax), as each writer promises. A shell archive has no reader: its script
// is parsed as sh would and must consist of the commands for the entries,
// every name single-quoted, writing exactly the data given. Any difference
// aborts with a description.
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
#include "shar_script_check.h"

namespace {

enum class fmt { ustar, pax, pax_restricted, odc, newc, zip, zip_stored, ar_gnu, ar_bsd, shar, shar_dump };
enum class kind { file, dir, symlink, hardlink, fifo, chr, blk, socket };

constexpr int64_t octal6_max = 0777777;
constexpr int64_t octal11_max = 077777777777;
constexpr int64_t hex8_max = 0xffffffff;

bool is_tar(fmt f) { return f == fmt::ustar || f == fmt::pax || f == fmt::pax_restricted; }
bool is_pax(fmt f) { return f == fmt::pax || f == fmt::pax_restricted; }
bool is_cpio(fmt f) { return f == fmt::odc || f == fmt::newc; }
bool is_zip(fmt f) { return f == fmt::zip || f == fmt::zip_stored; }
bool is_ar(fmt f) { return f == fmt::ar_gnu || f == fmt::ar_bsd; }
bool is_shar(fmt f) { return f == fmt::shar || f == fmt::shar_dump; }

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
    if (is_cpio(f) && s.k == kind::hardlink)
        s.k = kind::file;
    size_t name_room = in.ConsumeBool() ? 40 : 320;
    s.path = text(in, name_room, true);
    if (s.path.empty() && in.ConsumeBool())
        s.path = "e" + std::to_string(index);
    if ((is_tar(f) || is_zip(f)) && s.k != kind::dir) {
        // A tar or zip member whose name ends in "/" is a directory by
        // convention.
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
    if (is_cpio(f) && s.path == "TRAILER!!!")
        s.path += "x";
    // ar's special members are named so; the round trip writes its own
    // name table on purpose, not by chance.
    if (is_ar(f) && (s.path == "/" || s.path == "//" || s.path == "__.SYMDEF"))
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
    default: // zip and ar have checks of their own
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
    default:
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

// The member's data, read back alternately with the block reader and the
// copying one, must be `want`.
void expect_data(struct ravlo *r, const written &w, fmt f, size_t read_size,
                 const std::string &want)
{
    std::string data_back = read_size % 2 == 0 ? read_all_data(r, w, f)
                                               : read_all_copied(r, w, f, 1 + read_size % 4096);
    if (data_back != want)
        mismatch(w, f, "data", std::to_string(data_back.size()) + " bytes",
                 std::to_string(want.size()) + " bytes");
}

// After the members written, the end of the archive; the reader is freed.
void expect_end(struct ravlo *r, fmt f, size_t members)
{
    struct ravlo_entry *got;
    int status = ravlo_read_next_header(r, &got);
    if (status != RAVLO_EOF) {
        fprintf(stderr, "fuzz_roundtrip: format %d: after %zu entries: status %d (%s), not the end\n",
                static_cast<int>(f), members, status, ravlo_error_string(r));
        abort();
    }
    ravlo_read_finish(r);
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
    case fmt::zip:
        return ravlo_write_set_format_zip(a);
    case fmt::zip_stored:
        if (ravlo_write_set_format_zip(a) != RAVLO_OK)
            return RAVLO_FATAL;
        return ravlo_write_set_format_options(a, "zip:compression=store");
    case fmt::ar_gnu:
        return ravlo_write_set_format_ar_svr4(a);
    case fmt::ar_bsd:
        return ravlo_write_set_format_ar_bsd(a);
    case fmt::shar:
        return ravlo_write_set_format_shar(a);
    case fmt::shar_dump:
        return ravlo_write_set_format_shar_dump(a);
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


// ---- zip, ar and shar ------------------------------------------------------------

bool fits_uint32(int64_t t) { return t >= 0 && t <= hex8_max; }

constexpr int64_t ar_decimal6_max = 999999;
constexpr int64_t ar_decimal12_max = INT64_C(999999999999);

// The member name ar keeps: the last element of the path.
std::string ar_base(const std::string &path)
{
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The name table the GNU dialect needs for names longer than its field.
std::string ar_name_table(const std::vector<spec> &specs)
{
    std::string table;
    for (const spec &s : specs) {
        std::string base = ar_base(s.path);
        if (base.size() > 15)
            table += base + "/\n";
    }
    return table;
}

// Whether the writer must keep the entry, and with which status.
bool zip_holds(const spec &s)
{
    return s.k == kind::file || s.k == kind::dir || s.k == kind::symlink;
}

bool ar_holds(const spec &s, fmt f, const std::string &table)
{
    if (s.k != kind::file && s.k != kind::hardlink)
        return false;
    std::string base = ar_base(s.path);
    if (base.empty())
        return false;
    if (f == fmt::ar_gnu && base.size() > 15)
        return table.find(base + "/\n") != std::string::npos;
    return true;
}

bool ar_clamps(const spec &s)
{
    return s.uid > ar_decimal6_max || s.gid > ar_decimal6_max || s.mtime.sec < 0 ||
           s.mtime.sec > ar_decimal12_max;
}

// shar skips the directory "." and cannot make sockets or nameless entries.
enum class shar_verdict { kept, skipped, refused };

shar_verdict shar_holds(const spec &s)
{
    if (s.k == kind::socket)
        return shar_verdict::refused;
    if (s.k == kind::dir && (s.path == "." || s.path == "./"))
        return shar_verdict::skipped;
    return s.path.empty() ? shar_verdict::refused : shar_verdict::kept;
}

// A zip member read back. Read forward (from a pipe, or through gzip) only
// the local header is there: no mode, so links come back as files holding
// their targets, and with data descriptors no size before the data.
void check_zip_entry(struct ravlo_entry *e, const written &w, fmt f, bool stream)
{
    const spec &s = w.s;
    std::string path = w.path;
    if (s.k == kind::dir && (path.empty() || path.back() != '/'))
        path += '/';
    expect_text(w, f, "path", ravlo_entry_pathname(e), path);
    kind k = stream && s.k == kind::symlink ? kind::file : s.k;
    mode_t perm = k == kind::dir ? 0755 : 0644;
    if (!stream && s.perm != 0)
        perm = s.perm;
    expect_eq(w, f, "mode", ravlo_entry_mode(e), type_bits(k) | perm);
    if (!stream && s.k == kind::symlink)
        expect_text(w, f, "symlink", ravlo_entry_symlink(e), s.link);
    else if (ravlo_entry_symlink(e) != nullptr)
        mismatch(w, f, "symlink", ravlo_entry_symlink(e), "");
    expect_eq(w, f, "uid", ravlo_entry_uid(e), s.uid);
    expect_eq(w, f, "gid", ravlo_entry_gid(e), s.gid);
    // Times travel as 32-bit seconds; one that does not fit is left out
    // (the modification time then rests on the DOS field, in local time).
    if (fits_uint32(s.mtime.sec)) {
        expect_eq(w, f, "mtime", ravlo_entry_mtime(e), s.mtime.sec);
        expect_eq(w, f, "mtime nsec", ravlo_entry_mtime_nsec(e), 0);
    }
    auto expect_time32 = [&](const char *what, bool is_set, int64_t sec, const timespec64 &want) {
        const bool carried = want.set && fits_uint32(want.sec);
        expect(is_set == carried, w, f, what, is_set, carried);
        if (carried)
            expect_eq(w, f, what, sec, want.sec);
    };
    expect_time32("atime", ravlo_entry_atime_is_set(e), ravlo_entry_atime(e), s.atime);
    expect_time32("ctime", ravlo_entry_ctime_is_set(e), ravlo_entry_ctime(e), s.ctime);
    if (!stream) {
        int64_t size = s.k == kind::file ? s.declared : 0;
        expect_eq(w, f, "size", ravlo_entry_size(e), size);
    }
}

void check_ar_entry(struct ravlo_entry *e, const written &w, fmt f)
{
    const spec &s = w.s;
    // The name table keeps its own name.
    const std::string path = w.path == "//" ? w.path : ar_base(w.path);
    expect_text(w, f, "path", ravlo_entry_pathname(e), path);
    expect_eq(w, f, "mode", ravlo_entry_mode(e), RAVLO_IFREG | s.perm);
    expect_eq(w, f, "uid", ravlo_entry_uid(e), std::min<int64_t>(s.uid, ar_decimal6_max));
    expect_eq(w, f, "gid", ravlo_entry_gid(e), std::min<int64_t>(s.gid, ar_decimal6_max));
    expect_eq(w, f, "mtime", ravlo_entry_mtime(e),
              std::clamp<int64_t>(s.mtime.sec, 0, ar_decimal12_max));
    expect_eq(w, f, "size", ravlo_entry_size(e), s.declared);
    if (ravlo_entry_hardlink(e) != nullptr || ravlo_entry_symlink(e) != nullptr)
        mismatch(w, f, "link", "a link", "a plain member");
}

// A source that cannot seek, so the zip reader goes forward.
struct pipe_source {
    const std::string *bytes;
    size_t position = 0;
    size_t step;
    static ssize_t read(struct ravlo *, void *data, const void **buffer)
    {
        auto *p = static_cast<pipe_source *>(data);
        size_t n = std::min(p->step, p->bytes->size() - p->position);
        *buffer = p->bytes->data() + p->position;
        p->position += n;
        return static_cast<ssize_t>(n);
    }
};

// Reads back a zip or ar archive and compares every member.
void read_back_zip_ar(const std::string &bytes, const std::vector<written> &stored, fmt f,
                      size_t read_size, bool pipe, bool stream)
{
    struct ravlo *r = ravlo_read_new();
    if (r == nullptr)
        abort();
    ravlo_read_support_compression_all(r);
    if (is_zip(f))
        ravlo_read_support_format_zip(r);
    else
        ravlo_read_support_format_ar(r);
    pipe_source source{&bytes, 0, read_size == 0 ? bytes.size() + 1 : read_size};
    int status = pipe ? ravlo_read_open(r, &source, nullptr, pipe_source::read, nullptr)
                 : read_size == 0
                     ? ravlo_read_open_memory(r, bytes.data(), bytes.size())
                     : ravlo_read_open_memory2(r, bytes.data(), bytes.size(), read_size);
    if (status != RAVLO_OK)
        failed("read open", r);
    struct ravlo_entry *got;
    for (const written &w : stored) {
        status = ravlo_read_next_header(r, &got);
        if (status != RAVLO_OK)
            mismatch(w, f, "read header", ravlo_error_string(r), "the entry");
        std::string want;
        if (is_zip(f)) {
            check_zip_entry(got, w, f, stream);
            if (w.s.k == kind::symlink && stream)
                want = w.s.link;
        } else {
            check_ar_entry(got, w, f);
        }
        if (w.s.k == kind::file || w.s.k == kind::hardlink) {
            want = w.s.data.substr(0, static_cast<size_t>(w.s.declared));
            want.resize(static_cast<size_t>(w.s.declared), '\0');
        }
        expect_data(r, w, f, read_size, want);
    }
    expect_end(r, f, stored.size());
}

[[noreturn]] void bad_script(const std::string &what, const std::string &detail)
{
    fprintf(stderr, "fuzz_roundtrip: shar script: %s: '%s'\n", what.c_str(), detail.c_str());
    abort();
}

// The shell archive must be nothing but the commands that make the
// entries, every name a single-quoted word, and its here-documents and
// printf runs must write exactly the data that was given.
class shar_script_checker {
public:
    shar_script_checker(const std::string &text, bool dump) : dump_(dump)
    {
        script_ = shar_check::parse(text);
        if (!script_.error.empty())
            bad_script(script_.error, "");
    }

    void entry(const written &w)
    {
        const spec &s = w.s;
        const std::string &path = w.path;
        expect_words({"echo", "x", "@" + path});
        if (s.k != kind::dir) {
            std::string parent = parent_of(path);
            if (!parent.empty() && peek_is("mkdir") && peek_words() == 6)
                expect_words({"mkdir", "-p", "@" + operand(parent), ">", "/dev/null", "2>&1"});
        }
        const std::string name = "@" + operand(path);
        const mode_t mask = dump_ ? 07777 : 0777;
        switch (s.k) {
        case kind::hardlink: expect_words({"ln", "-f", "@" + operand(s.link), name}); break;
        case kind::symlink:
            if (s.link[0] == '-')
                expect_words({"ln", "-fs", "--", "@" + s.link, name});
            else
                expect_words({"ln", "-fs", "@" + s.link, name});
            break;
        case kind::fifo: expect_words({"mkfifo", name}); break;
        case kind::chr:
        case kind::blk:
            expect_words({"mknod", name, s.k == kind::chr ? "c" : "b", std::to_string(s.rmajor),
                          std::to_string(s.rminor)});
            break;
        case kind::dir:
            expect_words({"mkdir", "-p", name, ">", "/dev/null", "2>&1"});
            dirs_.push_back({operand(path), s.perm & mask});
            break;
        case kind::file:
            if (s.declared == 0)
                expect_words({"test", "-e", name, "||", ":", ">", name});
            else
                file_data(w, name.substr(1));
            break;
        case kind::socket: bad_script("a socket was written", path);
        }
        if (s.k != kind::dir && s.k != kind::symlink)
            expect_words({"chmod", octal(s.perm & mask), name});
        if (dump_ && (!s.uname.empty() || !s.gname.empty())) {
            std::vector<std::string> words{"chown"};
            if (s.k == kind::symlink)
                words.push_back("-h");
            if (!s.uname.empty() && s.uname[0] == '-')
                words.push_back("--");
            words.push_back(":" + s.uname + ":" + s.gname);
            words.push_back(name);
            expect_words(words);
        }
    }

    void end()
    {
        // Deepest first: by the length of the quoted name (a path is longer
        // than its parent's, quoted or not).
        auto quoted_length = [](const std::string &name) {
            return name.size() + 3 * static_cast<size_t>(std::count(name.begin(), name.end(), '\''));
        };
        std::stable_sort(dirs_.begin(), dirs_.end(), [&](const auto &x, const auto &y) {
            return quoted_length(x.first) > quoted_length(y.first);
        });
        for (const auto &[name, perm] : dirs_)
            expect_words({"chmod", octal(perm), "@" + name});
        expect_words({"exit"});
        if (next_ != script_.commands.size())
            bad_script("commands after the end", describe(script_.commands[next_]));
    }

private:
    shar_check::script script_;
    size_t next_ = 0;
    bool dump_;
    std::vector<std::pair<std::string, mode_t>> dirs_;

    static std::string operand(const std::string &path)
    {
        return path.starts_with('-') ? "./" + path : path;
    }

    static std::string parent_of(const std::string &path)
    {
        size_t slash = path.rfind('/');
        if (slash == std::string::npos)
            return "";
        std::string parent = path.substr(0, slash);
        while (parent.size() > 1 && parent.back() == '/')
            parent.pop_back();
        return parent == "." || parent == "/" ? "" : parent;
    }

    static std::string octal(unsigned value)
    {
        char text[24];
        snprintf(text, sizeof text, "%o", value);
        return text;
    }

    static std::string describe(const shar_check::command &c)
    {
        std::string text;
        for (const auto &w : c.words)
            text += (text.empty() ? "" : " ") + w.value;
        return text;
    }

    const shar_check::command &take(const char *what)
    {
        if (next_ >= script_.commands.size())
            bad_script("script ends early, before", what);
        return script_.commands[next_++];
    }

    bool peek_is(const char *first) const
    {
        return next_ < script_.commands.size() && !script_.commands[next_].words.empty() &&
               script_.commands[next_].words[0].value == first;
    }
    size_t peek_words() const
    {
        return next_ < script_.commands.size() ? script_.commands[next_].words.size() : 0;
    }

    // Each expected word: a plain one must match with no quoting at all, one
    // marked '@' must be wholly single-quoted, one marked ':' (the owner
    // pair) may hold its one unquoted colon.
    static bool word_matches(const shar_check::word &got, const std::string &want)
    {
        if (!want.empty() && want[0] == '@')
            return !got.op && got.unquoted.empty() && got.value == want.substr(1);
        if (!want.empty() && want[0] == ':' && want.size() > 1)
            return !got.op && got.unquoted == ":" && got.value == want.substr(1);
        return got.value == want && got.unquoted.size() == (got.op ? 0 : want.size());
    }

    const shar_check::command &expect_words(const std::vector<std::string> &want)
    {
        const shar_check::command &c = take(want[0].c_str());
        bool ok = c.words.size() == want.size();
        for (size_t i = 0; ok && i < want.size(); ++i)
            ok = word_matches(c.words[i], want[i]);
        if (!ok) {
            std::string wanted;
            for (const auto &x : want)
                wanted += (wanted.empty() ? "" : " ") + x;
            bad_script("got '" + describe(c) + "', want", wanted);
        }
        return c;
    }

    // The here-documents and printf runs of one file, decoded.
    void file_data(const written &w, const std::string &name)
    {
        std::string got;
        if (dump_) {
            const auto &c = expect_words({"uudecode", "-o", "@" + name, "<<", "@SHAR_END"});
            const auto &lines = c.heredoc;
            std::string begin = "begin " + octal(w.s.perm & 0777) + " ";
            if (lines.size() < 3 || !lines[0].starts_with(begin) || lines.back() != "end" ||
                lines[lines.size() - 2] != "`")
                bad_script("uuencoded data not framed", name);
            for (size_t i = 1; i + 2 < lines.size(); ++i)
                if (!shar_check::uudecode_line(lines[i], &got))
                    bad_script("bad uuencoded line", lines[i]);
        } else {
            const auto &c = expect_words({"sed", "@s/^X//", ">", "@" + name, "<<", "@SHAR_END"});
            take_sed_lines(c, &got);
            for (;;) {
                if (peek_is("sed") && peek_words() == 6 && script_.commands[next_].words[2].value == ">>") {
                    take_sed_lines(
                        expect_words({"sed", "@s/^X//", ">>", "@" + name, "<<", "@SHAR_END"}), &got);
                } else if (peek_is(">>")) {
                    const auto &p = take("printf");
                    if (p.words.size() != 4 || p.words[1].value != name ||
                        !p.words[1].unquoted.empty() || p.words[2].value != "printf" ||
                        !p.words[3].unquoted.empty())
                        bad_script("bad printf command", describe(p));
                    if (!shar_check::printf_output(p.words[3].value, &got))
                        bad_script("printf format with a meaning", p.words[3].value);
                } else {
                    break;
                }
            }
        }
        if (got != w.s.data)
            mismatch(w, dump_ ? fmt::shar_dump : fmt::shar, "shar data",
                     std::to_string(got.size()) + " bytes",
                     std::to_string(w.s.data.size()) + " bytes");
    }

    static void take_sed_lines(const shar_check::command &c, std::string *got)
    {
        for (const auto &line : c.heredoc) {
            if (line.empty() || line[0] != 'X')
                bad_script("here-document line without its X", line);
            got->append(line, 1);
            *got += '\n';
        }
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzedDataProvider in(data, size);
    const fmt f = static_cast<fmt>(in.ConsumeIntegralInRange(0, 10));
    // (shar is checked as text, so it is not compressed.)
    const bool gzip = in.ConsumeIntegralInRange(0, 3) == 0 && !is_shar(f);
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

    std::vector<spec> specs;
    for (int i = 0; i < count && in.remaining_bytes() > 0; ++i)
        specs.push_back(make_spec(in, f, static_cast<size_t>(i)));
    // zip members are read back by the directory or, from a pipe, forward.
    const bool zip_pipe = is_zip(f) && in.ConsumeBool();
    // The GNU ar dialect takes long names from a table the caller writes
    // as the first member.
    const std::string ar_table = f == fmt::ar_gnu && in.ConsumeBool() ? ar_name_table(specs) : "";

    std::vector<written> stored;
    struct ravlo_entry *e = ravlo_entry_new();
    if (!ar_table.empty()) {
        spec table;
        table.path = "//";
        table.perm = 0;
        table.declared = static_cast<int64_t>(ar_table.size());
        ravlo_entry_copy_pathname(e, table.path.c_str());
        ravlo_entry_set_mode(e, RAVLO_IFREG);
        ravlo_entry_set_size(e, table.declared);
        if (ravlo_write_header(a, e) != RAVLO_OK ||
            ravlo_write_data(a, ar_table.data(), ar_table.size()) !=
                static_cast<ssize_t>(ar_table.size()))
            failed("ar name table", a);
        // Read back, the table is a member of its own name, with no data.
        table.declared = 0;
        stored.push_back(written{table, table.path, 0});
    }
    for (const spec &s : specs) {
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
        case fmt::odc:
        case fmt::newc:
            kept = true;
            if (r != (cpio_clamps(s, f) ? RAVLO_WARN : RAVLO_OK))
                mismatch(w, f, "cpio header status", std::to_string(r), ravlo_error_string(a));
            break;
        case fmt::zip:
        case fmt::zip_stored:
            // Files, directories and links; nothing else has a form in zip.
            kept = zip_holds(s);
            if (r != (kept ? RAVLO_OK : RAVLO_FAILED))
                mismatch(w, f, "zip header status", std::to_string(r), ravlo_error_string(a));
            break;
        case fmt::ar_gnu:
        case fmt::ar_bsd:
            // Regular files with a name; a number a field cannot hold is
            // clamped with a warning.
            kept = ar_holds(s, f, ar_table);
            if (r != (kept ? (ar_clamps(s) ? RAVLO_WARN : RAVLO_OK) : RAVLO_FAILED))
                mismatch(w, f, "ar header status", std::to_string(r), ravlo_error_string(a));
            break;
        case fmt::shar:
        case fmt::shar_dump: {
            shar_verdict v = shar_holds(s);
            kept = v == shar_verdict::kept;
            if (r != (v == shar_verdict::refused ? RAVLO_FAILED : RAVLO_OK))
                mismatch(w, f, "shar header status", std::to_string(r), ravlo_error_string(a));
            break;
        }
        }
        if (r == RAVLO_FATAL)
            failed("header", a);
        const bool has_data = s.k == kind::file || (is_ar(f) && s.k == kind::hardlink);
        if (kept && (is_tar(f) || is_cpio(f))) {
            int64_t want_size = has_data ? s.declared : 0;
            expect_eq(w, f, "size left on the entry", w.size, want_size);
        }
        // Data offered for every entry: the writer takes only what it
        // promised (shar takes everything it is given, and keeps it for a
        // file it announced with data).
        ssize_t n = ravlo_write_data(a, s.data.data(), s.data.size());
        if (n < 0)
            failed("data", a);
        if (is_shar(f)) {
            expect_eq(w, f, "data accepted", n, static_cast<int64_t>(s.data.size()));
        } else if (kept) {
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

    if (block_size > 0 && last_block <= 0 && out.bytes.size() % block_size != 0 && !gzip &&
        (is_tar(f) || is_cpio(f))) {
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

    if (is_shar(f)) {
        // No reader: the script itself is checked. With no entry offered
        // there is no script at all.
        if (specs.empty()) {
            if (!out.bytes.empty())
                bad_script("output without entries", out.bytes);
            return 0;
        }
        shar_script_checker script(out.bytes, f == fmt::shar_dump);
        for (const written &w : stored)
            script.entry(w);
        script.end();
        return 0;
    }
    // The end record ends a zip archive: no padding after it.
    if (is_zip(f) && !gzip &&
        (out.bytes.size() < 22 || out.bytes.compare(out.bytes.size() - 22, 4, "PK\5\6") != 0)) {
        fprintf(stderr, "fuzz_roundtrip: zip output of %zu bytes does not end with its end record\n",
                out.bytes.size());
        abort();
    }
    if (is_zip(f) || is_ar(f)) {
        read_back_zip_ar(out.bytes, stored, f, read_size, zip_pipe, zip_pipe || gzip);
        return 0;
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
    for (const written &w : stored) {
        int status = ravlo_read_next_header(r, &got);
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
        expect_data(r, w, f, read_size, want);
    }
    expect_end(r, f, stored.size());
    return 0;
}
