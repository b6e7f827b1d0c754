// ravcopy's four modes: name lists, verbose output and block counts,
// per-file failures and exit statuses, the long listing, pass mode, the
// interactive rename, and hostile archives in copy-in.
#include <gtest/gtest.h>

#include <clocale>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>
#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <vector>

#include "support/cpio_craft.h"
#include "support/harness.h"

using namespace ravlo_test;

namespace {

// A portable ASCII member, for archives no writer would make.
struct Member {
    // Designated initializers have to follow the order of these fields, so moving a field breaks
    // the archives spelled out in the tests below.
    std::string name{};
    std::string data{};
    // The file type sits in the upper octal digits: 0100644 is a regular file, and the tests use
    // 0120777 for a symbolic link and 020620 for a character device.
    unsigned mode = 0100644;
    // 1 means "not chosen": archive() replaces it with a number of its own. Members meant to be
    // hard links of each other give the same other value, along with nlink = 2.
    unsigned ino = 1;
    unsigned nlink = 1;
    uint64_t mtime = 1600000000;
    unsigned uid = 0;
    unsigned rdev = 0;
};

std::string odc(const Member &m)
{
    CpioFields f;
    // One device for all members, so the inode number alone decides whether two of them are the
    // same file.
    f.dev = 1;
    f.ino = m.ino;
    f.mode = m.mode;
    f.uid = m.uid;
    f.nlink = m.nlink;
    f.rdev = m.rdev;
    f.mtime = m.mtime;
    return cpio_odc(m.name, m.data, f);
}

std::string archive(const std::vector<Member> &members)
{
    // Joins the members in the order given and closes with the trailer. Numbers handed out start
    // at 100, clear of the 7 and 9 that tests pick for linked files: inodes 1, 7, 1 come out as
    // 100, 7, 101.
    std::string out;
    unsigned ino = 100;
    // Taken by value, because the inode is changed before the header is built and the caller's
    // list is const.
    for (Member m : members) {
        if (m.ino == 1)
            m.ino = ino++;
        out += odc(m);
    }
    return out + odc({.name = std::string(ravlo_cpio::TRAILER_NAME), .ino = 0});
}

bool exists(const std::string &path)
{
    // lstat looks at the name itself, so a symbolic link with a missing target still counts as
    // existing.
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// ---- Copy-out ------------------------------------------------------------------

class CopyOut : public ::testing::Test {
protected:
    TempDir dir;
    void SetUp() override
    {
        // The sizes, 5 and 600 bytes, feed the block counts expected below; changing them means
        // working those sums out again.
        write_file(dir / "a", "alpha");
        write_file(dir / "b", std::string(600, 'b'));
    }
    std::string names_in(const std::string &archive_bytes)
    {
        // Lists the archive with ravcopy itself and returns standard output alone. A failed
        // listing shows up as missing names, since the status is not looked at.
        return ravcopy({"-it", "--quiet"}, run_in(dir.path(), archive_bytes)).out;
    }
};

TEST_F(CopyOut, NameListWithBlankLineAndCrLf)
{
    // The blank line is skipped and the carriage return dropped. An odc member takes a 76-byte
    // header, its name with a NUL, and its data: 678 bytes for b, 83 for a and 87 for the trailer,
    // 848 in all, which rounds up to two 512-byte blocks.
    RunResult r = ravcopy({"-o"}, run_in(dir.path(), "b\n\na\r\n"));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "2 blocks\n") << "83 + 678 + 87 bytes";
    EXPECT_EQ(names_in(r.out), "b\na\n");

    // The explicit length 4 is needed because a string built from the bare literal would end at
    // the first NUL.
    RunResult nul = ravcopy({"-o0", "--quiet"}, run_in(dir.path(), std::string("a\0b\0", 4)));
    EXPECT_EQ(names_in(nul.out), "a\nb\n");
}

TEST_F(CopyOut, VerboseNamesAndBlockCounts)
{
    RunResult r = ravcopy({"-ov"}, run_in(dir.path(), "a\n"));
    // Copy-out shows names on standard error, since standard output carries the archive. The 83
    // bytes of a and the 87 of the trailer make 170, hence one block.
    EXPECT_EQ(r.err, "a\n1 block\n");
    RunResult q = ravcopy({"-ov", "--quiet"}, run_in(dir.path(), "a\n"));
    EXPECT_EQ(q.err, "a\n");
    RunResult two = ravcopy({"-o", "-H", "newc"}, run_in(dir.path(), "b\n"));
    // newc pads to multiples of 4: header and name take 110 + 2 = 112 bytes, the 600 data bytes
    // need no padding, and the trailer's 121 grow to 124. The sum, 836, rounds up to 2 blocks.
    EXPECT_EQ(two.err, "2 blocks\n") << "112 + 600 + 124 bytes";
    // Input of no bytes at all counts as an empty archive, not as an error.
    RunResult empty = ravcopy({"-it"}, run_in(dir.path(), ""));
    EXPECT_EQ(empty.status, 0);
    EXPECT_EQ(empty.err, "0 blocks\n");
}

TEST_F(CopyOut, HeldBackHardLinkComesOutWithItsData)
{
    // newc holds a linked file back until its last name; one name is never
    // listed, so the file only goes out when the run ends.
    ASSERT_EQ(link((dir / "a").c_str(), (dir / "a2").c_str()), 0);
    ASSERT_EQ(link((dir / "a").c_str(), (dir / "unlisted").c_str()), 0);
    RunResult r = ravcopy({"-o", "-H", "newc", "--quiet"}, run_in(dir.path(), "a\nb\na2\n"));
    ASSERT_EQ(r.status, 0) << r.err;
    // Extracts into a second directory, so that the files read back can come from nowhere but the
    // archive.
    TempDir out;
    RunResult in = ravcopy({"-i", "--quiet"}, run_in(out.path(), r.out));
    ASSERT_EQ(in.status, 0) << in.err;
    EXPECT_EQ(read_file(out / "a"), "alpha");
    EXPECT_EQ(read_file(out / "a2"), "alpha");
    EXPECT_EQ(read_file(out / "b"), std::string(600, 'b'));
}

TEST_F(CopyOut, MissingFileFailsTheRunButNotTheOthers)
{
    RunResult r = ravcopy({"-o", "--quiet"}, run_in(dir.path(), "a\nvanished\nb\n"));
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("ravcopy: "), std::string::npos);
    EXPECT_NE(r.err.find("vanished"), std::string::npos) << r.err;
    // The archive is still whole: the names before and after the missing one are both in it.
    EXPECT_EQ(names_in(r.out), "a\nb\n");

