// The mtree writer: the exact lines for each kind of entry, quoting, the
// checksum and digests, the dironly, indent and use-set options, option
// errors, and mtree files our reader takes back as they were written.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <vector>

#include "libravlo/ravlo.h"
#include "libravlo/ravlo_entry.h"
#include "support/harness.h"
#include "support/memory_sink.h"

using namespace ravlo_test;

namespace {

// Each test names only the fields that differ from this plain regular file. Designated
// initializers must follow declaration order, so moving a field here breaks the callers.
struct EntrySpec {
    std::string name{};
    // Holds the file type as well as the permissions, so an override has to give both.
    mode_t mode = RAVLO_IFREG | 0644;
    std::string data{};
    unsigned nlink = 1;
    uid_t uid = 100;
    gid_t gid = 10;
    const char *uname = "u";
    const char *gname = "g";
    time_t mtime = 1000;
    long nsec = 0;
    dev_t rdev = 0;
    // Empty means no link target; add() then leaves the field of the entry unset.
    std::string symlink{};
};

// Owns one write handle and the memory it writes to. The destructor body finishes the handle
// before the members go away, so sink is still there for any output made at that point.
struct Writer {
    struct ravlo *a = ravlo_write_new();
    MemorySink sink;
    // Kept rather than asserted, so that a test can pass a bad option and look at the result.
    int options_status = RAVLO_OK;
    std::string options_error;
    explicit Writer(const char *options = nullptr)
    {
        // The format has to be chosen first, because the options below are meant for it, and both
        // come before the open.
        EXPECT_EQ(ravlo_write_set_format_mtree(a), RAVLO_OK);
        EXPECT_EQ(ravlo_format(a), RAVLO_FORMAT_MTREE);
        if (options != nullptr)
            options_status = ravlo_write_set_format_options(a, options);
        // Copied here, before the open and later calls can change the handle's message.
        options_error = ravlo_error_string(a);
        EXPECT_EQ(sink.open(a), RAVLO_OK);
    }
    ~Writer() { ravlo_write_finish(a); }

