// The JSON Lines listings of `ravtape -t --json` and `ravcopy -it --json`:
// archives made by GNU tar and GNU cpio with every kind of member and names
// that are not UTF-8, each line parsed by Python's json module, each name
// turned back into the bytes it came from.
#include <gtest/gtest.h>

#include <string>

#include "support/harness.h"

using namespace ravlo_test;

namespace {

// Parses each line of standard input as JSON and prints one line per
// member with its fields in a fixed order (the path as the repr of its
// bytes, recovered from the surrogate escapes), then the archive's line.
// Any line that is not JSON, or a second archive line, fails the script.
constexpr const char *summarize = R"(
import json, os, sys
keys = ["type", "size", "mode", "uid", "gid", "uname", "gname", "mtime", "mtime_nsec",
        "link", "hardlink", "sparse"]
archives = 0
for line in sys.stdin.buffer.read().split(b"\n")[:-1]:
    o = json.loads(line.decode("utf-8"))
    if "archive" in o:
        archives += 1
        print("archive", o["archive"]["format"], "|", o["archive"]["compression"])
        continue
    fields = [repr(os.fsencode(o["path"]))] + [str(o[k]) for k in keys]
    if "devmajor" in o:
        fields += ["dev=%d,%d" % (o["devmajor"], o["devminor"])]
    print(" ".join(fields))
sys.exit(0 if archives == 1 else 3)
)";

RunResult summary_of(const std::string &json_lines)
{
    RunOptions o;
    o.input = json_lines;
    o.env = {"LC_ALL=C.UTF-8"};
    return run({"python3", "-c", summarize}, o);
}

class JsonListing : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (const char *tool : {"python3", "tar", "cpio"})
            if (!have_tool(tool))
                GTEST_SKIP() << tool << " is not installed";
        // A name with a byte that is no UTF-8, a control and a quote; one in
        // UTF-8; a hard link, a symbolic link, a device and a sparse file.
        RunResult r = sh("set -e; cd " + shell_quote(dir.path()) +
                         "; mkdir t; cd t"
                         "; printf abc > \"$(printf 'bad\\377\\001\"q')\""
                         "; printf hi > caf$(printf '\\303\\251')"
                         "; ln caf$(printf '\\303\\251') hard; ln -s target sym"
                         "; mknod dev c 1 3; truncate -s 1M sparse; printf x >> sparse"
                         "; touch -h -d '2021-03-04 05:06:07.123456789 UTC' *");
        ASSERT_EQ(r.status, 0) << r.err;
    }
    TempDir dir;
};

} // namespace

TEST_F(JsonListing, TarMembersOfEveryKind)
{
    // pax for the nanoseconds; the name that is no UTF-8 goes into a GNU
    // archive, as pax records must be UTF-8.
    RunResult made = sh("cd " + shell_quote(dir / "t") +
                        " && tar --format=pax -S --owner=alice:1001 --group=staff:50"
                        " -czf ../a.tgz $(ls | LC_ALL=C sort | grep -v bad)"
                        " && tar --format=gnu --numeric-owner -cf ../b.tar bad*");
    ASSERT_EQ(made.status, 0) << made.err;
    // In a UTF-8 locale, as JSON is: names from pax records are UTF-8.
    RunOptions utf8;
    utf8.env = {"LC_ALL=C.UTF-8"};
    RunResult listed = ravtape({"-tf", dir / "a.tgz", "--json"}, utf8);
    ASSERT_EQ(listed.status, 0) << listed.err;
    RunResult s = summary_of(listed.out);
    ASSERT_EQ(s.status, 0) << s.err << listed.out;
    const std::string owner = " 1001 50 alice staff 1614834367 123456789 ";
    EXPECT_EQ(s.out,
              "b'caf\\xc3\\xa9' file 2 0644" + owner + "None False False\n"
              "b'dev' character-device 0 0644" + owner + "None False False dev=1,3\n"
              "b'hard' hardlink 0 0644" + owner + "caf\xc3\xa9 True False\n"
              "b'sparse' file 1048577 0644" + owner + "None False True\n"
              "b'sym' symlink 0 0777" + owner + "target False False\n"
              "archive POSIX pax interchange format | gzip\n");

    listed = ravtape({"-tf", dir / "b.tar", "--json"}, utf8);
    ASSERT_EQ(listed.status, 0) << listed.err;
    s = summary_of(listed.out);
    ASSERT_EQ(s.status, 0) << s.err << listed.out;
    EXPECT_EQ(s.out, "b'bad\\xff\\x01\"q' file 3 0644 0 0 None None 1614834367 0 None False "
                     "False\narchive GNU tar format | none\n");
}

// The same kinds through cpio, which carries no owner names.
TEST_F(JsonListing, CpioMembers)
{
    RunResult made = sh("cd " + shell_quote(dir / "t") +
                        " && ls | LC_ALL=C sort | cpio -o --quiet -H newc > ../a.cpio");
    ASSERT_EQ(made.status, 0) << made.err;
    RunOptions in;
    in.input = read_file(dir / "a.cpio");
    RunResult listed = ravcopy({"-it", "--json", "--quiet"}, in);
    ASSERT_EQ(listed.status, 0) << listed.err;
    RunResult s = summary_of(listed.out);
    ASSERT_EQ(s.status, 0) << s.err << listed.out;
    EXPECT_NE(s.out.find("b'bad\\xff\\x01\"q' file 3 0644 0 0 None None 1614834367 0 None"),
              std::string::npos)
        << s.out;
    EXPECT_NE(s.out.find("b'dev' character-device 0 0644 0 0 None None 1614834367 0 None False "
                         "False dev=1,3\n"),
              std::string::npos)
        << s.out;
    EXPECT_NE(s.out.find("b'sym' symlink 6 0777"), std::string::npos) << s.out;
    EXPECT_NE(s.out.find("archive ASCII cpio (SVR4 with no CRC) | none\n"), std::string::npos);
}

// The option belongs to listing; elsewhere it is refused before any work.
TEST(JsonListingOption, OnlyWithListing)
{
    RunResult x = ravtape({"-xf", "none.tar", "--json"});
    EXPECT_EQ(x.status, 1);
    EXPECT_EQ(x.err, "ravtape: Option --json is not permitted in mode -x\n");
    RunResult i = ravcopy({"-i", "--json"});
    EXPECT_EQ(i.status, 1);
    EXPECT_EQ(i.err, "ravcopy: Option --json requires -it\n");
}