    // The name is the caller's text, shown escaped like every other name.
    r = ravcopy({"-o", "--quiet"}, run_in(dir.path(), "gone\x1b[2J\xff\n"));
    EXPECT_EQ(r.status, 1);
    // Bytes that do not print appear as a backslash and three octal digits: 0x1b is 033 and 0xff
    // is 377.
    EXPECT_NE(r.err.find("gone\\033[2J\\377"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find('\x1b'), std::string::npos) << r.err;
}

TEST_F(CopyOut, UnreadableFileFailsTheRun)
{
    write_file(dir / "secret", "x");
    ASSERT_EQ(chmod((dir / "secret").c_str(), 0), 0);
    RunOptions o = run_in(dir.path(), "a\nsecret\n");
    // Root may open a file whatever its mode bits say, so mode 0 refuses the read only to a run
    // without privilege.
    o.unprivileged = true;
    RunResult r = ravcopy({"-o", "--quiet"}, o);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "ravcopy: secret: could not open file: Permission denied\n");
    EXPECT_EQ(names_in(r.out), "a\n");
}

TEST_F(CopyOut, FieldThatDoesNotFitWarns)
{
    // The odc user ID field has six octal digits and ends at 262143, so 300000 does not fit. newc
    // has eight hexadecimal digits for it, which is why the second run stays silent.
    ASSERT_EQ(chown((dir / "a").c_str(), 300000, 0), 0);
    RunResult r = ravcopy({"-o", "--quiet"}, run_in(dir.path(), "a\n"));
    // The overlarge ID is a warning: the run still succeeds, unlike one with a missing or
    // unreadable file.
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "ravcopy: a: Numeric user ID too large: Numerical result out of range\n");
    RunResult newc = ravcopy({"-o", "-H", "newc", "--quiet"}, run_in(dir.path(), "a\n"));
    EXPECT_EQ(newc.err, "");
}

