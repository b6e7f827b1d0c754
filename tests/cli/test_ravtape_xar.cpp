// Both programs on xar archives crafted by our script: extraction of every
// kind of member with its metadata, and damaged checksums failing the run.
// (Extended attributes are checked on the entries, in the reader's tests:
// the disk writer restores none on this system.)
#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/harness.h"
#include "support/xar_craft.h"

using namespace ravlo_test;

namespace {

// Builds xar archives from JSON descriptions, runs ravtape and ravcopy on them and compares the
// outcome with what the description says. Each test has its own temporary directory, into which
// write_xar puts the archives. The first test reads the extracted tree back through stat_of, the
// second plants wrong checksums and looks at statuses and messages, and the third sets 7zz beside
// ravtape. ARCHIVE and the first test's expected values must change together, as must the 7 in
// "link", which is orig's place in the list when d counts as 1.
constexpr const char *ARCHIVE = R"({"toc_checksum": "md5", "files": [
 {"name": "d", "type": "directory", "mode": "0750", "mtime": "2010-06-01T12:30:00Z", "children": [
   {"name": "stored", "data": "stored bytes\n", "mode": "0640", "mtime": "2011-02-03T04:05:06Z"},
   {"name": "zlib", "data": "zlib bytes\n", "encoding": "gzip"},
   {"name": "bzip2", "data": "bzip2 bytes\n", "encoding": "bzip2"},
   {"name": "xz", "data": "xz bytes\n", "encoding": "xz", "checksum": "md5"},
   {"name": "lzma", "data": "lzma bytes\n", "encoding": "lzma"},
   {"name": "orig", "data": "shared\n", "link": "original"},
   {"name": "link", "type": "hardlink", "link": 7},
   {"name": "sym", "type": "symlink", "symlink": "stored"},
   {"name": "null", "type": "character special", "mode": "0666", "device": {"major": 1, "minor": 3}},
   {"name": "loop", "type": "block special", "mode": "0660", "device": {"major": 7, "minor": 5}},
   {"name": "pipe", "type": "fifo", "mode": "0600"},
   {"name": "b64 name", "name_base64": true, "data": "named\n"}
 ]}]})";

// Uses lstat so that a symbolic link is described itself, not its target. A failed lstat fails the
// test but still returns the zeroed struct, so callers compare against zeros, not garbage.
struct stat stat_of(const std::string &path)
{
    struct stat st {};
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    return st;
}

TEST(RavtapeXar, ExtractsEveryKindOfMemberWithItsMetadata)
{
    TempDir dir;
    write_xar(dir / "a.xar", ARCHIVE);
    ASSERT_EQ(mkdir((dir / "out").c_str(), 0755), 0);
    RunResult x = ravtape({"-xpf", "a.xar", "-C", "out"}, run_in(dir.path()));
    ASSERT_EQ(x.status, 0) << x.err;
    const std::string d = dir / "out/d";

    // One member per encoding, so each decoder has to give back its own text; link has no data in
    // ARCHIVE and must read as orig does.
    const std::pair<const char *, const char *> contents[] = {
        {"stored", "stored bytes\n"}, {"zlib", "zlib bytes\n"}, {"bzip2", "bzip2 bytes\n"},
        {"xz", "xz bytes\n"},         {"lzma", "lzma bytes\n"}, {"orig", "shared\n"},
        {"link", "shared\n"},         {"b64 name", "named\n"},
    };
    for (const auto &[name, text] : contents)
        EXPECT_EQ(read_file(d + "/" + name), text) << name;

    EXPECT_EQ(stat_of(d).st_mode & 07777, 0750u);
    // 2010-06-01T12:30:00Z in seconds: 14761 days * 86400 + 45000 = 1275395400. Extracting the
    // children into d would move its time, so this also shows that the time is set after them.
    EXPECT_EQ(stat_of(d).st_mtime, 1275395400);
    EXPECT_EQ(stat_of(d + "/stored").st_mode & 07777, 0640u);
    EXPECT_EQ(stat_of(d + "/stored").st_mtime, 1296705906);
    EXPECT_EQ(stat_of(d + "/zlib").st_mode & 07777, 0644u); // no mode given
    // Equal contents would also fit a copy; the same inode number proves a real hard link.
    EXPECT_EQ(stat_of(d + "/orig").st_ino, stat_of(d + "/link").st_ino);
    char target[64] = {};
    // readlink adds no terminator: the zeroed buffer and the byte held back supply it for the
    // string comparison below. 6 is the length of "stored".
    EXPECT_EQ(readlink((d + "/sym").c_str(), target, sizeof target - 1), 6);
    EXPECT_STREQ(target, "stored");
    EXPECT_TRUE(S_ISFIFO(stat_of(d + "/pipe").st_mode));
    // Creating device nodes takes privilege, so they are checked only for root; the fifo above
    // needs none.
    if (geteuid() == 0) {
        struct stat null = stat_of(d + "/null"), loop = stat_of(d + "/loop");
        EXPECT_TRUE(S_ISCHR(null.st_mode));
        EXPECT_EQ(major(null.st_rdev), 1u);
        EXPECT_EQ(minor(null.st_rdev), 3u);
        EXPECT_TRUE(S_ISBLK(loop.st_mode));
        EXPECT_EQ(major(loop.st_rdev), 7u);
        EXPECT_EQ(minor(loop.st_rdev), 5u);
    }

    // The other front end lists the same archive.
    RunResult c = ravcopy({"-it"}, run_in(dir.path(), read_file(dir / "a.xar")));
    EXPECT_EQ(c.status, 0) << c.err;
    EXPECT_NE(c.out.find("d/b64 name\n"), std::string::npos) << c.out;
}

