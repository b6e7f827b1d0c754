// zip archives side by side with the peers: archives made by Info-ZIP zip,
// Python's zipfile and 7-Zip listed and extracted by ravtape (from a file and
// through a pipe), archives ravtape and ravcopy write checked by unzip, 7-Zip
// and zipfile, damaged archives, and hostile member names.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "support/harness.h"
#include "support/zip_craft.h"

using namespace ravlo_test;

namespace {

const std::string ravtape_bin = shell_quote(RAVTAPE_PATH);
const std::string ravcopy_bin = shell_quote(RAVCOPY_PATH);

// One member as ravtape -tv shows it: the mode column, the size, the date
// and the name (with " -> target" for a symbolic link).
struct Line {
    std::string mode;
    std::string size;
    std::string date;
    std::string name;
    bool operator==(const Line &) const = default;
};

std::ostream &operator<<(std::ostream &os, const Line &l)
{
    return os << l.mode << " " << l.size << " " << l.date << " " << l.name;
}

std::vector<Line> parse_listing(const std::string &text)
{
    std::vector<Line> lines;
    std::istringstream in(text);
    std::string row;
    while (std::getline(in, row)) {
        std::istringstream words(row);
        std::string mode, links, uid, gid, size, month, day, year;
        words >> mode >> links >> uid >> gid >> size >> month >> day >> year;
        std::string name;
        std::getline(words >> std::ws, name);
        lines.push_back({mode, size, month + " " + day + " " + year, name});
    }
    std::sort(lines.begin(), lines.end(), [](const Line &a, const Line &b) { return a.name < b.name; });
    return lines;
}

// What becomes of the tree's symbolic link.
enum class Link {
    stored,   // a link again
    as_text,  // a file holding the target's name (a link's member read forward)
    followed, // a copy of the file it names (the archiver followed it)
};

// How the archive under test was made, and so what a listing can show.
struct Expectations {
    bool modes = true; // Unix modes recorded (and read: not from a stream)
    Link link = Link::stored;
    bool sizes = true; // sizes known at the header
};

class ZipPeers : public ::testing::Test {
protected:
    TempDir dir;

    void SetUp() override
    {
        for (const char *tool : {"zip", "unzip", "python3"})
            if (!have_tool(tool))
                GTEST_SKIP() << tool << " is not installed";
        // Times are old and even (MS-DOS times have 2-second steps), so the
        // listing shows a year and every peer records them exactly.
        auto r = sh("set -e; cd " + dir.path() +
                    "; mkdir -p tree/sub/deep tree/empty-dir"
                    "; printf 'hello\\n' > tree/a; : > tree/zero"
                    "; seq 1 40000 > tree/sub/text; head -c 70001 /dev/urandom > tree/sub/random"
                    "; printf '#!/bin/sh\\n' > tree/sub/deep/run; chmod 0755 tree/sub/deep/run"
                    "; chmod 0640 tree/a; chmod 0700 tree/sub/deep; chmod 0751 tree/empty-dir"
                    "; ln -s ../a tree/sub/link"
                    "; find tree -exec touch -h -d @1500000000 {} +");
        ASSERT_EQ(r.status, 0) << r.err;
    }

    // What a listing of the tree should show, under `e`.
    std::vector<Line> expected_listing(const Expectations &e)
    {
        const char *follow = e.link == Link::followed ? "-L " : "";
        auto r = sh("cd " + dir.path() + " && find " + follow +
                    "tree -printf '%y %M %s %p\\t%l\\n'");
        std::vector<Line> lines;
        std::istringstream in(r.out);
        std::string row;
        while (std::getline(in, row)) {
            std::istringstream words(row);
            std::string type, mode, size, rest;
            words >> type >> mode >> size;
            std::getline(words >> std::ws, rest);
            std::string name = rest.substr(0, rest.find('\t'));
            std::string target = rest.substr(rest.find('\t') + 1);
            if (type == "d") {
                name += "/";
                size = "0";
                if (!e.modes)
                    mode = "drwxr-xr-x";
            } else if (type == "l" && e.link == Link::stored) {
                name += " -> " + target;
                size = "0";
            } else {
                if (type == "l") // as text: the target's name is the data
                    size = std::to_string(target.size());
                if (!e.modes)
                    mode = "-rw-r--r--";
                if (!e.sizes)
                    size = "0";
            }
            lines.push_back({mode, size, "Jul 14 2017", name});
        }
        std::sort(lines.begin(), lines.end(), [](const Line &a, const Line &b) { return a.name < b.name; });
        return lines;
    }

