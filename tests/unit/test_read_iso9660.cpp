// The ISO 9660 reader on crafted images: detection, names, dates, Rock Ridge
// entries, continuation areas, relocation, multi-extent files, hard links,
// zisofs, and hostile images that must fail cleanly and fast. Images made by
// the peer tools are read in tests/cli/test_ravtape_iso9660.cpp.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <sys/sysmacros.h>
#include <vector>
#include <zlib.h>

#include "core/ravlo_iso9660_layout.h"
#include "libravlo/ravlo.h"
#include "libravlo/ravlo_entry.h"
#include "support/iso_craft.h"

using namespace ravlo_test;
using ravlo_iso::SECTOR;

namespace {

// Sector of the root directory. Tests pass it both as a directory's own sector and as its parent;
// for the root the two are equal, since its ".." refers to itself.
constexpr uint32_t ROOT = IsoImage::ROOT;

// The fields are copies, so they outlive the reader handle that read_all() finishes. An entry
// without a hard link or symbolic link target has "" there, and `status` is the result of the
// entry's header call, RAVLO_OK or RAVLO_WARN.
struct Member {
    std::string name;
    mode_t mode = 0;
    int64_t size = 0;
    uid_t uid = 0;
    gid_t gid = 0;
    time_t mtime = 0;
    unsigned nlink = 0;
    dev_t rdev = 0;
    std::string hardlink;
    std::string symlink;
    std::string data;
    int status = 0;
    std::string warning; // with a RAVLO_WARN status
};

struct ReadResult {
    std::vector<Member> members;
    // Holds the result of the header call that ended the loop, or of the data call if a file's
    // contents failed first.
    int last_status = 0; // RAVLO_EOF when the image ended cleanly
    std::string error; // of the last call
    std::string format_name;