TEST_F(CopyOut, CompressionIsDetectedOnRead)
{
    for (const char *option : {"-z", "-j", "-J"}) {
        SCOPED_TRACE(option);
        RunResult r = ravcopy({"-o", option, "--quiet"}, run_in(dir.path(), "a\nb\n"));
        // Just this exact message counts as a missing compressor; any other failure falls through
        // to the assertion.
        if (r.status != 0 && r.err == "ravcopy: Requested compression not available\n")
            continue; // a stage this build left out
        ASSERT_EQ(r.status, 0) << r.err;
        // 070707 opens a plain odc archive, so its absence shows that the output really was
        // compressed. names_in then passes no compression option, which leaves the detection to
        // the reader.
        EXPECT_NE(r.out.substr(0, 6), "070707");
        EXPECT_EQ(names_in(r.out), "a\nb\n");
    }
    // Outside the loop there is no way to skip, so gzip support is required here. The two bytes
    // checked are the gzip signature.
    RunResult gz = ravcopy({"-oz", "--quiet"}, run_in(dir.path(), "a\n"));
    EXPECT_EQ(gz.out.substr(0, 2), "\x1f\x8b");
}

TEST_F(CopyOut, FollowLinksAndResetAccessTime)
{
    ASSERT_EQ(symlink("a", (dir / "sl").c_str()), 0);
    RunResult plain = ravcopy({"-o", "--quiet"}, run_in(dir.path(), "sl\n"));
    RunResult followed = ravcopy({"-oL", "--quiet"}, run_in(dir.path(), "sl\n"));
    // The first character of a long listing line is the file type: l for the link itself, - for
    // the regular file reached through it with -L.
    auto first_mode = [&](const std::string &ar) {
        std::string line = ravcopy({"-itv", "--quiet"}, run_in(dir.path(), ar)).out;
        return line.substr(0, 1);
    };
    EXPECT_EQ(first_mode(plain.out), "l");
    EXPECT_EQ(first_mode(followed.out), "-");

    // The first entry is the access time, the second the modification time. Access lies before
    // modification, the case in which even a relatime mount updates the access time on a read, so
    // -a has something to put back.
    struct timespec times[2] = {{1000000, 0}, {2000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, (dir / "a").c_str(), times, 0), 0);
    RunResult r = ravcopy({"-oa", "--quiet"}, run_in(dir.path(), "a\n"));
    EXPECT_EQ(r.status, 0) << r.err;
    struct stat st;
    ASSERT_EQ(stat((dir / "a").c_str(), &st), 0);
    EXPECT_EQ(st.st_atime, 1000000);
    EXPECT_EQ(st.st_mtime, 2000000);
}

// ---- Copy-in ------------------------------------------------------------------------

TEST(CopyIn, RefusedMemberIsReportedAndFailsTheRun)
{
    TempDir dir;
    std::string ar = archive({{.name = "../escape", .data = "x"}, {.name = "good", .data = "ok"}});
    RunResult r = ravcopy({"-i", "--quiet"}, run_in(dir.path(), ar));
    EXPECT_EQ(r.status, 1);
    // The first 11 characters are the 9 of the member name plus a colon and a space, so the report
    // has to open with the name.
    EXPECT_EQ(r.err.substr(0, 11), "../escape: ") << r.err;
    EXPECT_EQ(r.err.find("ravcopy"), std::string::npos) << "no program name before it";
    EXPECT_EQ(read_file(dir / "good"), "ok");
    EXPECT_FALSE(exists(dir.path() + "/../escape"));
}

TEST(CopyIn, VerboseNamesOnStandardOutput)
{
    TempDir dir;
    std::string ar = archive({{.name = "one", .data = "1"}, {.name = "two", .data = "22"}});
    RunResult r = ravcopy({"-iv"}, run_in(dir.path(), ar));
    EXPECT_EQ(r.status, 0) << r.err;
    // Copy-in shows names on standard output, which is free here, while the block count stays on
    // standard error.
    EXPECT_EQ(r.out, "one\ntwo\n");
    EXPECT_EQ(r.err, "1 block\n");
    EXPECT_EQ(read_file(dir / "two"), "22");
}