    void expect_listing(const std::string &zip, const Expectations &e, bool through_pipe)
    {
        const std::string command = through_pipe ? "cat " + zip + " | " + ravtape_bin + " -tvf -"
                                                 : ravtape_bin + " -tvf " + zip;
        auto r = sh(command, run_in(dir.path()));
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(parse_listing(r.out), expected_listing(e)) << r.out;
    }

    // Extracts with ravtape (from the file or through a pipe) and compares
    // with the tree: contents and links, and modes and file times where
    // the archive keeps them.
    void expect_extraction(const std::string &zip, const Expectations &e, bool through_pipe)
    {
        const std::string out = dir / (through_pipe ? "x-pipe" : "x-file");
        sh("rm -rf " + out);
        const std::string command = "mkdir " + out + " && " +
                                    (through_pipe ? "cat " + zip + " | " + ravtape_bin + " -xf - -C " + out
                                                  : ravtape_bin + " -xf " + zip + " -C " + out);
        auto r = sh(command, run_in(dir.path()));
        ASSERT_EQ(r.status, 0) << r.err;
        compare_trees(dir / "tree", out + "/tree", e);
    }

    void compare_trees(const std::string &a, const std::string &b, const Expectations &e)
    {
        // A followed link compares as the file it names; a link read as
        // text is checked on its own.
        const std::string diff_options = e.link == Link::stored   ? "--no-dereference "
                                         : e.link == Link::as_text ? "-x link "
                                                                   : "";
        auto diff = sh("diff -r " + diff_options + a + " " + b);
        EXPECT_EQ(diff.status, 0) << diff.out << diff.err;
        if (e.link == Link::as_text && sh("test -L " + a + "/sub/link").status == 0) {
            EXPECT_EQ(read_file(b + "/sub/link"), "../a");
        }
        const std::string skip = e.link == Link::stored ? "" : "! -name link ";
        auto status = [&](const std::string &root, const std::string &what) {
            return sh("cd " + root + " && find . -mindepth 1 " + skip + what + " | sort").out;
        };
        if (e.modes) {
            EXPECT_EQ(status(a, "-printf '%p %y %m\\n'"), status(b, "-printf '%p %y %m\\n'"));
        }
        EXPECT_EQ(status(a, "-type f -printf '%p %T@\\n'"), status(b, "-type f -printf '%p %T@\\n'"));
    }

    void check_all_ways(const std::string &zip, Expectations from_file, Expectations from_pipe)
    {
        {
            SCOPED_TRACE("file");
            expect_listing(zip, from_file, false);
            expect_extraction(zip, from_file, false);
        }
        SCOPED_TRACE("pipe");
        expect_listing(zip, from_pipe, true);
        expect_extraction(zip, from_pipe, true);
    }