    // Names come in the order of delivery, so comparing this list checks the reader's ordering as
    // well as its names.
    std::vector<std::string> names() const
    {
        std::vector<std::string> out;
        for (const auto &m : members)
            out.push_back(m.name);
        return out;
    }
    // The first member of that name wins. A missing one fails the test but still gives a valid
    // reference to an empty Member, so the checks that follow can run on; the object is static
    // because a local one would dangle.
    const Member &operator[](const std::string &name) const
    {
        for (const auto &m : members)
            if (m.name == name)
                return m;
        static const Member missing{};
        ADD_FAILURE() << "no member " << name;
        return missing;
    }
};

// Reads every entry with all formats registered; `read_size` 1 hands the
// reader one byte per read.
ReadResult read_all(const std::string &bytes, size_t read_size = 0, const char *options = nullptr)
{
    ReadResult result;
    struct ravlo *a = ravlo_read_new();
    // All formats and filters compete for the input, so an image has to win the detection, and the
    // gzip test can pass through a filter without any setup of its own.
    ravlo_read_support_format_all(a);
    ravlo_read_support_compression_all(a);
    if (options != nullptr) {
        EXPECT_EQ(ravlo_read_set_options(a, options), RAVLO_OK);
    }
    // EXPECT is used throughout this function because the ASSERT macros return without a value and
    // so do not compile in a function that returns one.
    EXPECT_EQ(ravlo_read_open_memory2(a, bytes.data(), bytes.size(), read_size), RAVLO_OK);
    // The bound stops a reader that never reports an end. If it runs out, `last_status` is still
    // RAVLO_OK or RAVLO_WARN, so a test that expects RAVLO_EOF or RAVLO_FATAL fails instead of
    // hanging.
    for (int guard = 0; guard < 100000; ++guard) {
        struct ravlo_entry *e = nullptr;
        int r = ravlo_read_next_header(a, &e);
        result.last_status = r;
        if (r != RAVLO_OK && r != RAVLO_WARN)
            break;
        Member m;
        m.status = r;
        // The text has to be taken now, before the data calls below can replace the handle's
        // message.
        if (r == RAVLO_WARN)
            m.warning = ravlo_error_string(a);
        m.name = ravlo_entry_pathname(e);
        m.mode = ravlo_entry_mode(e);
        m.size = ravlo_entry_size(e);
        m.uid = ravlo_entry_uid(e);
        m.gid = ravlo_entry_gid(e);
        m.mtime = ravlo_entry_mtime(e);
        m.nlink = ravlo_entry_nlink(e);
        m.rdev = ravlo_entry_rdev(e);
        if (const char *h = ravlo_entry_hardlink(e))
            m.hardlink = h;
        if (const char *s = ravlo_entry_symlink(e))
            m.symlink = s;
        const void *buf;
        size_t size;
        int64_t offset;
        int dr;
        while ((dr = ravlo_read_data_block(a, &buf, &size, &offset)) == RAVLO_OK) {
            // Blocks must follow each other without gap or overlap: after 2048 bytes the next
            // block has to report offset 2048. Stretches of zeros must therefore be delivered as
            // data and not skipped.
            EXPECT_EQ(offset, static_cast<int64_t>(m.data.size())) << m.name;
            m.data.append(static_cast<const char *>(buf), size);
        }
        // The member is stored before the data status is examined, so the part of a file read
        // before a failure stays visible. The zisofs failure test relies on this.
        result.members.push_back(m);
        if (dr != RAVLO_EOF) {
            result.last_status = dr;
            break;
        }
    }
    // Message and format name belong to the handle, so both are copied before it is finished.
    result.error = ravlo_error_string(a);
    result.format_name = ravlo_format_name(a) != nullptr ? ravlo_format_name(a) : "";
    ravlo_read_finish(a);
    return result;
}

// The same image read whole and one byte at a time gives the same entries.
ReadResult read_both_ways(const std::string &bytes)
{
    // One-byte reads put every field of the image across a read boundary, which shows code that
    // assumes a whole structure arrives at once. Names, final status and contents are compared;
    // modes, times and warnings are not.
    ReadResult whole = read_all(bytes);
    ReadResult bytewise = read_all(bytes, 1);
    EXPECT_EQ(whole.names(), bytewise.names());
    EXPECT_EQ(whole.last_status, bytewise.last_status);
    // The loop stops at the shorter list, so differing counts are reported by the comparison of
    // names above and not by an access out of range.
    for (size_t i = 0; i < whole.members.size() && i < bytewise.members.size(); ++i)
        EXPECT_EQ(whole.members[i].data, bytewise.members[i].data) << whole.members[i].name;
    return whole;
}

// The system use field for a root directory: the "SP" entry that switches Rock Ridge on for the
// whole image, then "PX" attributes for a directory of mode 0755 with two links.
std::string rr_root_use() { return sp_entry() + px_entry(040755, 2); }

// ---- Detection --------------------------------------------------------------------------

TEST(Iso9660Detection, PlainImageIsRecognisedAndListsItsTree)
{
    IsoImage img;
    // The root lists README before DIR, but DIR lies at sector 22 and README at 23. The expected
    // order follows the sectors, not the records.
    img.directory(ROOT, ROOT, {iso_file(23, 6, "README.;1"), iso_dir(22, "DIR")});
    img.directory(22, ROOT, {iso_file(24, 3, "A.B;1")});
    img.put(23, 0, "hello\n").put(24, 0, "abc");
    ReadResult r = read_both_ways(img.bytes());
    EXPECT_EQ(r.last_status, RAVLO_EOF) << r.error;
    EXPECT_EQ(r.format_name, "ISO9660");
    // Directories first in extent order, then files in data order.
    EXPECT_EQ(r.names(), (std::vector<std::string>{".", "DIR", "README", "DIR/A.B"}));
    EXPECT_EQ(r["README"].data, "hello\n");
    // A plain image carries no permissions, so files get read-only access for the owner and
    // directories get 0700.
    EXPECT_EQ(r["README"].mode, mode_t{0100400});
    EXPECT_EQ(r["DIR"].mode, mode_t{040700});
    // Two links of its own plus one for the subdirectory DIR.
    EXPECT_EQ(r["."].nlink, 3u);
    EXPECT_EQ(r["README"].mtime, 1577934245); // 2020-01-02 03:04:05 UTC
}

TEST(Iso9660Detection, RefusesWhatIsNotAUsableImage)
{
    // A block size other than 2048: the roots would be looked up at the
    // wrong place.
    IsoImage small_blocks;
    small_blocks.primary(16, 32, ROOT, SECTOR, 512);
    small_blocks.directory(ROOT, ROOT, {});
    // The terminator lies past what the bid may look at (sector 22).
    IsoImage late_terminator(24);
    // Boot records fill sectors 17 to 22, which puts the terminator at 23, one sector beyond the
    // limit.
    for (uint32_t n = 17; n < 23; ++n)
        late_terminator.descriptor(n, ravlo_iso::TYPE_BOOT_RECORD, 24, ROOT, SECTOR);
    late_terminator.terminator(23);
    // Two primary descriptors.
    IsoImage two_primaries;
    // The second primary replaces what stood at sector 17, so the terminator has to be written
    // again after it, at 18.
    two_primaries.primary(17, 32, ROOT, SECTOR).terminator(18);
    // (The zeros of the system area then read as an empty tar archive.)
    for (const std::string *bytes :
         {&small_blocks.bytes(), &late_terminator.bytes(), &two_primaries.bytes()}) {
        ReadResult r = read_all(*bytes);
        // Seven characters are compared so that the name with the Rock Ridge suffix would be
        // caught too.
        EXPECT_NE(r.format_name.substr(0, 7), "ISO9660");
        EXPECT_TRUE(r.members.empty());
    }
}

TEST(Iso9660Detection, GzipCompressedImageReadsThroughTheFilter)
{
    IsoImage img;
    img.directory(ROOT, ROOT, {iso_file(22, 5, "F.;1")});
    img.put(22, 0, "data!");
    // compressBound() is meant for the zlib wrapper. The 64 extra bytes leave room for the larger
    // gzip header and trailer, so that one deflate() call can finish.
    std::string gz(compressBound(img.bytes().size()) + 64, '\0');
    z_stream z{};
    // 31 is the largest window, 15 bits, plus 16, which asks zlib for a gzip wrapper.
    ASSERT_EQ(deflateInit2(&z, 9, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY), Z_OK);
    z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(img.bytes().data()));
    z.avail_in = static_cast<uInt>(img.bytes().size());
    z.next_out = reinterpret_cast<Bytef *>(gz.data());
    z.avail_out = static_cast<uInt>(gz.size());
    ASSERT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    // Cuts the unused end of the buffer, which would otherwise follow the gzip stream as stray
    // zeros.
    gz.resize(z.total_out);
    deflateEnd(&z);
    ReadResult r = read_both_ways(gz);
    EXPECT_EQ(r.last_status, RAVLO_EOF) << r.error;
    EXPECT_EQ(r["F"].data, "data!");
}

// ---- Names and dates ----------------------------------------------------------------------

TEST(Iso9660Names, IdentifiersLoseVersionAndFinalDot)
{
    // Only the version ";1" is dropped, and then a final dot: "README.;1" loses both, while "X;2"
    // stays whole. The last case needs its explicit length because the identifier holds a null, at
    // which the name ends.
    const std::pair<std::string, std::string> cases[] = {
        {"README.;1", "README"}, {"A.TXT;1", "A.TXT"}, {"X;2", "X;2"},
        {"NOEXT.", "NOEXT"},     {"D.", "D"},          {std::string("AB\0CD", 5), "AB"}};
    for (const auto &[id, name] : cases) {
        IsoImage img;
        img.directory(ROOT, ROOT, {iso_file(22, 1, id)});
        ReadResult r = read_all(img.bytes());
        // The root comes first as ".", so the file under test is member 1. The ASSERT keeps the
        // index valid.
        ASSERT_EQ(r.members.size(), 2u) << id;
        EXPECT_EQ(r.members[1].name, name) << id;
    }
}