TEST(CopyIn, NewerFilesAreKeptUnlessUnconditional)
{
    TempDir dir;
    write_file(dir / "f", "newer on disk");
    // The time 1000 lies in 1970, far older than the file just written. Plain -i therefore keeps
    // the file and names it in a message; -u replaces it.
    std::string ar = archive({{.name = "f", .data = "old", .mtime = 1000}});
    RunResult r = ravcopy({"-i", "--quiet"}, run_in(dir.path(), ar));
    EXPECT_EQ(read_file(dir / "f"), "newer on disk");
    EXPECT_NE(r.err.find("f: "), std::string::npos);
    RunResult u = ravcopy({"-iu", "--quiet"}, run_in(dir.path(), ar));
    EXPECT_EQ(u.status, 0) << u.err;
    EXPECT_EQ(read_file(dir / "f"), "old");
}

TEST(CopyIn, LeadingGarbageIsFatal)
{
    TempDir dir;
    // The magic number looks like the start of an odc header, but # is no octal digit, so the
    // header is invalid. The 6 + 94 = 100 bytes are the count in the message, and the valid member
    // behind them is not listed.
    std::string ar = "070707" + std::string(94, '#') + archive({{.name = "f", .data = "x"}});
    RunResult r = ravcopy({"-it"}, run_in(dir.path(), ar));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "ravcopy: Skipped 100 bytes before finding valid header\n");
    EXPECT_EQ(r.out, "");
}

// A compressed archive whose compression is damaged after its trailer:
// copy-in and the listing go through the members, then fail naming the
// archive (standard input here); the files already written stay.
TEST(CopyIn, DamageAfterTheTrailerFailsTheRun)
{
    if (!have_tool("gzip"))
        GTEST_SKIP() << "gzip is not installed";
    TempDir dir;
    RunOptions o;
    o.input = archive({{.name = "f", .data = std::string(5000, 'x')}, {.name = "g", .data = "y"}});
    std::string packed = run({"gzip", "-c"}, o).out;
    // Keeps the index below in range if gzip produced nothing.
    ASSERT_GT(packed.size(), 8u);
    // A gzip file ends in a 4-byte CRC and a 4-byte length, so the eighth byte from the end is the
    // first of the CRC. The compressed data is untouched and still unpacks in full, and the
    // mismatch shows up at the very end.
    packed[packed.size() - 8] ^= 1; // the CRC
    const std::string message = "ravcopy: stdin: gzip data corrupted: CRC-32 mismatch\n";
    RunResult list = ravcopy({"-it", "--quiet"}, run_in(dir.path(), packed));
    EXPECT_EQ(list.status, 1);
    EXPECT_EQ(list.out, "f\ng\n");
    EXPECT_EQ(list.err, message);
    RunResult in = ravcopy({"-i", "--quiet"}, run_in(dir.path(), packed));
    EXPECT_EQ(in.status, 1);
    EXPECT_EQ(in.err, message);
    EXPECT_EQ(read_file(dir / "f"), std::string(5000, 'x'));
    EXPECT_EQ(read_file(dir / "g"), "y");
}

// A member named like the archive (and newer) must not replace it while it
// is read, whether the archive comes by name or on standard input.
TEST(CopyIn, ArchiveBeingReadIsNotOverwritten)
{
    TempDir dir;
    // The late time, together with -u below, rules out that the file is kept merely for being
    // newer than the member.
    const std::string ar = archive({{.name = "self.cpio", .data = "replaced", .mtime = 1900000000}});
    // With the redirection the shell opens the file and ravcopy is told no name, so the archive
    // has to be recognised through the open file.
    for (const std::string &how : {std::string(" -I self.cpio"), std::string(" < self.cpio")}) {
        // Written anew for each round, so the second does not depend on what the first left
        // behind.
        write_file(dir / "self.cpio", ar);
        RunResult r = sh(std::string(RAVCOPY_PATH) + " -iu --quiet" + how, run_in(dir.path()));
        EXPECT_EQ(r.status, 1) << how;
        EXPECT_EQ(r.err, "self.cpio: Refusing to overwrite archive\n") << how;
        EXPECT_EQ(read_file(dir / "self.cpio"), ar) << how;
    }
}