    RunResult in_dir(const std::string &command) { return sh(command, run_in(dir.path())); }
};

// Read forward, no archive can show modes, and a link is a file holding
// its target's name.
constexpr Expectations streamed{.modes = false, .link = Link::as_text, .sizes = true};

TEST_F(ZipPeers, InfoZipDeflatedAndStored)
{
    for (const std::string level : {"-6", "-0"}) {
        SCOPED_TRACE(level);
        const std::string zip = "info" + level + ".zip";
        ASSERT_EQ(in_dir("zip -q -r -y " + level + " " + zip + " tree").status, 0);
        check_all_ways(zip, {}, streamed);
    }
}

TEST_F(ZipPeers, InfoZipStreamedWithDescriptors)
{
    // To a pipe, zip cannot go back to fill in sizes: every file member has
    // a data descriptor (and links are followed).
    ASSERT_EQ(in_dir("zip -q -r - tree | cat > streamed.zip").status, 0);
    check_all_ways("streamed.zip", {.modes = true, .link = Link::followed, .sizes = true},
                   {.modes = false, .link = Link::followed, .sizes = false});
}

TEST_F(ZipPeers, SelfExtractingArchives)
{
    // An executable in front: as it stands (offsets from the archive's own
    // start) and adjusted by zip -A (offsets from the start of the file).
    ASSERT_EQ(in_dir("zip -q -r -y plain.zip tree && cat /bin/true plain.zip > sfx.zip"
                     " && cp sfx.zip sfx-adjusted.zip && zip -q -A sfx-adjusted.zip")
                  .status,
              0);
    for (const char *zip : {"sfx.zip", "sfx-adjusted.zip"}) {
        SCOPED_TRACE(zip);
        expect_listing(zip, {}, false);
        expect_extraction(zip, {}, false);
    }
}

TEST_F(ZipPeers, PythonZip64AndUnseekableStream)
{
    auto r = in_dir(R"(python3 - <<'EOF'
import io, os, zipfile
def members():
    yield 'tree'
    for root, dirs, files in os.walk('tree'):
        dirs.sort()
        for d in dirs:
            yield os.path.join(root, d)
        for f in sorted(files):
            p = os.path.join(root, f)
            if not os.path.islink(p):
                yield p
def fill(z, force):
    for p in members():
        info = zipfile.ZipInfo.from_file(p)
        if info.is_dir():
            z.writestr(info, b'')
            continue
        info.compress_type = zipfile.ZIP_DEFLATED
        with open(p, 'rb') as src, z.open(info, 'w', force_zip64=force) as dst:
            dst.write(src.read())
with zipfile.ZipFile('zip64.zip', 'w') as z:
    fill(z, True)
class Unseekable(io.RawIOBase):
    def __init__(self, f): self.f = f
    def writable(self): return True
    def write(self, b): return self.f.write(b)
with open('unseekable.zip', 'wb') as f, zipfile.ZipFile(Unseekable(f), 'w') as z:
    fill(z, False)
EOF)");
    ASSERT_EQ(r.status, 0) << r.err;
    // zipfile follows no links here: the tree's link is left out of both.
    sh("rm " + dir / "tree/sub/link");
    check_all_ways("zip64.zip", {}, streamed);
    check_all_ways("unseekable.zip", {}, {.modes = false, .link = Link::stored, .sizes = false});
}

TEST_F(ZipPeers, SevenZip)
{
    if (!have_tool("7zz"))
        GTEST_SKIP() << "7zz is not installed";
    ASSERT_EQ(in_dir("7zz a -tzip -snl seven.zip tree > /dev/null").status, 0);
    check_all_ways("seven.zip", {}, streamed);
}

// ---- Archives we write ------------------------------------------------------------------

TEST_F(ZipPeers, OurArchivesPassThePeers)
{
    struct Way {
        const char *label;
        std::string command;
    };
    const Way ways[] = {
        {"deflate", ravtape_bin + " -cf ours.zip --format zip tree"},
        {"store", ravtape_bin + " -cf ours.zip --format zip --options zip:compression=store tree"},
        // To a pipe the last block is padded with zeros after the end record.
        {"pipe", ravtape_bin + " -cf - --format zip tree | cat > ours.zip"},
        {"ravcopy", "find tree | " + ravcopy_bin + " -o --quiet -H zip > ours.zip"},
    };
    for (const Way &w : ways) {
        SCOPED_TRACE(w.label);
        sh("rm -rf ours.zip unzipped", run_in(dir.path()));
        auto made = in_dir(w.command);
        ASSERT_EQ(made.status, 0) << made.err;
        auto tested = in_dir("unzip -t ours.zip");
        EXPECT_EQ(tested.status, 0) << tested.out;
        auto unzipped = in_dir("unzip -q ours.zip -d unzipped");
        ASSERT_EQ(unzipped.status, 0) << unzipped.out << unzipped.err;
        compare_trees(dir / "tree", dir / "unzipped/tree", {});
        auto python = in_dir("python3 -c \"import zipfile; print(zipfile.ZipFile('ours.zip').testzip())\"");
        EXPECT_EQ(python.out, "None\n") << python.err;
        if (have_tool("7zz")) {
            auto seven = in_dir("7zz t ours.zip");
            EXPECT_EQ(seven.status, 0) << seven.out;
        }
        expect_listing("ours.zip", {}, false);
    }
}

TEST_F(ZipPeers, RavcopyReadsZip)
{
    ASSERT_EQ(in_dir("zip -q -r -y in.zip tree").status, 0);
    auto listed = sh(ravcopy_bin + " -it < in.zip", run_in(dir.path()));
    ASSERT_EQ(listed.status, 0) << listed.err;
    EXPECT_NE(listed.out.find("tree/sub/deep/run\n"), std::string::npos) << listed.out;
    auto copied = sh("mkdir out && cd out && " + ravcopy_bin + " -idm --quiet < ../in.zip",
                     run_in(dir.path()));
    ASSERT_EQ(copied.status, 0) << copied.err;
    compare_trees(dir / "tree", dir / "out/tree", {});
}

// ---- Damage -----------------------------------------------------------------------------

TEST_F(ZipPeers, DamageFailsTheRun)
{
    ASSERT_EQ(in_dir("zip -q -0 good.zip tree/sub/text").status, 0);
    const std::string good = read_file(dir / "good.zip");
    const size_t data = good.find("1\n2\n3\n");
    ASSERT_NE(data, std::string::npos);
    const size_t central = good.find(std::string("PK\1\2", 4));

    std::string bad_crc = good;
    bad_crc[data + 100] ^= 1;
    std::string lying = good;
    // The directory claims fewer bytes than the member holds.
    ravlo_zip::put(reinterpret_cast<unsigned char *>(lying.data() + central),
                   ravlo_zip::central::UNCOMPRESSED_SIZE, 1000);
    struct Case {
        const char *label;
        std::string bytes;
        std::string message;
    };
    const Case cases[] = {
        {"crc", bad_crc, "ZIP bad CRC"},
        {"truncated", good.substr(0, data + 5000), "Truncated ZIP file data"},
        {"lying size", lying, "ZIP uncompressed data is wrong size"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        write_file(dir / "bad.zip", c.bytes);
        sh("rm -rf " + dir / "out");
        auto r = in_dir("mkdir out && " + ravtape_bin + " -xf bad.zip -C out");
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
}

TEST_F(ZipPeers, StoredMemberWithDescriptorFromAPipeLeavesNothing)
{
    // zipfile writing stored members to an unseekable stream puts their sizes
    // after the data only: through a pipe the member cannot be read, which is
    // said before anything is made of it.
    auto r = in_dir(R"(python3 - <<'EOF'
import io, zipfile
class Unseekable(io.RawIOBase):
    def __init__(self, f): self.f = f
    def writable(self): return True
    def write(self, b): return self.f.write(b)
with open('stored.zip', 'wb') as f, zipfile.ZipFile(Unseekable(f), 'w', zipfile.ZIP_STORED) as z:
    z.writestr('a.txt', 'stored bytes')
EOF)");
    ASSERT_EQ(r.status, 0) << r.err;
    r = in_dir("mkdir piped && cat stored.zip | " + ravtape_bin + " -xf - -C piped");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("stored ZIP member with a data descriptor"), std::string::npos) << r.err;
    EXPECT_FALSE(std::filesystem::exists(dir / "piped/a.txt"));
    // From the file itself the directory gives the size.
    r = in_dir("mkdir direct && " + ravtape_bin + " -xf stored.zip -C direct");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(dir / "direct/a.txt"), "stored bytes");
}

TEST_F(ZipPeers, HostileNamesAreJudgedByTheDiskWriter)
{
    std::vector<ZipMember> members;
    for (const char *name : {"../escaped", "sub/../../escaped2", "..\\..\\backslashed", "C:\\drive",
                             "C:/drive-slash", "/absolute-name"})
        members.push_back(ZipMember{.name = name, .data = "x"});
    write_file(dir / "hostile.zip", zip_build(members));
    auto r = in_dir("mkdir -p box/in && " + ravtape_bin + " -xf hostile.zip -C box/in");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("'..'"), std::string::npos) << r.err;
    // Nothing left the target directory. A backslash is part of a name
    // here, not a separator; ravtape takes off drive letters and leading
    // slashes as it does for every format.
    EXPECT_EQ(in_dir("find box -mindepth 1 | sort").out,
              "box/in\nbox/in/..\\..\\backslashed\nbox/in/absolute-name\nbox/in/drive\n"
              "box/in/drive-slash\n");
}

} // namespace