TEST(Iso9660Names, JolietNamesAreUtf16AndTheOptionTurnsThemOff)
{
    IsoImage img;
    // The Joliet descriptor takes sector 17 and names a second root at 22, and the terminator
    // moves to 18. Both trees point to the same data at 23, so which tree was read shows only in
    // the names.
    img.joliet(17, 32, 22).terminator(18);
    img.directory(ROOT, ROOT, {iso_file(23, 2, "CAFE.;1")});
    // "café 𝄞" in UTF-16 big-endian, a surrogate pair included.
    std::string joliet_name = std::string("\0c\0a\0f\0\xe9\0 \xd8\x34\xdd\x1e", 14);
    img.directory(22, 22, {iso_file(23, 2, joliet_name)});
    img.put(23, 0, "ok");
    ReadResult r = read_all(img.bytes());
    EXPECT_EQ(r.last_status, RAVLO_EOF) << r.error;
    // The surrogates D834 and DD1E combine to U+1D11E, which takes four bytes in UTF-8. Converting
    // each half by itself would give two invalid sequences of three bytes.
    EXPECT_EQ(r.names(), (std::vector<std::string>{".", "caf\xc3\xa9 \xf0\x9d\x84\x9e"}));
    EXPECT_EQ(r.members[1].data, "ok");
    // The same image without Joliet falls back to the primary tree, where the identifier "CAFE.;1"
    // loses its version and dot.
    ReadResult plain = read_all(img.bytes(), 0, "iso9660:!joliet");
    EXPECT_EQ(plain.names(), (std::vector<std::string>{".", "CAFE"}));
}

TEST(Iso9660Dates, SevenAndSeventeenByteForms)
{
    using namespace ravlo_iso;
    auto d7 = [](std::string s) { return decode_date7(reinterpret_cast<const unsigned char *>(s.data())); };
    const int64_t noon = 1592222400; // 2020-06-15 12:00:00 UTC
    EXPECT_EQ(d7(iso_date7(2020, 6, 15, 12, 0, 0)), noon);
    // +4 quarters is one hour east: the same fields are an hour earlier.
    EXPECT_EQ(d7(iso_date7(2020, 6, 15, 12, 0, 0, 4)), noon - 3600);
    // 47 quarters west are 11 hours 45 minutes, or 42300 seconds, and local time behind UTC makes
    // the instant later.
    EXPECT_EQ(d7(iso_date7(2020, 6, 15, 12, 0, 0, -47)), noon + 47 * 900);
    // Offsets out of the range writers use leave the fields as UTC.
    EXPECT_EQ(d7(iso_date7(2020, 6, 15, 12, 0, 0, 52)), noon);
    EXPECT_EQ(d7(iso_date7(2020, 6, 15, 12, 0, 0, -48)), noon);
    // Dates before the epoch and in leap years.
    EXPECT_EQ(d7(iso_date7(1969, 12, 31, 23, 59, 59)), -1);
    // 2000 is a leap year because 400 divides it. Leaving out 29 February would put this date one
    // day too early.
    EXPECT_EQ(d7(iso_date7(2000, 3, 1, 0, 0, 0)), 951868800);
    // Sixteen digits run from the year down to hundredths of a second. The seventeenth byte is
    // binary, the same offset in quarters of an hour as in the short form, and so is appended
    // separately.
    std::string d17 = "2020061512000000";
    d17 += '\0';
    EXPECT_EQ(decode_date17(reinterpret_cast<const unsigned char *>(d17.data())), noon);
    // 8 quarters are two hours east, hence 7200 seconds less.
    d17[16] = 8;
    EXPECT_EQ(decode_date17(reinterpret_cast<const unsigned char *>(d17.data())), noon - 7200);
}

// ---- Rock Ridge ---------------------------------------------------------------------------

TEST(Iso9660RockRidge, AttributesNamesTimesAndDevices)
{
    IsoImage img;
    std::string hello = px_entry(0100644, 1, 1000, 100) + nm_entry("hello.txt") +
                        tf_entry_modify(iso_date7(2021, 5, 6, 7, 8, 9));
    // The first part carries the flag that says the name goes on, so the reader has to join both
    // parts into "first-second".
    std::string joined = nm_entry("first-", ravlo_iso::NM_CONTINUE) + nm_entry("second");
    // The two halves of "PN" hold major and minor number here. The next line has a zero high half
    // and the whole device number in the low one; both forms must end up as the same kind of
    // `rdev`.
    std::string device = px_entry(020644) + nm_entry("tty") + pn_entry(4, 5);
    std::string old_device = px_entry(060600) + nm_entry("disk") + pn_entry(0, makedev(8, 1));
    img.directory(ROOT, ROOT,
                  {iso_file(23, 2, "HELLO.TXT;1", hello), iso_file(24, 1, "J.;1", joined),
                   iso_file(25, 0, "TTY.;1", device), iso_file(25, 0, "DISK.;1", old_device)},
                  rr_root_use());
    img.put(23, 0, "hi").put(24, 0, "j");
    ReadResult r = read_both_ways(img.bytes());
    EXPECT_EQ(r.last_status, RAVLO_EOF) << r.error;
    EXPECT_EQ(r.format_name, "ISO9660 with Rockridge extensions");
    const Member &h = r["hello.txt"];
    EXPECT_EQ(h.mode, mode_t{0100644});
    EXPECT_EQ(h.uid, 1000u);
    EXPECT_EQ(h.gid, 100u);
    // The "TF" time replaces the date of the directory record, which would give the January 2020
    // time seen in the plain image.
    EXPECT_EQ(h.mtime, 1620284889);
    EXPECT_EQ(h.data, "hi");
    EXPECT_EQ(r["first-second"].data, "j");
    EXPECT_EQ(r["tty"].rdev, makedev(4, 5));
    EXPECT_EQ(r["disk"].rdev, makedev(8, 1));
    EXPECT_EQ(r["."].mode, mode_t{040755});
}