TEST(RavtapeXar, WrongChecksumsFailTheRun)
{
    TempDir dir;
    write_xar(dir / "toc.xar", R"({"bad_toc_checksum": true, "files": [{"name": "a", "data": "x"}]})");
    // The damaged member comes first, so good can appear in out only if the run gets past the
    // failure.
    write_xar(dir / "member.xar", R"({"files": [{"name": "bad", "data": "damaged", "encoding": "bzip2",
                                                "bad_extracted": true},
                                               {"name": "good", "data": "fine"}]})");
    RunOptions in = run_in(dir.path());

    RunResult t = ravtape({"-tf", "toc.xar"}, in);
    EXPECT_EQ(t.status, 1);
    EXPECT_NE(t.err.find("Sumcheck error"), std::string::npos) << t.err;
    // The table of contents is checked before any name is printed, so a bad one lists nothing.
    EXPECT_EQ(t.out, "");

    // Listing reads no data; extracting checks it, and goes on after.
    t = ravtape({"-tf", "member.xar"}, in);
    EXPECT_EQ(t.status, 0) << t.err;
    EXPECT_EQ(t.out, "bad\ngood\n");
    ASSERT_EQ(mkdir((dir / "out").c_str(), 0755), 0);
    RunResult x = ravtape({"-xf", "member.xar", "-C", "out"}, in);
    EXPECT_EQ(x.status, 1);
    EXPECT_NE(x.err.find("bad: Sumcheck error"), std::string::npos) << x.err;
    EXPECT_EQ(read_file(dir / "out/good"), "fine");

    RunResult c = ravcopy({"-id"}, run_in(dir / "out", read_file(dir / "toc.xar")));
    EXPECT_NE(c.status, 0);
    EXPECT_NE(c.err.find("Sumcheck error"), std::string::npos) << c.err;
}

// 7-Zip reads xar (stored, zlib and bzip2 members) and checks member
// checksums: it agrees with our fixtures and with what ravtape extracts.
TEST(RavtapeXar, PeerReaderAgrees)
{
    if (!have_tool("7zz"))
        GTEST_SKIP() << "7zz not installed";
    TempDir dir;
    // In a raw string \n stays two characters, which JSON then reads as a line feed.
    write_xar(dir / "good.xar", R"({"files": [{"name": "d", "type": "directory", "children": [
        {"name": "stored", "data": "stored bytes\n"},
        {"name": "zlib", "data": "zlib bytes\n", "repeat": 5000, "encoding": "gzip", "checksum": "md5"},
        {"name": "bzip2", "data": "bzip2 bytes\n", "encoding": "bzip2"}]}]})");
    write_xar(dir / "bad.xar", R"({"files": [{"name": "f", "data": "bytes", "encoding": "gzip",
                                             "bad_extracted": true}]})");
    RunOptions in = run_in(dir.path());
    EXPECT_EQ(run({"7zz", "t", "good.xar"}, in).status, 0);
    EXPECT_NE(run({"7zz", "t", "bad.xar"}, in).status, 0);

    ASSERT_EQ(mkdir((dir / "ours").c_str(), 0755), 0);
    RunResult x = ravtape({"-xf", "good.xar", "-C", "ours"}, in);
    ASSERT_EQ(x.status, 0) << x.err;
    // 7zz takes the output directory joined to -o, so this extracts into peer.
    ASSERT_EQ(run({"7zz", "x", "-opeer", "good.xar"}, in).status, 0);
    // 7-Zip also hands out the table of contents as a file.
    RunResult diff = run({"diff", "-r", "-x", "*.xml", "ours", "peer"}, in);
    EXPECT_EQ(diff.status, 0) << diff.out;
}

} // namespace