    // Returns the status of the header alone; a data write that falls short fails the test from
    // inside the loop.
    int add(const EntrySpec &s)
    {
        struct ravlo_entry *e = ravlo_entry_new();
        // An empty name leaves the pathname unset, which is how the refusal of nameless entries is
        // reached.
        if (!s.name.empty())
            ravlo_entry_copy_pathname(e, s.name.c_str());
        ravlo_entry_set_mode(e, s.mode);
        // The size follows from the data, so an entry without data has size 0.
        ravlo_entry_set_size(e, static_cast<int64_t>(s.data.size()));
        ravlo_entry_set_nlink(e, s.nlink);
        ravlo_entry_set_uid(e, s.uid);
        ravlo_entry_set_gid(e, s.gid);
        ravlo_entry_copy_uname(e, s.uname);
        ravlo_entry_copy_gname(e, s.gname);
        ravlo_entry_set_mtime(e, s.mtime, s.nsec);
        ravlo_entry_set_rdev(e, s.rdev);
        if (!s.symlink.empty())
            ravlo_entry_copy_symlink(e, s.symlink.c_str());
        // A status below RAVLO_WARN skips the data loop, so a refused entry gets no data.
        int r = ravlo_write_header(a, e);
        // Data in small pieces, as a reader of a big file hands it over.
        for (size_t at = 0; r >= RAVLO_WARN && at < s.data.size(); at += 2) {
            // The last piece may be shorter: "hello" goes out as 2, 2 and 1 bytes, so digests have
            // to carry on from one call to the next.
            size_t n = std::min<size_t>(2, s.data.size() - at);
            EXPECT_EQ(ravlo_write_data(a, s.data.data() + at, n), static_cast<ssize_t>(n));
        }
        ravlo_entry_free(e);
        return r;
    }
    // The bytes are taken only after the close, when the output is complete. They are returned as
    // a copy, which outlives the Writer in one_line().
    std::string close()
    {
        EXPECT_EQ(ravlo_write_close(a), RAVLO_OK);
        return sink.bytes;
    }
};

// Gives the whole output for a single entry, including the leading "#mtree" line.
std::string one_line(const char *options, const EntrySpec &s)
{
    Writer w(options);
    EXPECT_EQ(w.add(s), RAVLO_OK);
    return w.close();
}

TEST(WriteMtree, DefaultKeywordsInTheirOrder)
{
    // Zero nanoseconds still print as ".0", and the link count of 1 is not mentioned.
    EXPECT_EQ(one_line(nullptr, {.name = "f", .data = "hello"}),
              "#mtree\nf gname=g uname=u time=1000.0 mode=644 gid=10 uid=100 type=file size=5\n");
}

TEST(WriteMtree, EachKindOfEntry)
{
    // "!all" clears the keywords and the rest adds some back. The list does not set the order of
    // output: type is named first here but printed after nlink and time.
    Writer w("!all,type,nlink,link,device,size,time");
    // The digits after the dot are the plain nanosecond count, not a decimal fraction: 5 ns gives
    // 1000.5.
    w.add({.name = "file", .data = "x", .nlink = 2, .nsec = 5});
    // The count of 3 must not show up: the expected line for this directory has no nlink, unlike
    // the file above.
    w.add({.name = "dir", .mode = RAVLO_IFDIR | 0755, .nlink = 3});
    w.add({.name = "fifo", .mode = RAVLO_IFIFO | 0644});
    w.add({.name = "chr", .mode = RAVLO_IFCHR | 0600, .rdev = makedev(4, 64)});
    w.add({.name = "blk", .mode = RAVLO_IFBLK | 0600, .rdev = makedev(8, 1)});
    w.add({.name = "lnk", .mode = RAVLO_IFLNK | 0777, .symlink = "to there"});
    w.add({.name = "sock", .mode = RAVLO_IFSOCK | 0755});
    EXPECT_EQ(w.close(), "#mtree\n"
                         "file nlink=2 time=1000.5 type=file size=1\n"
                         "dir time=1000.0 type=dir\n"
                         "fifo time=1000.0 type=fifo\n"
                         "chr time=1000.0 type=char device=native,4,64\n"
                         "blk time=1000.0 type=block device=native,8,1\n"
                         "lnk time=1000.0 type=link link=to\\040there\n"
                         "sock time=1000.0 type=socket\n");
}

TEST(WriteMtree, NamesAndValuesAreQuoted)
{
    // Special characters become a backslash and three octal digits: space is 040, "=" is 075 and
    // "#" is 043. A slash is escaped only at the start of the name, so /etc/x keeps its second
    // one.
    EXPECT_EQ(one_line("!all,uname", {.name = "a b", .uname = "x=y#"}),
              "#mtree\na\\040b uname=x\\075y\\043\n");
    // A name must not look like a directive.
    EXPECT_EQ(one_line("!all,type", {.name = "/etc/x"}), "#mtree\n\\057etc/x type=file\n");
}

TEST(WriteMtree, ChecksumAndDigestsOfTheData)
{
    Writer w("!all,cksum,md5,rmd160,sha1,sha256,sha384,sha512");
    w.add({.name = "abc", .data = "abc"});
    // No data call is made for this entry, yet the digests of zero bytes must still be printed.
    w.add({.name = "empty"});
    w.add({.name = "dir", .mode = RAVLO_IFDIR | 0755});
    std::string out = w.close();
    // The POSIX cksum utility agrees on the checksum.
    RunResult cksum = sh("printf abc | cksum");
    ASSERT_EQ(cksum.status, 0);
    // cksum prints the checksum, a space and then the byte count; only the first field is wanted.
    std::string crc = cksum.out.substr(0, cksum.out.find(' '));
    // The digests are the published values for "abc" and for empty input. The empty checksum
    // 4294967295 is the complement of a zero CRC. The directory has no data, so its line is the
    // bare name.
    EXPECT_EQ(out, "#mtree\n"
                   "abc cksum=" + crc +
                   " md5digest=900150983cd24fb0d6963f7d28e17f72"
                   " rmd160digest=8eb208f7e05d987a9b044a8e98c6b087f15a0bfc"
                   " sha1digest=a9993e364706816aba3e25717850c26c9cd0d89d"
                   " sha256digest=ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"
                   " sha384digest=cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed"
                   "8086072ba1e7cc2358baeca134c825a7"
                   " sha512digest=ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
                   "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f\n"
                   "empty cksum=4294967295 md5digest=d41d8cd98f00b204e9800998ecf8427e"
                   " rmd160digest=9c1185a5c5e9fc54612808977ee8f548b2258d31"
                   " sha1digest=da39a3ee5e6b4b0d3255bfef95601890afd80709"
                   " sha256digest=e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"
                   " sha384digest=38b060a751ac96384cd9327eb1b1e36a21fdb71114be07434c0cc7bf63f6e1da"
                   "274edebfe76f65fbd51ad2f14898b95b"
                   " sha512digest=cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce"
                   "47d0d13c5d85f2b0ff8318d2877eec2f63b931bd47417a81a538327af927da3e\n"
                   "dir\n");
}

TEST(WriteMtree, DataBeyondTheSizeIsNotCounted)
{
    // Calls the library directly because add() derives the size from the data and so cannot make
    // the two disagree.
    Writer w("!all,sha1");
    struct ravlo_entry *e = ravlo_entry_new();
    ravlo_entry_copy_pathname(e, "f");
    ravlo_entry_set_mode(e, RAVLO_IFREG | 0644);
    ravlo_entry_set_size(e, 3);
    ASSERT_EQ(ravlo_write_header(w.a, e), RAVLO_OK);
    // The return value counts the bytes taken, not those offered: 3 of 6 here, then 0 once the
    // size is used up. The digest below is therefore that of "abc".
    EXPECT_EQ(ravlo_write_data(w.a, "abcdef", 6), 3);
    EXPECT_EQ(ravlo_write_data(w.a, "x", 1), 0);
    ravlo_entry_free(e);
    EXPECT_EQ(w.close(), "#mtree\nf sha1digest=a9993e364706816aba3e25717850c26c9cd0d89d\n");
}

TEST(WriteMtree, DironlyKeepsOnlyDirectories)
{
    // The file and the link must leave no line at all, and the directories get no digest although
    // sha256 is asked for.
    Writer w("dironly,!all,type,sha256");
    w.add({.name = "d", .mode = RAVLO_IFDIR | 0755});
    w.add({.name = "d/f", .data = "ignored"});
    w.add({.name = "d/l", .mode = RAVLO_IFLNK | 0777, .symlink = "f"});
    w.add({.name = "d/e", .mode = RAVLO_IFDIR | 0755});
    EXPECT_EQ(w.close(), "#mtree\nd type=dir\nd/e type=dir\n");
}

TEST(WriteMtree, IndentLaysLongLinesOut)
{
    std::string path(20, 'p');
    // Of the digests only sha256 stays, whose value is too long to share a line.
    Writer w("indent,all,!cksum,!md5,!rmd160,!sha1,!sha384,!sha512");
    w.add({.name = "short", .data = "abc"});
    w.add({.name = path, .mode = RAVLO_IFDIR | 0755});
    w.add({.name = std::string(15, 'q'), .mode = RAVLO_IFDIR | 0755});
    std::string out = w.close();
    const std::string gap(16, ' ');
    // Keywords start at column 16. "short" is padded to it, 15 letters and a space just fit, and
    // the 20-letter name gets a line of its own. The first line is 77 columns wide before its
    // backslash; "size=3" would make it 84, so it moves down.
    EXPECT_EQ(out, "#mtree\n"
                   "short           gname=g uname=u time=1000.0 mode=644 gid=10 uid=100 "
                   "type=file \\\n" +
                       gap + "size=3 \\\n" + gap +
                       "sha256digest=ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f2"
                       "0015ad\n" +
                       path + " \\\n" + gap +
                       "gname=g uname=u time=1000.0 mode=755 gid=10 uid=100 type=dir\n" +
                       std::string(15, 'q') +
                       " gname=g uname=u time=1000.0 mode=755 gid=10 uid=100 type=dir\n");
}

TEST(WriteMtree, UseSetFactorsSharedValues)
{
    // Directories keep their full line; the /set line comes just before the first file and covers
    // the files after it.
    Writer w("use-set,!all,uid,uname,mode,type,gid");
    w.add({.name = "d", .mode = RAVLO_IFDIR | 0755});
    w.add({.name = "d/a"});
    w.add({.name = "d/b"});
    // Differs inside the same directory, so it carries its own mode and uid and the set stays as
    // it was.
    w.add({.name = "d/c", .mode = RAVLO_IFREG | 0600, .uid = 5});
    w.add({.name = "d/s/x"});                 // same values: no new /set
    w.add({.name = "e/y", .uid = 7, .uname = ""}); // uid changes, the user name goes
    w.add({.name = "e/z", .uid = 7, .uname = ""});
    EXPECT_EQ(w.close(), "#mtree\n"
                         "d uname=u mode=755 gid=10 uid=100 type=dir\n"
                         "/set type=file uname=u uid=100 gid=10 mode=644\n"
                         "d/a\n"
                         "d/b\n"
                         "d/c mode=600 uid=5\n"
                         "d/s/x\n"
                         "/unset uname\n"
                         "/set uid=7\n"
                         "e/y\n"
                         "e/z\n");
}

TEST(WriteMtree, OptionsAndTheirErrors)
{
    // An unknown option is a warning, not a failure, and the constructor still opens the handle.
    Writer bad("nosuch");
    EXPECT_EQ(bad.options_status, RAVLO_WARN);
    EXPECT_EQ(bad.options_error, "Unsupported option ``nosuch''");
    // Negation takes keywords away; "all" and the aliases name the same bits.
    EXPECT_EQ(one_line("!all,uid,!uid,gid,ripemd160digest", {.name = "f"}),
              "#mtree\nf gid=10 rmd160digest=9c1185a5c5e9fc54612808977ee8f548b2258d31\n");
}

TEST(WriteMtree, NoEntriesWriteNothing)
{
    // The "#mtree" line comes with the first entry, not with the open, so an archive without
    // entries is zero bytes long.
    Writer w;
    EXPECT_EQ(w.close(), "");
}

TEST(WriteMtree, AnEntryWithoutANameIsRefused)
{
    Writer w("!all,type");
    // The refusal must leave the handle usable and no trace in the output: the next entry is
    // written as if it were the first.
    EXPECT_EQ(w.add({.name = ""}), RAVLO_FAILED);
    EXPECT_STREQ(ravlo_error_string(w.a), "Can't write an entry without a name");
    EXPECT_EQ(w.add({.name = "next"}), RAVLO_OK);
    EXPECT_EQ(w.close(), "#mtree\nnext type=file\n");
}

TEST(WriteMtree, OurReaderTakesTheMtreeFileBack)
{
    // Every keyword, laid out and factored, read back without any of the
    // described files on disk: what the lines say is all there is.
    Writer w("all,!cksum,indent,use-set");
    // Picked to strain quoting and layout: a space, backslash, "#" and carriage return in names
    // and values, a missing user name, full nanoseconds, a device, and a path too long for the
    // indent column.
    std::vector<EntrySpec> entries = {
        {.name = "top", .mode = RAVLO_IFDIR | 0750, .nlink = 2},
        {.name = "top/a file", .data = "12345", .nsec = 5},
        {.name = "top/b", .mode = RAVLO_IFREG | 0600, .data = "x", .nlink = 2, .uid = 0,
         .uname = "root", .mtime = 1700000000, .nsec = 123456789},
        {.name = "top/sub/c\\d#e", .data = "", .uname = "", .gname = "grp name"},
        {.name = "top/l", .mode = RAVLO_IFLNK | 0777, .symlink = "../t a\rg"},
        {.name = "top/dev", .mode = RAVLO_IFCHR | 0620, .rdev = makedev(136, 2)},
        {.name = std::string(40, 'n') + "/deep", .data = "d"},
    };
    for (const EntrySpec &s : entries)
        ASSERT_EQ(w.add(s), RAVLO_OK) << s.name;
    std::string spec = w.close();

    TempDir empty;
    // An open descriptor lets the test come back with fchdir() without knowing the path.
    int saved = open(".", O_RDONLY | O_DIRECTORY);
    ASSERT_EQ(chdir(empty.path().c_str()), 0);
    struct ravlo *a = ravlo_read_new();
    ravlo_read_support_format_all(a);
    ASSERT_EQ(ravlo_read_open_memory2(a, spec.data(), spec.size(), 1), RAVLO_OK);
    struct ravlo_entry *e;
    // The same list drives writing and reading, so this also checks that the order of entries is
    // kept.
    for (const EntrySpec &s : entries) {
        ASSERT_EQ(ravlo_read_next_header(a, &e), RAVLO_OK) << s.name << "\n"
                                                           << ravlo_error_string(a) << "\n"
                                                           << spec;
        EXPECT_STREQ(ravlo_entry_pathname(e), s.name.c_str());
        EXPECT_EQ(ravlo_entry_mode(e), s.mode) << s.name;
        EXPECT_EQ(ravlo_entry_uid(e), s.uid) << s.name;
        EXPECT_EQ(ravlo_entry_gid(e), s.gid) << s.name;
        EXPECT_STREQ(ravlo_entry_gname(e), s.gname) << s.name;
        // An empty user name comes back as null, not as an empty string.
        if (*s.uname != '\0') {
            EXPECT_STREQ(ravlo_entry_uname(e), s.uname) << s.name;
        } else {
            EXPECT_EQ(ravlo_entry_uname(e), nullptr) << s.name;
        }
        EXPECT_EQ(ravlo_entry_mtime(e), s.mtime) << s.name;
        // The time written as 1000.5 must come back as 5 nanoseconds.
        EXPECT_EQ(ravlo_entry_mtime_nsec(e), s.nsec) << s.name;
        if ((s.mode & RAVLO_IFMT) == RAVLO_IFREG) {
            EXPECT_EQ(ravlo_entry_size(e), static_cast<int64_t>(s.data.size())) << s.name;
            // A link count of 1 goes without saying.
            EXPECT_EQ(ravlo_entry_nlink(e), s.nlink == 1 ? 0 : s.nlink) << s.name;
        }
        if (!s.symlink.empty()) {
            EXPECT_STREQ(ravlo_entry_symlink(e), s.symlink.c_str());
        }
        if (s.rdev != 0) {
            EXPECT_EQ(ravlo_entry_rdev(e), s.rdev);
        }
    }
    // Shows that no /set or /unset line was taken for an entry.
    EXPECT_EQ(ravlo_read_next_header(a, &e), RAVLO_EOF);
    ravlo_read_finish(a);
    // Go back before "empty" leaves scope and before other tests use relative paths.
    ASSERT_EQ(fchdir(saved), 0);
    close(saved);
}

} // namespace