TEST(Iso9660RockRidge, SymbolicLinkComponents)
{
    using C = std::vector<std::pair<unsigned char, std::string>>;
    // There are two levels of continuation. The flag on a component joins the next text without a
    // slash, so "a" and "b" give "ab". The flag on the entry says that another "SL" follows, and
    // whether a slash goes between them still depends on the last component: "one" and "two" give
    // "one/two", while "thr" and "ee" give "three".
    struct Case {
        std::string entries, target;
    } cases[] = {
        {sl_entry(C{{0, "usr"}, {0, "lib"}}), "usr/lib"},
        {sl_entry(C{{ravlo_iso::SL_COMPONENT_ROOT, ""}, {0, "etc"}}), "/etc"},
        {sl_entry(C{{ravlo_iso::SL_COMPONENT_CONTINUE, "a"}, {0, "b"}}), "ab"},
        {sl_entry(C{{ravlo_iso::SL_COMPONENT_PARENT, ""}, {ravlo_iso::SL_COMPONENT_CURRENT, ""},
                    {0, "x"}}),
         ".././x"},
        // A target split between entries, after a whole component and in
        // the middle of one, as writers do for long targets.
        {sl_entry(C{{0, "one"}}, ravlo_iso::SL_CONTINUE) + sl_entry(C{{0, "two"}}), "one/two"},
        {sl_entry(C{{ravlo_iso::SL_COMPONENT_CONTINUE, "thr"}}, ravlo_iso::SL_CONTINUE) +
             sl_entry(C{{0, "ee"}}),
         "three"},
    };
    for (const Case &c : cases) {
        IsoImage img;
        img.directory(ROOT, ROOT, {iso_file(22, 0, "L.;1", px_entry(0120777) + nm_entry("l") + c.entries)},
                      rr_root_use());
        ReadResult r = read_all(img.bytes());
        ASSERT_EQ(r.members.size(), 2u) << c.target;
        EXPECT_EQ(r.members[1].symlink, c.target);
    }
}

TEST(Iso9660RockRidge, SymbolicLinkComponentLengthsAreCheckedForEveryFlag)
{
    // Each component claims more bytes than its entry holds: nothing may be
    // read past the entry (the sanitizer build catches a stray read), and
    // what came before stays.
    for (unsigned char flag : {0x00, 0x01, 0x02, 0x04, 0x08, 0x10, 0x20, 0x40}) {
        std::string sl = sl_entry({{0, "ok"}, {flag, "zz"}});
        // A component is a flag byte, a length byte and its text. With "zz" as the last two bytes,
        // the length sits third from the end; it claims 200 where 2 remain.
        sl[sl.size() - 3] = static_cast<char>(200); // the second component's length
        IsoImage img;
        img.directory(ROOT, ROOT, {iso_file(22, 0, "L.;1", px_entry(0120777) + nm_entry("l") + sl)},
                      rr_root_use());
        ReadResult r = read_all(img.bytes());
        ASSERT_EQ(r.members.size(), 2u) << int{flag};
        // The unusable component must not leave a trailing slash behind "ok" either.
        EXPECT_EQ(r.members[1].symlink, "ok") << int{flag};
    }
}

TEST(Iso9660RockRidge, ContinuationAreasCarryTheRestOfARecord)
{
    IsoImage img;
    // The name starts in the record and ends in a continuation area, which
    // itself continues further on in the same block.
    std::string first = nm_entry("a-long-", ravlo_iso::NM_CONTINUE) + ce_entry(23, 100, 40);
    // The "CE" entry sends the reader to sector 23, offset 100, for 40 bytes. The area there ends
    // with a "CE" to offset 300, so both steps go forward in the stream.
    img.directory(ROOT, ROOT, {iso_file(24, 1, "N.;1", px_entry(0100600) + first)}, rr_root_use());
    std::string second = nm_entry("name-", ravlo_iso::NM_CONTINUE) + ce_entry(23, 300, 20);
    // The area must hold the whole of `second`: 10 bytes of name entry and 28 of "CE" make 38. If
    // it were longer, the declared 40 bytes would cut the second "CE" short.
    ASSERT_LE(second.size(), 40u);
    img.put(23, 100, second).put(23, 300, nm_entry("end")).put(24, 0, "n");
    ReadResult r = read_both_ways(img.bytes());
    EXPECT_EQ(r.last_status, RAVLO_EOF) << r.error;
    EXPECT_EQ(r.names(), (std::vector<std::string>{".", "a-long-name-end"}));
}

TEST(Iso9660RockRidge, StEndsOnlyItsOwnArea)
{
    IsoImage img;
    img.directory(ROOT, ROOT,
                  {iso_file(23, 1, "A.;1", nm_entry("first") + st_entry() + nm_entry("ignored")),
                   iso_file(24, 1, "B.;1", nm_entry("second") + px_entry(0100640))},
                  rr_root_use());
    // "ST" stops the parsing of A's area, so "ignored" has no effect on its name, but B's record
    // has to be parsed again from the start.
    ReadResult r = read_all(img.bytes());
    EXPECT_EQ(r.names(), (std::vector<std::string>{".", "first", "second"}));
    EXPECT_EQ(r["second"].mode, mode_t{0100640});
}

TEST(Iso9660RockRidge, NoSpOnTheRootMeansNoRockRidge)
{
    IsoImage img;
    // The name entry is well formed, but without "SP" on the root it must not be interpreted, so
    // the file keeps its ISO name.
    img.directory(ROOT, ROOT, {iso_file(22, 1, "A.;1", nm_entry("renamed"))});
    ReadResult r = read_all(img.bytes());
    EXPECT_EQ(r.format_name, "ISO9660");
    EXPECT_EQ(r.names(), (std::vector<std::string>{".", "A"}));
}

// rr_moved/deep (at 24) belongs below a/b (at 23), where a "CL" link points
// to it; its own subdirectory and file follow it there.
IsoImage relocation_image()
{
    // By sector: a is 22, b 23, rr_moved 26, deep 27 and sub 28, with f's data at 30. The image
    // has 40 sectors to leave room for them.
    IsoImage img(40);
    img.directory(ROOT, ROOT,
                  {iso_dir(22, "A", px_entry(040755) + nm_entry("a")),
                   iso_dir(26, "RR_MOVED", px_entry(040755) + nm_entry("rr_moved"))},
                  rr_root_use());
    img.directory(22, ROOT, {iso_dir(23, "B", px_entry(040755) + nm_entry("b"))});
    // The placeholder looks like an empty file without an extent of its own; its "CL" entry gives
    // sector 27 as the real directory.
    img.directory(23, 22, {iso_file(0, 0, "DEEP", px_entry(040755) + nm_entry("deep") + cl_entry(27))});
    // "RE" marks the directory as relocated, so it is not to be listed at this place as long as a
    // link claims it.
    img.directory(26, ROOT, {iso_dir(27, "DEEP", px_entry(040755) + nm_entry("deep") + re_entry())});
    img.directory(27, 26,
                  {iso_dir(28, "SUB", px_entry(040755) + nm_entry("sub")),
                   iso_file(30, 4, "F.;1", px_entry(0100644) + nm_entry("f"))});
    img.directory(28, 27, {});
    img.put(30, 0, "deep");
    return img;
}

