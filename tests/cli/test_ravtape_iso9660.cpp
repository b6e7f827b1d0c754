// ravtape -t and -x on ISO 9660 images made by genisoimage and xorriso:
// plain, Joliet, Rock Ridge (with both), deep trees relocated by the
// writer, zisofs made by mkzftree and by xorriso's filter, a gzip-compressed
// image, and (with RAVLO_LARGE_TESTS=1) a file split over several extents.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "support/harness.h"
#include "support/tree_snapshot.h"

using namespace ravlo_test;

namespace {

std::string q(const std::string &s) { return shell_quote(s); }

void must(const std::string &command)
{
    auto r = sh(command);
    ASSERT_EQ(r.status, 0) << command << "\n" << r.err;
}

std::vector<std::string> sorted_lines(const std::string &text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    std::sort(out.begin(), out.end());
    return out;
}

// What ravtape should list for a tree: "." and every path below it.
std::vector<std::string> expected_listing(const std::string &root)
{
    std::vector<std::string> out = {"."};
    for (const auto &entry : snapshot_tree(root))
        out.push_back(entry.first.substr(1));
    std::sort(out.begin(), out.end());
    return out;
}

// The plain tree has what every variant keeps (short names, regular files,
// directories, a hard link); the rich one adds what only Rock Ridge keeps.
const char plain_tree[] =
    "mkdir -p dir/sub && printf 'read me\\n' > README && printf 'hello\\n' > dir/a.txt"
    " && ln dir/a.txt dir/hard && printf '#!/bin/sh\\n' > exec.sh && : > empty"
    // Text, a run of zeros and more text: several zisofs blocks, one of zeros.
    " && { head -c 70000 /etc/services; head -c 98304 /dev/zero; head -c 50000 /etc/services; } > big.bin"
    " && chmod 0640 dir/a.txt && chmod 0755 exec.sh && chmod 0750 dir/sub";
const char rich_additions[] =
    "mkdir -p d1/d2/d3/d4/d5/d6/d7/d8/d9/d10 && printf 'deep\\n' > d1/d2/d3/d4/d5/d6/d7/d8/d9/d10/deep.txt"
    " && ln -s a.txt dir/sym && ln -s ../some/where/with/several/components/that/is/not/there dir/far"
    " && mkfifo dir/fifo && mknod dir/tty c 4 5 && printf caf > 'caf\xc3\xa9.txt'"
    " && printf long > $(printf 'n%.0s' $(seq 200)).txt"
    " && chown 1234:2345 dir/a.txt dir/sub && chown -h 1234:2345 dir/sym";
// Whole seconds: the 7-byte dates of ISO 9660 keep no more.
const char fix_times[] = "find . -exec touch -h -d '2021-03-04 05:06:07' {} +";

struct ImageCase {
    const char *name;
    const char *tool;
    const char *command; // SRC, IMG and TMP are replaced
    bool rich;           // the tree with what only Rock Ridge keeps
    TreeAttributes kept;
};

// Test names say which image it is.
void PrintTo(const ImageCase &c, std::ostream *os) { *os << c.name; }

class IsoImages : public ::testing::TestWithParam<ImageCase> {
protected:
    static void SetUpTestSuite()
    {
        work_ = new TempDir;
        must("mkdir " + q(plain()) + " && cd " + q(plain()) + " && " + plain_tree + " && " + fix_times);
        must("mkdir " + q(rich()) + " && cd " + q(rich()) + " && " + plain_tree + " && " +
             rich_additions + " && " + fix_times);
    }
    static void TearDownTestSuite()
    {
        delete work_;
        work_ = nullptr;
    }
    static std::string plain() { return *work_ / "plain"; }
    static std::string rich() { return *work_ / "rich"; }

