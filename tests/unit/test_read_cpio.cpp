// The cpio reader: archives made by GNU cpio in every header variant, crafted
// big-endian binary headers, resynchronisation, hard links, and hostile
// headers.
#include <gtest/gtest.h>

#include <cerrno>
#include <map>
#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <vector>

#include "libravlo/ravlo.h"
#include "libravlo/ravlo_entry.h"
#include "support/cpio_craft.h"
#include "support/harness.h"
#include "support/tar_craft.h"

using namespace ravlo_test;

namespace {

// Plain copy of what an entry reports, so the checks can run after read_all has finished the
// handle. The initialisers double as the value of a member that was not found.
struct Member {
    std::string name{};
    mode_t mode = 0;
    int64_t size = 0;
    uid_t uid = 0;
    gid_t gid = 0;
    time_t mtime = 0;
    unsigned nlink = 0;
    int64_t ino = 0;
    dev_t rdevmajor = 0, rdevminor = 0;
    std::string hardlink{}; // empty: none
    std::string symlink{};
    // Kept apart from the string, so a test can tell "no link target was reported" from a target
    // that is empty.
    bool has_hardlink = false;
    std::string data{};
    int status = 0; // of its header
};

// Outcome of one pass over an archive. When reading fails, members still holds what came before
// the failure, including a member whose data broke off.
struct ReadResult {
    std::vector<Member> members;
    int last_status = 0; // RAVLO_EOF when the archive ended cleanly
    std::string error;
    std::string format_name;
    int format_code = 0;
};

// Reads every member; `read_size` 1 hands the reader one byte per read.
ReadResult read_all(const std::string &bytes, size_t read_size = 0, bool skip_data = false)
{
    // Opens the bytes from memory with the cpio reader alone, then alternates between header and
    // data calls until a header call returns something other than OK or WARN, or a data call ends
    // in anything but EOF. With skip_data set it goes from header to header and leaves the bodies
    // unread.
    ReadResult result;
    struct ravlo *a = ravlo_read_new();
    EXPECT_EQ(ravlo_read_support_format_cpio(a), RAVLO_OK);
    EXPECT_EQ(ravlo_read_open_memory2(a, bytes.data(), bytes.size(), read_size), RAVLO_OK);
    // The bound turns a reader that never reaches an end into a failed test instead of a hang. It
    // must stay above the largest archive used here, the 40000 members of ManyOpenLinkSets.
    for (int guard = 0; guard < 1000000; ++guard) {
        struct ravlo_entry *e = nullptr;
        int r = ravlo_read_next_header(a, &e);
        result.last_status = r;
        // A warning still comes with a usable entry, as after resynchronisation, so it is recorded
        // in the member's status and reading goes on.
        if (r != RAVLO_OK && r != RAVLO_WARN)
            break;
        Member m;
        m.status = r;
        m.name = ravlo_entry_pathname(e);
        m.mode = ravlo_entry_mode(e);
        m.size = ravlo_entry_size(e);
        m.uid = ravlo_entry_uid(e);
        m.gid = ravlo_entry_gid(e);
        m.mtime = ravlo_entry_mtime(e);
        m.nlink = ravlo_entry_nlink(e);
        m.ino = ravlo_entry_ino64(e);
        m.rdevmajor = ravlo_entry_rdevmajor(e);
        m.rdevminor = ravlo_entry_rdevminor(e);
        // A null pointer means that the entry is no hard link; assigning it to a std::string would
        // be undefined, hence the test first. The symbolic link below is handled the same way.
        if (const char *h = ravlo_entry_hardlink(e)) {
            m.has_hardlink = true;
            m.hardlink = h;
        }
        if (const char *s = ravlo_entry_symlink(e))
            m.symlink = s;
        if (!skip_data) {
            const void *buf;
            size_t size;
            int64_t offset;
            int dr;
            while ((dr = ravlo_read_data_block(a, &buf, &size, &offset)) == RAVLO_OK) {
                // Blocks must arrive in order and without gaps: the offset of the next one equals
                // the number of bytes gathered so far.
                EXPECT_EQ(offset, static_cast<int64_t>(m.data.size()));
                m.data.append(static_cast<const char *>(buf), size);
            }
            // The failure of the data replaces the OK or WARN of the header, and the member is
            // stored with the bytes that did arrive. BinarySizeOf2GiBIsUnsigned relies on both: it
            // sees FATAL together with 64 bytes of data.
            if (dr != RAVLO_EOF) {
                result.last_status = dr;
                result.members.push_back(m);
                break;
            }
        }
        result.members.push_back(m);
    }
    // Error text and format are taken after the last read call and before the handle is finished.
    // The text therefore belongs to the end of the pass; that of an earlier warning has to be read
    // from a handle directly.
    result.error = ravlo_error_string(a);
    result.format_name = ravlo_format_name(a) != nullptr ? ravlo_format_name(a) : "";
    result.format_code = ravlo_format(a);
    ravlo_read_finish(a);
    return result;
}

// Returns the first member of that name. The pointer leads into r.members, so it holds only while
// r lives and its vector is unchanged.
const Member *find(const ReadResult &r, const std::string &name)
{
    for (const auto &m : r.members)
        if (m.name == name)
            return &m;
    // A missing name is recorded as a failure, yet the caller still gets a valid object, so that
    // find(r, "a")->data can be evaluated without a null check.
    static const Member missing{};
    ADD_FAILURE() << "no member " << name;
    return &missing;
}

// ---- Crafted headers ----------------------------------------------------------

std::string odc_trailer() { return cpio_odc(std::string(ravlo_cpio::TRAILER_NAME), ""); }
std::string newc_trailer() { return cpio_newc(std::string(ravlo_cpio::TRAILER_NAME), ""); }

// ---- Archives made by GNU cpio ------------------------------------------------

class GnuCpio : public ::testing::TestWithParam<const char *> {
protected:
    // Builds the tree once for the suite. It needs the rights to create a device node and to
    // change a file's owner, which normally means root. Without cpio, dir_ stays null, so a test
    // has to check for the tool before it uses dir_.
    static void SetUpTestSuite()
    {
        // The tree holds ten names: a, odd, empty, s, h1, h2, h3, fifo, cdev and d. The tests
        // count on that number, so a new file here changes the expected sizes there.
        if (!have_tool("cpio"))
            return;
        dir_ = new TempDir();
        std::string t = *dir_ / "t";
        auto r = sh("set -e; mkdir -p " + t + "/d && cd " + t +
                    " && printf 'hello world\\n' > a && printf abc > odd && : > empty"
                    " && ln -s a s && printf 'linked data' > h1 && ln h1 h2 && ln h1 h3"
                    " && mkfifo fifo && mknod cdev c 1 3 && chown 1234:5678 a"
                    " && chmod 0640 a && touch -d @1000000000 a d");
        ASSERT_EQ(r.status, 0) << r.err;
    }
    static void TearDownTestSuite()
    {
        delete dir_;
        dir_ = nullptr;
    }
    // Shared by the tests of the suite and owned by it: created in SetUpTestSuite, deleted in
    // TearDownTestSuite.
    static TempDir *dir_;
};

TempDir *GnuCpio::dir_ = nullptr;

TEST_P(GnuCpio, ReadsEveryMemberAsOnDisk)
{
    if (!have_tool("cpio"))
        GTEST_SKIP() << "GNU cpio is not installed";
    std::string format = GetParam();
    // The archive lies beside t, not in it, so find does not pick it up as a member.
    std::string archive = *dir_ / (format + ".cpio");
    // Sorting makes the archive order fixed, and -mindepth 1 leaves out "." itself. The list says
    // "./a", while the checks below expect the name "a".
    auto made = sh("cd " + *dir_ / "t" + " && find . -mindepth 1 | sort | cpio -o --quiet -H " +
                   format + " > " + archive);
    ASSERT_EQ(made.status, 0) << made.err;
    std::string bytes = read_file(archive);

    // One and seven bytes per read make headers, names and data straddle the reads, so the result
    // must not depend on how the input is cut up.
    for (size_t read_size : {size_t{0}, size_t{1}, size_t{7}}) {
        SCOPED_TRACE("read size " + std::to_string(read_size));
        ReadResult r = read_all(bytes, read_size);
        ASSERT_EQ(r.last_status, RAVLO_EOF) << r.error;
        ASSERT_EQ(r.members.size(), 10u);

        for (const Member &m : r.members) {
            SCOPED_TRACE(m.name);
            EXPECT_EQ(m.status, RAVLO_OK);
            struct stat st;
            // lstat rather than stat, because s has to be compared as a link and not as the file a
            // it points to.
            ASSERT_EQ(lstat((*dir_ / "t/" + m.name).c_str(), &st), 0);
            EXPECT_EQ(m.mode, st.st_mode);
            EXPECT_EQ(m.uid, st.st_uid);
            EXPECT_EQ(m.gid, st.st_gid);
            EXPECT_EQ(m.mtime, st.st_mtime);
            EXPECT_EQ(m.nlink, st.st_nlink);
            // A name in a link set may come without data although the file on disk has some, so
            // contents are compared only where data was delivered.
            if (S_ISREG(st.st_mode) && !m.data.empty()) {
                EXPECT_EQ(m.data, read_file(*dir_ / "t/" + m.name));
            }
        }
        EXPECT_EQ(find(r, "a")->data, "hello world\n");
        EXPECT_EQ(find(r, "a")->uid, 1234u);
        EXPECT_EQ(find(r, "a")->gid, 5678u);
        EXPECT_EQ(find(r, "a")->mtime, 1000000000);
        EXPECT_EQ(find(r, "odd")->data, "abc");
        EXPECT_EQ(find(r, "empty")->size, 0);
        EXPECT_EQ(find(r, "s")->symlink, "a");
        EXPECT_EQ(find(r, "s")->size, 1) << "the size is the target's length";
        EXPECT_EQ(find(r, "s")->data, "");
        EXPECT_EQ(find(r, "cdev")->rdevmajor, 1u);
        EXPECT_EQ(find(r, "cdev")->rdevminor, 3u);
        EXPECT_EQ(find(r, "fifo")->mode & S_IFMT, static_cast<mode_t>(S_IFIFO));

        // The first name of the link set in archive order is plain; the
        // others link to it, and the data arrives with the last one.
        std::vector<const Member *> links;
        // Only h1, h2 and h3 start with this letter, and sorting puts h1 first.
        for (const Member &m : r.members)
            if (m.name[0] == 'h')
                links.push_back(&m);
        ASSERT_EQ(links.size(), 3u);
        EXPECT_FALSE(links[0]->has_hardlink);
        EXPECT_EQ(links[1]->hardlink, links[0]->name);
        EXPECT_EQ(links[2]->hardlink, links[0]->name);
        EXPECT_EQ(links[2]->data, "linked data");
        // Inode numbers are compared with each other and not with the disk, since the older
        // headers have too few bits for a large inode number: 16 in binary, 18 in odc.
        EXPECT_EQ(links[0]->ino, links[2]->ino);
    }
}

TEST_P(GnuCpio, FormatNameAndSkippingData)
{
    if (!have_tool("cpio"))
        GTEST_SKIP() << "GNU cpio is not installed";
    std::string format = GetParam();
    std::string archive = *dir_ / (format + "-skip.cpio");
    ASSERT_EQ(sh("cd " + *dir_ / "t" + " && find . -mindepth 1 | sort | cpio -o --quiet -H " +
                 format + " > " + archive)
                  .status,
              0);
    // With the bodies left unread, the next header call has to step over data and padding itself;
    // a wrong step would show in the count or the final status.
    ReadResult r = read_all(read_file(archive), 0, true);
    EXPECT_EQ(r.last_status, RAVLO_EOF) << r.error;
    EXPECT_EQ(r.members.size(), 10u);
    // Keyed by the test parameter; at() throws for a format without a row. GNU cpio writes "bin"
    // in the byte order of the machine, so that row holds on a little-endian host.
    static const std::map<std::string, std::pair<int, std::string>> names = {
        {"odc", {RAVLO_FORMAT_CPIO_POSIX, "POSIX octet-oriented cpio"}},
        {"newc", {RAVLO_FORMAT_CPIO_SVR4_NOCRC, "ASCII cpio (SVR4 with no CRC)"}},
        {"crc", {RAVLO_FORMAT_CPIO_SVR4_CRC, "ASCII cpio (SVR4 with CRC)"}},
        {"bin", {RAVLO_FORMAT_CPIO_BIN_LE, "cpio (little-endian binary)"}},
    };
    EXPECT_EQ(r.format_code, names.at(format).first);
    EXPECT_EQ(r.format_name, names.at(format).second);
}

// The strings go unchanged to cpio -H and also become part of the archive names.
INSTANTIATE_TEST_SUITE_P(Variants, GnuCpio, ::testing::Values("odc", "newc", "crc", "bin"));

// ---- Crafted archives ----------------------------------------------------------

TEST(CpioCrafted, BigEndianBinary)
{
    // Both the name "tool" with its terminator and the data "12345" are 5 bytes long. Binary cpio
    // aligns to 2 bytes, so a padding byte follows each one, and the link after them is found only
    // if both are skipped.
    CpioFields f;
    f.uid = 501;
    f.gid = 20;
    f.mode = 0100755;
    f.mtime = 0x02010403; // bytes 2, 1, 4, 3 in big-endian order
    std::string bytes = cpio_bin(true, "tool", "12345", f);
    CpioFields l;
    // Mode 0120777 marks a symbolic link, whose target "tool" is stored as the member's data.
    l.mode = 0120777;
    bytes += cpio_bin(true, "link", "tool", l) + cpio_bin(true, "TRAILER!!!", "");
    ReadResult r = read_all(bytes, 1);
    ASSERT_EQ(r.last_status, RAVLO_EOF) << r.error;
    ASSERT_EQ(r.members.size(), 2u);
    EXPECT_EQ(r.format_code, RAVLO_FORMAT_CPIO_BIN_BE);
    EXPECT_EQ(r.format_name, "cpio (big-endian binary)");
    EXPECT_EQ(r.members[0].name, "tool");
    EXPECT_EQ(r.members[0].data, "12345");
    EXPECT_EQ(r.members[0].uid, 501u);
    EXPECT_EQ(r.members[0].mode, 0100755u);
    EXPECT_EQ(r.members[0].mtime, 2 * (1 << 24) + 1 * (1 << 16) + 4 * 256 + 3);
    EXPECT_EQ(r.members[1].symlink, "tool");
}

TEST(CpioCrafted, LittleEndianTimeWordOrder)
{
    // The same mtime bytes 2, 1, 4, 3 in a little-endian header.
    std::string h = cpio_bin(false, "x", "");
    // The time fills bytes 16 to 19, after eight 2-byte fields. Its high word comes first, and
    // each word is little-endian: 2, 1 gives 0x0102 and 4, 3 gives 0x0304, together 0x01020304.
    h[16] = 2;
    h[17] = 1;
    h[18] = 4;
    h[19] = 3;
    ReadResult r = read_all(h + cpio_bin(false, "TRAILER!!!", ""));
    ASSERT_EQ(r.last_status, RAVLO_EOF) << r.error;
    EXPECT_EQ(r.members[0].mtime, 1 * (1 << 24) + 2 * (1 << 16) + 3 * 256 + 4);
}

TEST(CpioCrafted, BinarySizeOf2GiBIsUnsigned)
{
    // A size with the top bit set must not turn negative: the member claims
    // 2 GiB + 16 bytes, and its data is read (here: until the input ends).
    CpioFields f;
    // Lets the header claim a size that differs from the data that follows.
    f.take_size_from_data = false;
    f.filesize = 0x80000010ULL;
    std::string bytes = cpio_bin(false, "big", "", f) + std::string(64, 'x');
    ReadResult r = read_all(bytes);
    ASSERT_EQ(r.members.size(), 1u);
    EXPECT_EQ(r.members[0].size, int64_t{0x80000010});
    EXPECT_EQ(r.members[0].data.size(), 64u);
    EXPECT_EQ(r.last_status, RAVLO_FATAL);
    EXPECT_EQ(r.error, "Truncated cpio archive");
}

TEST(CpioCrafted, GarbageBeforeOdcHeaderIsSkippedWithWarning)
{
    // Garbage that starts like a header, so that the bid still chooses cpio,
    // and holds the digits the scan must step over.
    std::string garbage = "070707" + std::string(94, 'g');
    // Lone digits of the magic, and at 40 a whole "070707" followed by letters instead of octal
    // fields. The scan may stop at none of them, since the real header starts at byte 100.
    garbage[10] = '0';
    garbage[20] = '7';
    garbage.replace(40, 6, "070707");
    std::string bytes = garbage + cpio_odc("first", "1") + cpio_odc("second", "22") + odc_trailer();
    for (size_t read_size : {size_t{0}, size_t{1}}) {
        SCOPED_TRACE(read_size);
        ReadResult r = read_all(bytes, read_size);
        ASSERT_EQ(r.members.size(), 2u);
        EXPECT_EQ(r.members[0].status, RAVLO_WARN);
        EXPECT_EQ(r.members[0].name, "first");
        EXPECT_EQ(r.members[1].status, RAVLO_OK);
        EXPECT_EQ(r.members[1].data, "22");
        EXPECT_EQ(r.last_status, RAVLO_EOF);
    }
    // A second pass on a bare handle, because the warning's text must be read straight after the
    // header call that raised it.
    struct ravlo *a = ravlo_read_new();
    ravlo_read_support_format_cpio(a);
    ravlo_read_open_memory(a, bytes.data(), bytes.size());
    struct ravlo_entry *e;
    EXPECT_EQ(ravlo_read_next_header(a, &e), RAVLO_WARN);
    EXPECT_STREQ(ravlo_error_string(a), "Skipped 100 bytes before finding valid header");
    EXPECT_STREQ(ravlo_entry_pathname(e), "first");
    EXPECT_EQ(ravlo_read_next_header(a, &e), RAVLO_OK);
    EXPECT_EQ(ravlo_read_next_header(a, &e), RAVLO_EOF);
    ravlo_read_finish(a);

    // The same between two members of a new ASCII archive.
    std::string n =
        cpio_newc("a", "1") + std::string(37, 'z') + cpio_newc("b", "2") + newc_trailer();
    // The first member takes 116 bytes, so 37 bytes of garbage put the header of "b" at 153, which
    // is no multiple of 4. Its data comes out right only if padding is counted from the header and
    // not from the start of the archive.
    ReadResult r = read_all(n, 1);
    ASSERT_EQ(r.members.size(), 2u);
    EXPECT_EQ(r.members[1].status, RAVLO_WARN);
    EXPECT_EQ(r.members[1].data, "2");
}

TEST(CpioCrafted, NewcPaddingAndCrcIgnored)
{
    // Name sizes 6 and 5 need 0 and 1 bytes of padding; a 3-byte file 1.
    std::string bytes = cpio_newc("abcde", "xyz") + cpio_newc("abcd", "") +
                        cpio_newc("crcfile", "data", {}, "070702", "deadbeef") + newc_trailer();
    // Checks the crafted input itself: 110 header bytes plus 6 make 116, and 110 plus 5 need one
    // byte more to get there. This way both padding cases really occur.
    ASSERT_EQ(cpio_newc("abcde", "").size(), 116u);
    ASSERT_EQ(cpio_newc("abcd", "").size(), 116u);
    ReadResult r = read_all(bytes, 1);
    ASSERT_EQ(r.last_status, RAVLO_EOF) << r.error;
    ASSERT_EQ(r.members.size(), 3u);
    EXPECT_EQ(r.members[0].data, "xyz");
    EXPECT_EQ(r.members[1].name, "abcd");
    // The header carries the checksum deadbeef, while the bytes of "data" add up to 0x19a; the
    // data is delivered all the same.
    EXPECT_EQ(r.members[2].data, "data");
}

TEST(CpioCrafted, HardLinkSetsEndAfterTheirLinkCount)
{
    // The four members share device 7 and inode 42 with a link count of 3. The third name
    // completes the set, so the fourth finds none open and is a plain file again.
    CpioFields f;
    f.nlink = 3;
    f.ino = 42;
    f.dev = 7;
    std::string bytes = cpio_odc("one", "", f) + cpio_odc("two", "", f) +
                        cpio_odc("three", "D", f) + cpio_odc("four", "E", f) + odc_trailer();
    ReadResult r = read_all(bytes);
    ASSERT_EQ(r.members.size(), 4u);
    EXPECT_FALSE(r.members[0].has_hardlink);
    EXPECT_EQ(r.members[1].hardlink, "one");
    EXPECT_EQ(r.members[2].hardlink, "one");
    EXPECT_EQ(r.members[2].data, "D") << "data that comes with a hard link is delivered";
    EXPECT_FALSE(r.members[3].has_hardlink) << "a fourth member starts a new set";

    // Same inode on another device is another file; directories never link.
    CpioFields other = f;
    // Only the device differs from f, so matching by inode alone would wrongly link y to x.
    other.dev = 8;
    CpioFields dir = f;
    // Both directories share device, inode and a link count of 3, which leaves the file type as
    // the only reason not to link them.
    dir.mode = 040755;
    dir.ino = 50;
    bytes = cpio_odc("x", "", f) + cpio_odc("y", "", other) + cpio_odc("d1", "", dir) +
            cpio_odc("d2", "", dir) + odc_trailer();
    r = read_all(bytes);
    ASSERT_EQ(r.members.size(), 4u);
    EXPECT_FALSE(r.members[1].has_hardlink);
    EXPECT_FALSE(r.members[3].has_hardlink);
}

TEST(CpioCrafted, ManyOpenLinkSets)
{
    // Every first name comes before every second one, so all sets are open at
    // once; each second name must still find its own first name.
    constexpr int sets = 20000;
    std::string bytes;
    for (int pass = 0; pass < 2; ++pass) {
        for (int i = 0; i < sets; ++i) {
            CpioFields f;
            f.nlink = 2;
            // Inodes run from 1 to 20000 without repeats, spread over three devices. With a link
            // count of 2, a set stays open from its "a" name until its "b" name, 20000 members
            // later.
            f.ino = static_cast<uint64_t>(i) + 1;
            f.dev = static_cast<uint64_t>(i % 3);
            bytes += cpio_newc((pass == 0 ? "a" : "b") + std::to_string(i), "", f);
        }
    }
    ReadResult r = read_all(bytes + newc_trailer(), 0, true);
    ASSERT_EQ(r.last_status, RAVLO_EOF) << r.error;
    ASSERT_EQ(r.members.size(), 2u * sets);
    for (int i = 0; i < sets; ++i) {
        // Pass 0 fills indexes 0 to 19999 and pass 1 the rest, so b5 sits at 20005 and must link
        // to a5. ASSERT stops at the first mismatch instead of reporting thousands.
        ASSERT_FALSE(r.members[i].has_hardlink) << i;
        ASSERT_EQ(r.members[sets + i].hardlink, "a" + std::to_string(i)) << i;
    }
}

TEST(CpioCrafted, TrailerEndsTheArchive)
{
    // A well-formed member behind the trailer must not be reported.
    std::string bytes = cpio_odc("a", "1") + odc_trailer() + cpio_odc("after", "2");
    ReadResult r = read_all(bytes);
    EXPECT_EQ(r.last_status, RAVLO_EOF);
    ASSERT_EQ(r.members.size(), 1u);
    // A name that only starts like the trailer is a member.
    r = read_all(cpio_odc("TRAILER!!!x", "") + odc_trailer());
    EXPECT_EQ(r.members.size(), 1u);
}

TEST(CpioCrafted, RegisteringTwiceKeepsOneReader)
{
    // The second registration must succeed too and leave reading as it was: one member, then the
    // end.
    struct ravlo *a = ravlo_read_new();
    EXPECT_EQ(ravlo_read_support_format_cpio(a), RAVLO_OK);
    EXPECT_EQ(ravlo_read_support_format_cpio(a), RAVLO_OK);
    std::string bytes = cpio_odc("a", "1") + odc_trailer();
    ASSERT_EQ(ravlo_read_open_memory(a, bytes.data(), bytes.size()), RAVLO_OK);
    struct ravlo_entry *e;
    EXPECT_EQ(ravlo_read_next_header(a, &e), RAVLO_OK);
    EXPECT_EQ(ravlo_read_next_header(a, &e), RAVLO_EOF);
    ravlo_read_finish(a);
}

// ---- Hostile and damaged headers ------------------------------------------------

struct HostileCase {
    // The label appears only in the trace of a failure; the error is compared as a whole, so any
    // change of wording in the reader has to be made here too.
    const char *label;
    std::string bytes;
    const char *error; // expected message
};

std::vector<HostileCase> hostile_cases()
{
    CpioFields zero_name;
    zero_name.namesize = 0;
    CpioFields huge_name;
    huge_name.namesize = 0xfffffff0;
    CpioFields huge_odc_name;
    // The highest value that six octal digits can hold, 262143. It does not count as too large, so
    // the expected failure is that the input ends within the name.
    huge_odc_name.namesize = 0777777;
    CpioFields huge_link;
    huge_link.mode = 0120777;
    huge_link.take_size_from_data = false;
    huge_link.filesize = 0xffffffff;
    CpioFields beyond;
    // The header promises 1000 bytes while the member built from it carries 5, so this failure
    // comes from the data call and not from the header.
    beyond.take_size_from_data = false;
    beyond.filesize = 1000;
    std::string full = cpio_odc("name", "data") + odc_trailer();
    // The cuts follow from the layout. An odc header has 76 bytes, so 40 ends inside it and 78
    // leaves two bytes of the name. In newc, "f" and its terminator end at 112 and "abc" at 115,
    // which drops just the one padding byte.
    return {
        {"name size 0 (newc)", cpio_newc("x", "", zero_name) + newc_trailer(),
         "Invalid cpio header: name size is 0"},
        {"name size 0 (binary)", cpio_bin(false, "", "", zero_name),
         "Invalid cpio header: name size is 0"},
        {"huge name size (newc)", cpio_newc("x", "", huge_name),
         "Invalid cpio header: name size 4294967280 is too large"},
        {"name beyond the input (odc)", cpio_odc("x", "", huge_odc_name), "Truncated cpio archive"},
        {"huge symbolic link", cpio_newc("l", "", huge_link),
         "Invalid cpio header: symbolic link of 4294967295 bytes is too large"},
        {"size beyond the input", cpio_odc("f", "short", beyond), "Truncated cpio archive"},
        {"truncated header", full.substr(0, 40), "Truncated cpio archive"},
        {"truncated name", full.substr(0, 78), "Truncated cpio archive"},
        {"no trailer", cpio_odc("name", "data"), "Truncated cpio archive"},
        {"truncated newc padding", cpio_newc("f", "abc").substr(0, 115), "Truncated cpio archive"},
    };
}

TEST(CpioHostile, FailsWithAMessage)
{
    for (const HostileCase &c : hostile_cases()) {
        // Status and message must be the same whether the input comes in one-byte reads or not.
        for (size_t read_size : {size_t{0}, size_t{1}}) {
            SCOPED_TRACE(std::string(c.label) + ", read size " + std::to_string(read_size));
            ReadResult r = read_all(c.bytes, read_size);
            EXPECT_EQ(r.last_status, RAVLO_FATAL);
            EXPECT_EQ(r.error, c.error);
        }
    }
}

TEST(CpioTrailer, LeavesErrorNumberZero)
{
    // The trailer has to clear an error left by earlier work on the handle; otherwise a caller
    // that checks ravlo_errno after a clean end would see the old EACCES.
    std::string bytes = cpio_odc("a", "1") + cpio_odc("TRAILER!!!", "");
    struct ravlo *a = ravlo_read_new();
    ravlo_read_support_format_cpio(a);
    ASSERT_EQ(ravlo_read_open_memory(a, bytes.data(), bytes.size()), RAVLO_OK);
    struct ravlo_entry *e;
    ASSERT_EQ(ravlo_read_next_header(a, &e), RAVLO_OK);
    // What a failed extraction of the member would leave in the handle.
    ravlo_set_error(a, EACCES, "Can't create 'a'");
    EXPECT_EQ(ravlo_read_next_header(a, &e), RAVLO_EOF);
    EXPECT_EQ(ravlo_errno(a), 0);
    EXPECT_STREQ(ravlo_error_string(a), "(Empty error message)");
    ravlo_read_finish(a);
}

} // namespace