TEST(Iso9660Relocation, DeepDirectoriesGoBackBelowTheirLink)
{
    ReadResult r = read_both_ways(relocation_image().bytes());
    EXPECT_EQ(r.last_status, RAVLO_EOF) << r.error;
    EXPECT_EQ(r.names(),
              (std::vector<std::string>{".", "a", "a/b", "a/b/deep", "a/b/deep/sub", "a/b/deep/f"}));
    EXPECT_EQ(r["a/b/deep/f"].data, "deep");
    // Two links of its own plus one for deep, which has been moved in. The count must follow the
    // relocation and not the records of the image.
    EXPECT_EQ(r["a/b"].nlink, 3u);
    EXPECT_EQ(r["."].nlink, 3u); // a, and no longer rr_moved
}

TEST(Iso9660Relocation, AnOrphanedRelocatedDirectoryIsStillDelivered)
{
    IsoImage img = relocation_image();
    // Writes an empty directory over b's sector, so nothing claims the relocated directory any
    // more.
    img.directory(23, 22, {}); // the link is gone
    ReadResult r = read_all(img.bytes());
    EXPECT_EQ(r.last_status, RAVLO_EOF) << r.error;
    EXPECT_EQ(r["rr_moved/deep/f"].data, "deep");
    // The seven are ".", a, a/b, rr_moved, rr_moved/deep and its sub and f. Without the link
    // rr_moved appears again, since it still has contents of its own.
    EXPECT_EQ(r.members.size(), 7u);
}

TEST(Iso9660Relocation, ALinkThatWouldMakeALoopIsRefused)
{
    // The link lives below the very directory it would move.
    IsoImage img(40);
    img.directory(ROOT, ROOT, {iso_dir(26, "RR_MOVED", px_entry(040755) + nm_entry("rr_moved"))},
                  rr_root_use());
    img.directory(26, ROOT, {iso_dir(27, "R", px_entry(040755) + nm_entry("r") + re_entry())});
    img.directory(27, 26, {iso_dir(28, "A", px_entry(040755) + nm_entry("a"))});
    // Following this link would put r below a, which lies below r itself, and a walk up the
    // parents to build a path would never reach the root. The link is dropped, and the file f next
    // to it is still read.
    img.directory(28, 27, {iso_file(0, 0, "R", px_entry(040755) + nm_entry("r") + cl_entry(27)),
                           iso_file(30, 1, "F.;1", nm_entry("f"))});
    ReadResult r = read_all(img.bytes());
    EXPECT_EQ(r.last_status, RAVLO_EOF) << r.error;
    EXPECT_EQ(r.names(),
              (std::vector<std::string>{".", "rr_moved", "rr_moved/r", "rr_moved/r/a", "rr_moved/r/a/f"}));
    // The warning arises while the tree is read, so it arrives with the first entry delivered, the
    // root.
    EXPECT_EQ(r.members[0].status, RAVLO_WARN);
}

// ---- Data: multi-extent files, hard links, placement ------------------------------------

TEST(Iso9660Data, MultiExtentFileIsOneEntry)
{
    IsoImage img;
    // Three records of one name form the file; the flag on the first two says that more follow.
    // Sector 25 is left out, so the reader has to skip a gap within the file as well: 2048 + 2048
    // + 5 gives 4101 bytes.
    img.directory(ROOT, ROOT,
                  {IsoRecord{23, 2048, ravlo_iso::FLAG_MULTI_EXTENT, "BIG.;1", ""},
                   IsoRecord{24, 2048, ravlo_iso::FLAG_MULTI_EXTENT, "BIG.;1", ""},
                   IsoRecord{26, 5, 0, "BIG.;1", ""}, iso_file(27, 3, "AFTER.;1")});
    img.put(23, 0, std::string(2048, 'a')).put(24, 0, std::string(2048, 'b')).put(26, 0, "ccccc");
    img.put(27, 0, "end");
    ReadResult r = read_both_ways(img.bytes());
    EXPECT_EQ(r.last_status, RAVLO_EOF) << r.error;
    EXPECT_EQ(r.names(), (std::vector<std::string>{".", "BIG", "AFTER"}));
    EXPECT_EQ(r["BIG"].size, 4101);
    EXPECT_EQ(r["BIG"].data, std::string(2048, 'a') + std::string(2048, 'b') + "ccccc");
    EXPECT_EQ(r["AFTER"].data, "end");
}

TEST(Iso9660Data, SharedExtentsAreHardLinksAndEmptyFilesNeverAre)
{
    IsoImage img;
    // ONE and TWO share sector 23, and a stream can deliver it only once, so the second becomes a
    // link with size 0. E1 and E2 share a location too, but without data that says nothing about
    // being the same file.
    img.directory(ROOT, ROOT,
                  {iso_file(23, 4, "ONE.;1"), iso_file(23, 4, "TWO.;1"), iso_file(24, 0, "E1.;1"),
                   iso_file(24, 0, "E2.;1")});
    img.put(23, 0, "same");
    ReadResult r = read_all(img.bytes());
    EXPECT_EQ(r.last_status, RAVLO_EOF) << r.error;
    EXPECT_EQ(r["ONE"].data, "same");
    // The count already covers TWO, although ONE is delivered first, so the group has to be known
    // before its first member goes out.
    EXPECT_EQ(r["ONE"].nlink, 2u);
    EXPECT_EQ(r["TWO"].hardlink, "ONE");
    EXPECT_EQ(r["TWO"].size, 0);
    EXPECT_EQ(r["E1"].hardlink, "");
    EXPECT_EQ(r["E2"].hardlink, "");
}

TEST(Iso9660Data, RockRidgeSerialNumbersMakeLinkGroups)
{
    IsoImage img;
    // Serial number 77 joins the files even though their data lies in different sectors. Y is then
    // a link to x, and its own "y" is not delivered.
    img.directory(ROOT, ROOT,
                  {iso_file(23, 1, "X.;1", px_entry_serial(0100644, 77) + nm_entry("x")),
                   iso_file(24, 1, "Y.;1", px_entry_serial(0100644, 77) + nm_entry("y"))},
                  rr_root_use());
    img.put(23, 0, "x").put(24, 0, "y");
    ReadResult r = read_all(img.bytes());
    EXPECT_EQ(r["x"].data, "x");
    EXPECT_EQ(r["y"].hardlink, "x");
}