    static TempDir *work_;
};
TempDir *IsoImages::work_ = nullptr;

constexpr TreeAttributes NAMES_AND_TIMES{false, false, true};
constexpr TreeAttributes EVERYTHING{true, true, true};

const ImageCase image_cases[] = {
    {"genisoimage_plain", "genisoimage",
     "genisoimage -quiet -l -N -allow-lowercase -allow-multidot -relaxed-filenames -o IMG SRC",
     false, NAMES_AND_TIMES},
    {"genisoimage_joliet", "genisoimage", "genisoimage -quiet -J -o IMG SRC", false,
     NAMES_AND_TIMES},
    {"genisoimage_rockridge", "genisoimage", "genisoimage -quiet -R -o IMG SRC", true, EVERYTHING},
    {"genisoimage_rockridge_joliet", "genisoimage", "genisoimage -quiet -R -J -joliet-long -o IMG SRC",
     true, EVERYTHING},
    {"xorriso_joliet", "xorriso", "xorriso -as mkisofs -J -o IMG SRC", false, NAMES_AND_TIMES},
    {"xorriso_rockridge", "xorriso", "xorriso -as mkisofs -R -o IMG SRC", true, EVERYTHING},
    {"xorriso_rockridge_joliet", "xorriso", "xorriso -as mkisofs -R -J -joliet-long -o IMG SRC",
     true, EVERYTHING},
    // xorriso keeps deep trees as they are unless asked to relocate them
    // (genisoimage -R always does).
    {"xorriso_relocated", "xorriso", "xorriso -as mkisofs -R -rr_reloc_dir rr_moved -o IMG SRC",
     true, EVERYTHING},
    {"mkzftree_zisofs", "mkzftree", "mkzftree SRC TMP && genisoimage -quiet -R -z -o IMG TMP", true,
     EVERYTHING},
    {"xorriso_zisofs", "xorriso",
     "xorriso -outdev IMG -map SRC / -set_filter_r --zisofs / -- -commit", true, EVERYTHING},
    {"gzip_compressed", "genisoimage", "genisoimage -quiet -R -o TMP SRC && gzip -c TMP > IMG", true,
     EVERYTHING},
};

std::string fill(std::string command, const std::string &src, const std::string &img,
                 const std::string &tmp)
{
    for (auto [word, value] : {std::pair<std::string, std::string>{"SRC", src}, {"IMG", img}, {"TMP", tmp}}) {
        for (size_t at; (at = command.find(word)) != std::string::npos;)
            command.replace(at, word.size(), q(value));
    }
    return command;
}

TEST_P(IsoImages, ListsAndExtractsTheSourceTree)
{
    const ImageCase &c = GetParam();
    if (!have_tool(c.tool))
        GTEST_SKIP() << c.tool << " is not installed";
    // Owners can only be restored (and so compared) by root.
    TreeAttributes kept = c.kept;
    kept.owners = kept.owners && geteuid() == 0;
    TempDir dir;
    std::string src = c.rich ? rich() : plain();
    std::string img = dir / "image";
    must(fill(c.command, src, img, dir / "tmp") + " 2>/dev/null");

    // In a UTF-8 locale names are listed as they are, not escaped.
    RunOptions utf8;
    utf8.env = {"LC_ALL=C.UTF-8"};
    auto list = ravtape({"-tf", img}, utf8);
    EXPECT_EQ(list.status, 0) << list.err;
    EXPECT_EQ(list.err, "");
    EXPECT_EQ(sorted_lines(list.out), expected_listing(src));

    std::string out = dir / "out";
    must("mkdir " + q(out));
    auto x = ravtape({"-xf", img, "-C", out});
    EXPECT_EQ(x.status, 0) << x.err;
    EXPECT_EQ(x.err, "");
    expect_same_tree(src, out, kept);
}

INSTANTIATE_TEST_SUITE_P(Peers, IsoImages, ::testing::ValuesIn(image_cases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(IsoNames, PlainIsoNamesLoseTheirVersion)
{
    if (!have_tool("genisoimage"))
        GTEST_SKIP() << "genisoimage is not installed";
    TempDir dir;
    must("mkdir -p " + q(dir / "src/dir") + " && printf x > " + q(dir / "src/dir/a.txt") +
         " && printf y > " + q(dir / "src/README") + " && genisoimage -quiet -o " +
         q(dir / "img") + " " + q(dir / "src") + " 2>/dev/null");
    auto list = ravtape({"-tf", dir / "img"});
    EXPECT_EQ(list.status, 0) << list.err;
    EXPECT_EQ(list.out, ".\nDIR\nREADME\nDIR/A.TXT\n");
    // With Joliet names turned off, a Joliet image lists its ISO 9660 names.
    must("genisoimage -quiet -J -o " + q(dir / "jimg") + " " + q(dir / "src") + " 2>/dev/null");
    auto joliet_off = ravtape({"--options", "iso9660:!joliet", "-tf", dir / "jimg"});
    EXPECT_EQ(joliet_off.out, ".\nDIR\nREADME\nDIR/A.TXT\n") << joliet_off.err;
}

// A file of 4.3 GiB is the only way to make the peers split one over
// extents; it takes half a minute and that much disk, so it runs on demand.
TEST(IsoLarge, FileSplitOverSeveralExtents)
{
    const char *large = getenv("RAVLO_LARGE_TESTS");
    if (large == nullptr || std::string(large) != "1")
        GTEST_SKIP() << "set RAVLO_LARGE_TESTS=1 to run";
    if (!have_tool("xorriso"))
        GTEST_SKIP() << "xorriso is not installed";
    TempDir dir;
    std::string src = dir / "src";
    // Sparse, with marks at both ends and at the first extent's boundary.
    must("mkdir " + q(src) + " && cd " + q(src) + " && truncate -s 4400M huge"
         " && printf head | dd of=huge conv=notrunc status=none"
         " && printf edge | dd of=huge bs=1 seek=4294965246 conv=notrunc status=none"
         " && printf tail | dd of=huge bs=1 seek=4613734396 conv=notrunc status=none"
         " && printf small > small && " + fix_times);
    std::string img = dir / "image";
    must("xorriso -as mkisofs -R -iso-level 3 -o " + q(img) + " " + q(src) + " 2>/dev/null");
    auto list = ravtape({"-tvf", img});
    EXPECT_EQ(list.status, 0) << list.err;
    EXPECT_NE(list.out.find("4613734400"), std::string::npos) << list.out;
    std::string out = dir / "out";
    must("mkdir " + q(out));
    auto x = ravtape({"-xSf", img, "-C", out});
    EXPECT_EQ(x.status, 0) << x.err;
    must("rm " + q(img));
    must("cmp " + q(src + "/huge") + " " + q(out + "/huge") + " && cmp " + q(src + "/small") +
         " " + q(out + "/small"));
}

} // namespace