TEST(CopyIn, OwnerOverride)
{
    TempDir dir;
    // The member's own user ID, 5, differs from the 77 asked for, so the check below cannot pass
    // by accident.
    std::string ar = archive({{.name = "f", .data = "x", .uid = 5}});
    RunResult r = ravcopy({"-i", "--quiet", "-R", "77:88"}, run_in(dir.path(), ar));
    EXPECT_EQ(r.status, 0) << r.err;
    struct stat st;
    ASSERT_EQ(stat((dir / "f").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 77u);
    EXPECT_EQ(st.st_gid, 88u);
}

// ---- Hostile archives -------------------------------------------------------------------

TEST(CopyInHostile, NothingIsWrittenOutsideTheCurrentDirectory)
{
    TempDir dir;
    std::string work = dir / "work";
    std::string outside = dir / "outside";
    ASSERT_EQ(sh("mkdir " + work + " " + outside + " && printf secret > " + outside + "/secret")
                  .status,
              0);
    std::string abs_new = outside + "/created";
    // Members are extracted in this order, and it matters: the first name of the linked pair has
    // to come before the second, and the symbolic link before the file that goes through it.
    std::string ar = archive({
        // An absolute name is taken relative to the current directory.
        {.name = abs_new, .data = "abs"},
        // A hard link whose target is an absolute name outside: the second
        // name would share the outside file and overwrite it.
        {.name = outside + "/secret", .ino = 7, .nlink = 2},
        {.name = "inside", .data = "overwritten", .ino = 7, .nlink = 2},
        // Dot-dot steps out of the directory.
        {.name = "../outside/dotdot", .data = "dd"},
        // A symbolic link that points outside, then a file through it.
        {.name = "lnk", .data = outside, .mode = 0120777},
        {.name = "lnk/through", .data = "through"},
        {.name = "ok", .data = "fine"},
    });
    // -d is needed for the absolute names: stripped of their slash, they become deep paths below
    // work whose directories do not exist yet.
    RunResult r = ravcopy({"-id", "--quiet"}, run_in(work, ar));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(read_file(outside + "/secret"), "secret");
    EXPECT_FALSE(exists(abs_new));
    EXPECT_FALSE(exists(outside + "/dotdot"));
    EXPECT_FALSE(exists(outside + "/through"));
    // abs_new begins with a slash, so plain joining gives the place below work where the stripped
    // name ends up.
    EXPECT_EQ(read_file(work + abs_new), "abs");
    // The linked pair stays joined inside work: its first name was stripped too, so the data
    // written through the second reaches that copy and not the outside file.
    EXPECT_EQ(read_file(work + "/inside"), "overwritten");
    EXPECT_EQ(read_file(work + "/ok"), "fine");

    // One warning for the stripped names, one report per refused member.
    EXPECT_EQ(r.err.find("ravcopy: Removing leading '/' from member names\n"), 0u) << r.err;
    // The first message has "Removing leading" at offset 9, after "ravcopy: ". Searching from 10
    // passes over it and would find a second warning.
    EXPECT_EQ(r.err.find("Removing leading", 10), std::string::npos);
    // The newline in front requires the report to begin a line of its own, with the member name
    // first.
    EXPECT_NE(r.err.find("\n../outside/dotdot: "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("\nlnk/through: "), std::string::npos) << r.err;
}

TEST(CopyInHostile, InsecureKeepsAbsoluteNames)
{
    TempDir dir;
    std::string target = dir / "absolute";
    std::string ar = archive({{.name = target, .data = "kept"}});
    RunResult r = ravcopy({"-i", "--insecure", "--quiet"}, run_in(dir.path(), ar));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // Had the slash been stripped, the file would belong below the current directory instead of at
    // this path, and the warning would have broken the empty error output expected above.
    EXPECT_EQ(read_file(target), "kept");
}

// ---- Long listing -----------------------------------------------------------------------

std::string date_of(time_t t, const char *format)
{
    char buf[32];
    struct tm tm;
    // Dates are worked out in UTC, so the expected listing matches if ravcopy also runs with UTC
    // as its time zone.
    gmtime_r(&t, &tm);
    strftime(buf, sizeof buf, format, &tm);
    return buf;
}

TEST(List, LongListing)
{
    TempDir dir;
    // Times are relative to now because the date column depends on age: 10 days old shows the
    // hour, 200 days old or ahead shows the year. Where between the two the change happens is not
    // pinned down here.
    time_t now = time(nullptr);
    time_t recent = now - 10 * 86400;
    time_t old = now - 200 * 86400;
    time_t future = now + 200 * 86400;
    std::string ar = archive({
        {.name = "recent", .data = "12345", .mtime = static_cast<uint64_t>(recent)},
        {.name = "old", .mtime = static_cast<uint64_t>(old), .uid = 0},
        {.name = "future", .mode = 0100600, .mtime = static_cast<uint64_t>(future), .uid = 54321},
        {.name = "tty", .mode = 020620, .mtime = static_cast<uint64_t>(recent),
         .rdev = static_cast<unsigned>(makedev(4, 1))},
        {.name = "sym", .data = "recent", .mode = 0120777, .mtime = static_cast<uint64_t>(old)},
        {.name = "h1", .ino = 9, .nlink = 2, .mtime = static_cast<uint64_t>(old)},
        {.name = "h2", .data = "d", .ino = 9, .nlink = 2, .mtime = static_cast<uint64_t>(old)},
    });
    RunResult r = ravcopy({"-itv", "--quiet"}, run_in(dir.path(), ar));
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string recent_date = date_of(recent, "%b %e %H:%M");
    // Two spaces before the year make it as wide as the five characters of hour and minute, which
    // keeps the names in one column.
    const std::string old_date = date_of(old, "%b %e  %Y");
    // User 54321 is expected as a number, having no name to show. The device line has 4,1 in place
    // of a size. Of the linked pair, h1 comes first with no data, so its size is 0 and h2 is the
    // line that points back.
    EXPECT_EQ(r.out,
              "-rw-r--r--   1 root     root            5 " + recent_date + " recent\n" +
                  "-rw-r--r--   1 root     root            0 " + old_date + " old\n" +
                  "-rw-------   1 54321    root            0 " + date_of(future, "%b %e  %Y") +
                  " future\n" + "crw--w----   1 root     root          4,1 " + recent_date +
                  " tty\n" + "lrwxrwxrwx   1 root     root            6 " + old_date +
                  " sym -> recent\n" + "-rw-r--r--   2 root     root            0 " + old_date +
                  " h1\n" + "-rw-r--r--   2 root     root            1 " + old_date +
                  " h2 link to h1\n");
    RunResult n = ravcopy({"-itvn", "--quiet"}, run_in(dir.path(), ar));
    // 42 characters reach just up to the date: mode, link count, both numeric owners and the size.
    EXPECT_EQ(n.out.substr(0, 42), "-rw-r--r--   1 0        0               5 ");
}

TEST(List, NamesFromTheArchiveAreEscaped)
{
    // A name that would clear the screen and forge a listing line, a link
    // whose target rings the bell, and bytes that are no character.
    TempDir dir;
    const std::string forged = "evil\x1b[2J\nfake";
    std::string ar = archive({
        {.name = forged, .data = "x"},
        {.name = "sym", .data = "t\a", .mode = 0120777},
        {.name = "bad\xff\xc3\xa9", .data = "y"},
    });
    // Expected forms: newline and bell get their letter escapes, other bytes three octal digits.
    // Without a UTF-8 locale the pair 0xc3 0xa9 is two such bytes, 303 and 251.
    const std::string shown[] = {"evil\\033[2J\\nfake", "sym", "bad\\377\\303\\251"};

    RunResult list = ravcopy({"-it", "--quiet"}, run_in(dir.path(), ar));
    ASSERT_EQ(list.status, 0) << list.err;
    EXPECT_EQ(list.out, shown[0] + "\n" + shown[1] + "\n" + shown[2] + "\n");

    RunResult verbose = ravcopy({"-itv", "--quiet"}, run_in(dir.path(), ar));
    ASSERT_EQ(verbose.status, 0) << verbose.err;
    EXPECT_NE(verbose.out.find(" " + shown[0] + "\n"), std::string::npos) << verbose.out;
    EXPECT_NE(verbose.out.find(" sym -> t\\a\n"), std::string::npos) << verbose.out;
    EXPECT_NE(verbose.out.find(" " + shown[2] + "\n"), std::string::npos) << verbose.out;
    EXPECT_EQ(verbose.out.find('\x1b'), std::string::npos);

    // In a UTF-8 locale the character passes, the byte before it does not
    // (and the rest of the name after it is escaped byte by byte).
    RunOptions utf8 = run_in(dir.path(), ar);
    utf8.env = {"LC_ALL=C.UTF-8"};
    RunResult u = ravcopy({"-it", "--quiet"}, utf8);
    EXPECT_NE(u.out.find("bad\\377\\303\\251\n"), std::string::npos) << u.out;

    RunResult in = ravcopy({"-iv", "--quiet"}, run_in(dir.path(), ar));
    ASSERT_EQ(in.status, 0) << in.err;
    EXPECT_EQ(in.out, shown[0] + "\n" + shown[1] + "\n" + shown[2] + "\n");
    EXPECT_EQ(read_file(dir / forged), "x") << "only the printing is escaped";
}

TEST(List, MultibyteNamesPassInTheirLocale)
{
    TempDir dir;
    std::string ar = archive({{.name = "caf\xc3\xa9", .data = "x"}});
    RunOptions utf8 = run_in(dir.path(), ar);
    utf8.env = {"LC_ALL=C.UTF-8"};
    // Tried in the test process to learn whether the locale is installed, before the child is
    // asked to use it.
    if (std::setlocale(LC_ALL, "C.UTF-8") == nullptr)
        GTEST_SKIP() << "no UTF-8 locale";
    // Goes back to the C locale, since date_of takes its month names from the locale of this
    // process.
    std::setlocale(LC_ALL, "C");
    EXPECT_EQ(ravcopy({"-it", "--quiet"}, utf8).out, "caf\xc3\xa9\n");
    EXPECT_EQ(ravcopy({"-it", "--quiet"}, run_in(dir.path(), ar)).out, "caf\\303\\251\n");
}

// ---- Pass mode ----------------------------------------------------------------------------

TEST(Pass, TargetNamesWithAndWithoutSlash)
{
    TempDir dir;
    ASSERT_EQ(sh("cd " + dir.path() + " && mkdir src out1 out2 && printf data > src/f").status, 0);
    RunResult a = ravcopy({"-pd", "out1"}, run_in(dir.path(), "src\nsrc/f\n"));
    RunResult b = ravcopy({"-pd", "out2/"}, run_in(dir.path(), "src\nsrc/f\n"));
    EXPECT_EQ(a.status, 0) << a.err;
    EXPECT_EQ(b.status, 0) << b.err;
    EXPECT_EQ(read_file(dir / "out1/src/f"), "data");
    EXPECT_EQ(read_file(dir / "out2/src/f"), "data");
    // Four bytes of data round up to one block. LinkInsteadOfCopy expects 0 blocks, since no data
    // is copied there.
    EXPECT_EQ(a.err, "1 block\n");

    // An absolute source name lands below the target directory.
    std::string abs = dir / "src/f";
    // out3 was not made beforehand, so -d has to create it along with every directory of the
    // absolute source path below it.
    RunResult c = ravcopy({"-pd", "--quiet", "out3"}, run_in(dir.path(), abs + "\n"));
    EXPECT_EQ(c.status, 0) << c.err;
    EXPECT_EQ(read_file(dir.path() + "/out3" + abs), "data");
}

TEST(Pass, LinkInsteadOfCopy)
{
    TempDir dir;
    ASSERT_EQ(sh("cd " + dir.path() + " && mkdir out && printf one > a && printf two > b").status,
              0);
    RunResult r = ravcopy({"-plv", "out"}, run_in(dir.path(), "a\nb\n"));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "out/a\nout/b\n0 blocks\n");
    struct stat src, dst;
    ASSERT_EQ(stat((dir / "a").c_str(), &src), 0);
    ASSERT_EQ(stat((dir / "out/a").c_str(), &dst), 0);
    // The same inode proves a link; a copy would have the same contents but a number of its own.
    EXPECT_EQ(src.st_ino, dst.st_ino);

    // Across file systems the file is copied instead.
    struct stat shm;
    // The second half needs /dev/shm to be a different file system from the temporary directory,
    // because a hard link cannot cross between two.
    if (stat("/dev/shm", &shm) != 0 || shm.st_dev == src.st_dev)
        GTEST_SKIP() << "no second file system to link across";
    // The process ID keeps test runs at the same time apart; the rm below clears what an earlier
    // run with the same ID may have left.
    std::string target = "/dev/shm/ravcopy-pass-" + std::to_string(getpid());
    ASSERT_EQ(sh("rm -rf " + target + " && mkdir " + target).status, 0);
    RunResult x = ravcopy({"-pl", "--quiet", target}, run_in(dir.path(), "a\n"));
    EXPECT_EQ(x.status, 0) << x.err;
    // Falling back to a copy is reported, but the run still counts as a success.
    EXPECT_NE(x.err.find("ravcopy: Copying file instead\n"), std::string::npos) << x.err;
    EXPECT_EQ(read_file(target + "/a"), "one");
    // The target lies outside the temporary directory and is removed by hand. The checks above do
    // not leave the test when they fail, so this line is still reached.
    sh("rm -rf " + target);
}

// ---- Interactive rename -------------------------------------------------------------------

TEST(Rename, WithoutTerminalNamesStay)
{
    TempDir dir;
    std::string ar = archive({{.name = "kept", .data = "k"}});
    write_file(dir / "in.cpio", ar);
    // setsid starts a session without a controlling terminal, so there is nobody to ask for a new
    // name. The file keeps its name and the run succeeds.
    RunResult r = sh("setsid " + shell_quote(RAVCOPY_PATH) + " -ir --quiet < in.cpio", run_in(dir.path()));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(dir / "kept"), "k");
}