TEST(Iso9660Data, FilesWithoutDataDoNotEndTheTreeReading)
{
    // An empty file given extent 0 (as some writers do) sorts before every
    // directory; the directories must still be read.
    IsoImage img;
    // D at sector 22 is behind the empty file in sector order. Taking that file as the start of
    // the data area would leave D's contents unread.
    img.directory(ROOT, ROOT, {iso_file(0, 0, "EMPTY.;1"), iso_dir(22, "D")});
    img.directory(22, ROOT, {iso_file(23, 2, "F.;1")});
    img.put(23, 0, "ff");
    ReadResult r = read_all(img.bytes());
    EXPECT_EQ(r.last_status, RAVLO_EOF) << r.error;
    EXPECT_EQ(r["D/F"].data, "ff");
    EXPECT_EQ(r["EMPTY"].size, 0);
}

TEST(Iso9660Data, DataBehindTheStreamIsWarnedAboutNotRead)
{
    // F's data lies inside the directory area already passed.
    IsoImage img;
    // Sector 16 holds the primary descriptor, which the reader has passed before it knows the
    // tree. G lies ahead and has to be read normally, so the warning for F must not end the
    // reading.
    img.directory(ROOT, ROOT, {iso_file(16, 10, "F.;1"), iso_file(23, 2, "G.;1")});
    img.put(23, 0, "gg");
    ReadResult r = read_all(img.bytes());
    EXPECT_EQ(r.last_status, RAVLO_EOF) << r.error;
    EXPECT_EQ(r["F"].status, RAVLO_WARN);
    EXPECT_EQ(r["F"].data, "");
    EXPECT_EQ(r["G"].data, "gg");
}

TEST(Iso9660Data, DirectoriesTheStreamHasPassedAreEntriesWithoutContents)
{
    // D's extent lies after F's data: D is listed, its contents are not.
    IsoImage after_data;
    // F's data at 22 is delivered before the reader reaches D at 23. The file G inside D is
    // missing from the expected names, yet the image still ends with RAVLO_EOF.
    after_data.directory(ROOT, ROOT, {iso_file(22, 1, "F.;1"), iso_dir(23, "D")});
    after_data.directory(23, ROOT, {iso_file(24, 1, "G.;1")});
    ReadResult r = read_all(after_data.bytes());
    EXPECT_EQ(r.last_status, RAVLO_EOF) << r.error;
    EXPECT_EQ(r.names(), (std::vector<std::string>{".", "F", "D"}));

    // Two records of one directory extent: the second comes too late.
    IsoImage twice;
    twice.directory(ROOT, ROOT, {iso_dir(22, "D1"), iso_dir(22, "D2")});
    twice.directory(22, ROOT, {iso_file(23, 1, "X.;1")});
    r = read_all(twice.bytes());
    EXPECT_EQ(r.last_status, RAVLO_EOF) << r.error;
    EXPECT_EQ(r.names(), (std::vector<std::string>{".", "D1", "D2", "D1/X"}));
    // After sector 22 has been read for D1 the stream stands at 23 * 2048 = 47104, and D2 would
    // start at 22 * 2048 = 45056.
    EXPECT_EQ(r.members[0].warning, "Ignoring out-of-order directory (D2) 47104 > 45056");

    // A directory that runs past the end of the volume.
    IsoImage beyond;
    // The record claims ten sectors from 30 on. Only the warning tells of it; the entry itself is
    // no reason to fail.
    beyond.directory(ROOT, ROOT, {iso_dir(30, "D", "", 10 * SECTOR)});
    r = read_all(beyond.bytes());
    EXPECT_EQ(r.last_status, RAVLO_EOF) << r.error;
    EXPECT_EQ(r.members[0].warning, "Directory is beyond end-of-media: D");
}

// ---- zisofs -------------------------------------------------------------------------------

std::string zlib_block(const std::string &data)
{
    // `size` goes in as the room available and comes out as the length written, to which the
    // buffer is then cut. The pointers of the block table depend on that exact length.
    uLongf size = compressBound(data.size());
    std::string out(size, '\0');
    EXPECT_EQ(compress(reinterpret_cast<Bytef *>(out.data()), &size,
                       reinterpret_cast<const Bytef *>(data.data()), data.size()),
              Z_OK);
    out.resize(size);
    return out;
}

// A zisofs body of `size` bytes in blocks of 2^log2; blocks given as "" are
// stored as blocks of zeros.
std::string zisofs_body(uint32_t size, unsigned log2, const std::vector<std::string> &blocks,
                        unsigned header_log2 = 0)
{
    // The header has 16 bytes: eight of magic, the uncompressed size in little-endian order, the
    // header size divided by 4, the exponent and two zeros. The pointer table follows directly.
    std::string header(reinterpret_cast<const char *>(ravlo_iso::ZISOFS_MAGIC), 8);
    header += std::string(4, '\0');
    ravlo_le32enc(header.data() + 8, size);
    header += static_cast<char>(ravlo_iso::ZISOFS_HEADER_SIZE_4);
    // `header_log2` changes only this byte, which lets a test make the header disagree with the
    // "ZF" entry. The blocks themselves are taken as the caller cut them, whatever the exponent
    // says.
    header += static_cast<char>(header_log2 != 0 ? header_log2 : log2);
    header += std::string(2, '\0');
    // Offset of the first block, behind the header and one pointer more than there are blocks:
    // with three blocks, 16 + 4 * 4 = 32.
    uint32_t at = static_cast<uint32_t>(header.size() + 4 * (blocks.size() + 1));
    std::string table, data;
    for (const std::string &b : blocks) {
        table += std::string(4, '\0');
        ravlo_le32enc(table.data() + table.size() - 4, at);
        // An empty block adds no bytes, so its pointer equals the next one. That equality is how a
        // block of zeros is marked.
        std::string z = b.empty() ? "" : zlib_block(b);
        data += z;
        at += static_cast<uint32_t>(z.size());
    }
    // The extra pointer marks the end of the last block, because each block runs from its own
    // pointer up to the next.
    table += std::string(4, '\0');
    ravlo_le32enc(table.data() + table.size() - 4, at);
    return header + table + data;
}

ReadResult read_zisofs(const std::string &body, unsigned zf_log2, uint32_t zf_size)
{
    // The body starts at sector 23, so the nine sectors up to 32 cover the rounding down of the
    // division.
    IsoImage img(32 + static_cast<uint32_t>(body.size() / SECTOR));
    // The directory record gives the compressed length and the "ZF" entry the uncompressed size
    // and exponent, which the reader has to find again in the body's own header.
    img.directory(ROOT, ROOT,
                  {iso_file(23, static_cast<uint32_t>(body.size()), "Z.;1",
                            px_entry(0100644) + nm_entry("z") + zf_entry(zf_log2, zf_size))},
                  rr_root_use());
    img.put(23, 0, body);
    return read_both_ways(img.bytes());
}

TEST(Iso9660Zisofs, BlocksDecompressAndZeroBlocksFillOnlyToTheSize)
{
    std::string a(32768, 'a');
    std::string tail = "the end";
    // Two full blocks and the 7 bytes of "the end" make 65543. The middle one is stored as zeros,
    // between two compressed ones.
    ReadResult r = read_zisofs(zisofs_body(32768 * 2 + 7, 15, {a, "", tail}), 15, 32768 * 2 + 7);
    EXPECT_EQ(r.last_status, RAVLO_EOF) << r.error;
    EXPECT_EQ(r["z"].size, 32768 * 2 + 7);
    EXPECT_EQ(r["z"].data, a + std::string(32768, '\0') + tail);
    // A file of zeros ending in a short zero block: 40000 bytes, not 65536.
    ReadResult zeros = read_zisofs(zisofs_body(40000, 15, {"", ""}), 15, 40000);
    EXPECT_EQ(zeros.last_status, RAVLO_EOF) << zeros.error;
    EXPECT_EQ(zeros["z"].data, std::string(40000, '\0'));
}

TEST(Iso9660Zisofs, HostileBodiesFailCleanly)
{
    std::string block(32768, 'q');
    std::string good = zisofs_body(32768, 15, {block});
    // 101 block pointers cannot fit in a file of 20 bytes.
    std::string table_too_big = zisofs_body(32768 * 100, 15, {});
    std::string backwards = good;
    // With one block the table has its start pointer at 16 and its end pointer at 20. The start is
    // 24, so an end of 16 gives the block a negative length.
    ravlo_le32enc(backwards.data() + 20, 16); // the end pointer before the start
    // `log2` and `size` go into the "ZF" entry and may contradict the body. Exponents 14 and 18
    // lie just outside the 15 to 17 that zisofs uses.
    struct Case {
        const char *what;
        std::string body;
        unsigned log2;
        uint32_t size;
        const char *error;
    } cases[] = {
        {"exponent 14", zisofs_body(16384, 14, {std::string(16384, 'x')}), 14, 16384,
         "Illegal zisofs file body"},
        {"exponent 18", zisofs_body(32768, 18, {block}), 18, 32768, "Illegal zisofs file body"},
        {"header and ZF disagree", zisofs_body(32768, 15, {block}, 16), 15, 32768,
         "Illegal zisofs file body"},
        {"size disagrees", good, 15, 32767, "Illegal zisofs file body"},
        {"pointer table larger than the file", table_too_big, 15, 32768 * 100,
         "Illegal zisofs file body"},
        {"pointers going backwards", backwards, 15, 32768, "Illegal zisofs block pointers"},
        // A block that holds more than the file has room for.
        {"block past the size", zisofs_body(100, 15, {std::string(200, 'y')}), 15, 100,
         "zisofs block decompresses past its size"},
        {"short block", zisofs_body(32768, 15, {std::string(100, 'y')}), 15, 32768,
         "Truncated zisofs block"},
    };
    for (const Case &c : cases) {
        ReadResult r = read_zisofs(c.body, c.log2, c.size);
        EXPECT_EQ(r.last_status, RAVLO_FATAL) << c.what;
        EXPECT_EQ(r.error, c.error) << c.what;
        // The member is there although its data failed, because read_all() stores it before it
        // looks at the data status.
        ASSERT_FALSE(r.members.empty());
        // Whatever came out before the error may not exceed the promised size, even when a block
        // holds more: 200 bytes for a file of 100.
        EXPECT_LE(r.members.back().data.size(), c.size) << c.what;
    }
}

// ---- Hostile images -------------------------------------------------------------------------

TEST(Iso9660Hostile, ContinuationAreasThatLoopOrLeaveTheImageAreRefused)
{
    const std::string invalid = "Invalid location in SUSP \"CE\" extension";
    struct Case {
        const char *what;
        std::string use;           // of the file's record
        std::string continuation;  // at sector 23, offset 0
        std::string error;
    } cases[] = {
        {"into the directory already read", ce_entry(ROOT, 0, 100), "", invalid},
        {"outside the image", ce_entry(5000, 0, 100), "", invalid},
        {"past its block", ce_entry(23, 2000, 100), "", invalid},
        {"back to itself", ce_entry(23, 0, 28), ce_entry(23, 0, 28), invalid},
        {"back into the same block", ce_entry(23, 100, 28), ce_entry(23, 50, 28), invalid},
    };
    for (const Case &c : cases) {
        IsoImage img;
        img.directory(ROOT, ROOT, {iso_file(24, 1, "F.;1", nm_entry("f") + c.use)}, rr_root_use());
        // The same bytes go to offsets 0 and 100, so a case finds its area at whichever of the two
        // its first "CE" names. The third case fails by arithmetic: 2000 + 100 runs past the 2048
        // bytes of a block.
        img.put(23, 0, c.continuation);
        img.put(23, 100, c.continuation);
        ReadResult r = read_all(img.bytes());
        EXPECT_EQ(r.last_status, RAVLO_FATAL) << c.what;
        EXPECT_EQ(r.error, c.error) << c.what;
    }
}