TEST(Rename, AnswersFromTheTerminal)
{
    if (!have_tool("python3"))
        GTEST_SKIP() << "python3 is needed to drive a terminal";
    TempDir dir;
    std::string ar = archive({{.name = "keep", .data = "1"},
                              {.name = "skip", .data = "2"},
                              {.name = "rename", .data = "3"}});
    write_file(dir / "in.cpio", ar);
    // Answers ".", an empty line and a new name, one per prompt.
    std::string script = R"(
import os, pty, sys
pid, fd = pty.fork()
if pid == 0:
    f = os.open("in.cpio", os.O_RDONLY)
    os.dup2(f, 0)
    os.execv(sys.argv[1], [sys.argv[1], "-ir", "--quiet"])
answers = [b".\n", b"\n", b"  renamed\n"]
seen = b""
while True:
    try:
        chunk = os.read(fd, 1024)
    except OSError:
        break
    if not chunk:
        break
    seen += chunk
    if seen.count(b"(Enter/./(new name))? ") > 3 - len(answers) and answers:
        os.write(fd, answers.pop(0))
_, status = os.waitpid(pid, 0)
sys.stdout.write(seen.decode())
sys.exit(os.waitstatus_to_exitcode(status))
)";
    // The child gets a new terminal from pty.fork, while its standard input is the archive, so the
    // answers must arrive through the terminal. An answer is sent once more prompts were seen than
    // answers given: with 3 left it waits for the first prompt, with 2 left for the second.
    write_file(dir / "drive.py", script);
    RunResult r = run({"python3", "drive.py", RAVCOPY_PATH}, run_in(dir.path()));
    // The script exits with ravcopy's own status, so this checks ravcopy and not just Python.
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("keep (Enter/./(new name))? "), std::string::npos) << r.out;
    // The dot keeps the name, the empty line skips the member, and other text becomes the new
    // name, without the blanks typed in front of it.
    EXPECT_EQ(read_file(dir / "keep"), "1");
    EXPECT_FALSE(exists(dir / "skip"));
    EXPECT_FALSE(exists(dir / "rename"));
    EXPECT_EQ(read_file(dir / "renamed"), "3");
}

} // namespace