TEST(Iso9660Hostile, ContinuationChainsAreCapped)
{
    // Each area holds nothing but a "CE" to the next one, forward through
    // the blocks: a chain far longer than any record needs.
    const uint32_t first = 23, blocks = 20;
    // The two spare sectors keep the target of the very last "CE" inside the image, so that its
    // location is not what gets refused.
    IsoImage img(first + blocks + 2);
    img.directory(ROOT, ROOT, {iso_file(0, 0, "F.;1", ce_entry(first, 0, 28))}, rr_root_use());
    for (uint32_t b = 0; b < blocks; ++b)
        for (uint32_t at = 0; at + 2 * 28 <= SECTOR; at += 28) {
            // Areas of 28 bytes start at 0, 28 and so on up to 1988, which makes 72 in a sector;
            // the one at 1988 leads to the next sector. Over 20 sectors that is a chain of 1440
            // links, each going forward, so only a limit on their number can end it.
            bool last = at + 3 * 28 > SECTOR;
            img.put(first + b, at, last ? ce_entry(first + b + 1, 0, 28) : ce_entry(first + b, at + 28, 28));
        }
    ReadResult r = read_all(img.bytes());
    EXPECT_EQ(r.last_status, RAVLO_FATAL);
    EXPECT_EQ(r.error, "Too many SUSP \"CE\" continuation areas for one file");
}

TEST(Iso9660Hostile, LocationsAreUnsignedAndNeverWrap)
{
    // 2^21 blocks of 2048 bytes is 2^32: a 32-bit product would wrap to the
    // start of the image and read the decoy at sector 25 as the file.
    IsoImage wraps(32, (1u << 21) + 100);
    // (2^21 + 25) * 2048 is 2^32 + 51200, and 51200 is the byte offset of sector 25. The volume
    // claims enough blocks for the location to pass as inside, but the image has only 32 sectors,
    // so the read has to fail for lack of input.
    wraps.directory(ROOT, ROOT, {iso_file((1u << 21) + 25, 5, "F.;1")});
    wraps.put(25, 0, "decoy");
    ReadResult r = read_all(wraps.bytes());
    EXPECT_EQ(r.last_status, RAVLO_FATAL);
    for (const Member &m : r.members)
        EXPECT_NE(m.data, "decoy");
    // A location with its top bit set is past a small volume, not before it.
    IsoImage negative;
    // Read as a signed number, this location would be negative and pass a simple check against the
    // volume's size.
    negative.directory(ROOT, ROOT, {iso_file(0xF0000000u, 5, "F.;1")});
    r = read_all(negative.bytes());
    EXPECT_EQ(r.last_status, RAVLO_FATAL);
    EXPECT_EQ(r.error, "Invalid location of extent of file");
}

TEST(Iso9660Hostile, HugeDirectoriesAndDeepTreesAreNotRead)
{
    // A directory claiming 64 MiB (the volume claims room for it).
    IsoImage huge(32, 40000);
    // 64 MiB are 32768 sectors, so the directory would end at 32790, below the claimed 40000. Only
    // a limit on directory size can refuse it, and F must still be read.
    huge.directory(ROOT, ROOT, {iso_dir(22, "BIG", "", 64u << 20), iso_file(23, 2, "F.;1")});
    huge.put(23, 0, "ok");
    ReadResult r = read_all(huge.bytes());
    EXPECT_EQ(r.last_status, RAVLO_EOF) << r.error;
    EXPECT_EQ(r["F"].data, "ok");
    EXPECT_EQ(r.members[0].status, RAVLO_WARN);
    EXPECT_EQ(r.members[0].warning, "Ignoring directory of 67108864 bytes: BIG");

    // A chain of directories deeper than any path may be.
    const uint32_t depth = 1100;
    IsoImage deep(ROOT + depth + 2);
    uint32_t parent = ROOT;
    deep.directory(ROOT, ROOT, {iso_dir(ROOT + 1, "D")});
    // Each directory holds just the next one, and the last is empty. `parent` trails by one level
    // to supply the "..".
    for (uint32_t n = ROOT + 1; n <= ROOT + depth; ++n) {
        deep.directory(n, parent, n < ROOT + depth ? std::vector<IsoRecord>{iso_dir(n + 1, "D")}
                                                   : std::vector<IsoRecord>{});
        parent = n;
    }
    r = read_all(deep.bytes());
    EXPECT_EQ(r.last_status, RAVLO_EOF) << r.error;
    ASSERT_FALSE(r.members.empty());
    // Each level adds the two characters of "/D", so all 1100 would give a path of 2199. The limit
    // of 2048 shows that the reader stopped descending, while RAVLO_EOF shows that it did not give
    // up the image.
    EXPECT_LE(r.members.back().name.size(), 2 * 1024u);
}

TEST(Iso9660Hostile, MalformedRecordsAreFatal)
{
    struct Case {
        const char *what;
        std::string record;
        const char *error;
    } cases[] = {
        {"record shorter than its fields", std::string{20} + std::string(19, '\0'),
         "Invalid length of directory record"},
        {"identifier longer than the record",
         [] {
             std::string r = iso_record(iso_file(22, 1, "NAME.;1"));
             // The record is valid until its name length claims 100 bytes, far more than the
             // record has after its fixed fields.
             r[ravlo_iso::dr::NAME_LENGTH.offset] = 100;
             return r;
         }(),
         "Invalid length of file identifier"},
    };
    for (const Case &c : cases) {
        IsoImage img;
        img.directory(ROOT, ROOT, {});
        // "." and ".." take 34 bytes each, so offset 68 is where the reader expects the next
        // record.
        img.put(ROOT, 68, c.record); // after "." and ".."
        ReadResult r = read_all(img.bytes());
        EXPECT_EQ(r.last_status, RAVLO_FATAL) << c.what;
        EXPECT_EQ(r.error, c.error) << c.what;
    }
}

TEST(Iso9660Hostile, TruncatedImagesFail)
{
    IsoImage img(40);
    img.directory(ROOT, ROOT, {iso_file(35, 4000, "F.;1")});
    // The 4000 bytes of F fill sector 35 and part of 36. The cut keeps sectors 0 to 35, so the
    // tree is whole and the file ends after 2048 bytes.
    std::string cut = img.bytes().substr(0, 36 * SECTOR);
    ReadResult r = read_all(cut);
    EXPECT_EQ(r.last_status, RAVLO_FATAL);
    EXPECT_EQ(r.error, "Truncated input file");
}

} // namespace
