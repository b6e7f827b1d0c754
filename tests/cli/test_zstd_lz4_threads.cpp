// The zstd and lz4 layers and --threads in both programs: archives made by
// ravtape and ravcopy read by the zstd, lz4, gzip and xz tools and GNU tar
// and cpio, theirs read by ours without an option, a Debian package's
// zstd member, and the checks of the options.
#include <gtest/gtest.h>

#include <string>

#include "support/harness.h"

using namespace ravlo_test;

namespace {

const std::string ravtape_bin = shell_quote(RAVTAPE_PATH);
const std::string ravcopy_bin = shell_quote(RAVCOPY_PATH);

class Layers : public ::testing::Test {
protected:
    TempDir dir;
    RunOptions in_dir;
    void SetUp() override
    {
        for (const char *tool : {"zstd", "lz4", "cpio"})
            if (!have_tool(tool))
                GTEST_SKIP() << tool << " is not installed";
        in_dir.cwd = dir.path();
        RunResult r = sh("set -e; mkdir -p tree/sub; seq 1 100000 > tree/text;"
                         "head -c 300000 /dev/urandom > tree/sub/random; : > tree/empty;"
                         "ln -s text tree/link",
                         in_dir);
        ASSERT_EQ(r.status, 0) << r.err;
    }
    // `command` (run in the scratch directory) must leave in `out` the same
    // tree as `tree`.
    void expect_tree(const std::string &command, const std::string &out = "x")
    {
        RunResult r = sh("rm -rf " + out + " && mkdir " + out + " && " + command, in_dir);
        ASSERT_EQ(r.status, 0) << command << ": " << r.err;
        RunResult diff = sh("diff -r --no-dereference tree " + out + "/tree", in_dir);
        EXPECT_EQ(diff.status, 0) << command << ": " << diff.out << diff.err;
    }
};

struct Layer {
    const char *option;     // ours
    const char *tool;       // the peer, as a filter from stdin to stdout
    const char *tar_option; // GNU tar's way to use it
};

const Layer LAYERS[] = {
    {"--zstd", "zstd -q", "--zstd"},
    {"--lz4", "lz4 -q", "-I lz4"},
};

TEST_F(Layers, OursReadByTheToolsAndTheirsByOurs)
{
    for (const Layer &l : LAYERS) {
        SCOPED_TRACE(l.option);
        std::string tool = l.tool, option = l.option;
        // ravtape to a file and through a pipe (the last block padded), and
        // ravcopy to standard output, unpacked by the tool.
        expect_tree(ravtape_bin + " -c " + option + " -f a.tar tree && " + tool +
                    " -dc a.tar | (cd x && tar xf -)");
        expect_tree(ravtape_bin + " -c " + option + " -f - tree | cat > p.tar && " + tool +
                    " -t p.tar && " + tool + " -dc p.tar | (cd x && tar xf -)");
        expect_tree("find tree | " + ravcopy_bin + " -o --quiet -H newc " + option +
                    " | cat > a.cpio && " + tool + " -dc a.cpio | (cd x && cpio -id --quiet)");
        // Theirs, read with no option: GNU tar through the tool, GNU cpio
        // piped into it, and the tool on a tar stream of its own.
        expect_tree("tar -c " + std::string(l.tar_option) + " -f t.tar tree && cd x && " +
                    ravtape_bin + " -xf ../t.tar");
        expect_tree("find tree | cpio -o --quiet -H newc | " + tool + " > t.cpio && cd x && " +
                    ravcopy_bin + " -i --quiet < ../t.cpio");
        RunResult list = sh(ravtape_bin + " -tf t.tar", in_dir);
        EXPECT_EQ(list.status, 0) << list.err;
        EXPECT_NE(list.out.find("tree/sub/random\n"), std::string::npos);
    }
    // lz4's legacy frame, as `lz4 -l` writes it.
    expect_tree("tar cf - tree | lz4 -q -l > l.tar && cd x && " + ravtape_bin + " -xf ../l.tar");
}

TEST_F(Layers, OneCompressionOptionOnly)
{
    RunResult r = ravtape({"-c", "--zstd", "-z", "-f", "a", "tree"}, in_dir);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "ravtape: Can't specify both -z and --zstd\n");
    r = ravtape({"-c", "--lz4", "--zstd", "-f", "a", "tree"}, in_dir);
    EXPECT_EQ(r.err, "ravtape: Can't specify both --zstd and --lz4\n");
    r = ravtape({"-r", "--zstd", "-f", "a", "tree"}, in_dir);
    EXPECT_EQ(r.err, "ravtape: Option --zstd is not permitted in mode -r\n");
}

// A Debian package whose data member is zstd-compressed: the package lists
// as the ar archive it is, its members extract byte-identical to `ar x`, and
// the data.tar.zst taken out lists and extracts like the package's own tree.
TEST_F(Layers, DebianPackageZstdMember)
{
    if (!have_tool("dpkg-deb") || !have_tool("ar"))
        GTEST_SKIP() << "dpkg-deb or ar is not installed";
    RunResult r = sh("set -e; mkdir -p pkg/DEBIAN pkg/usr/share/demo;"
                     "printf 'Package: demo\\nVersion: 1.0\\nArchitecture: all\\n"
                     "Maintainer: t <t@example.org>\\nDescription: demo\\n' > pkg/DEBIAN/control;"
                     "cp -r tree pkg/usr/share/demo/;"
                     "dpkg-deb --root-owner-group -Zzstd --build pkg demo.deb >/dev/null;"
                     "mkdir by-ar && (cd by-ar && ar x ../demo.deb)",
                     in_dir);
    ASSERT_EQ(r.status, 0) << r.err;
    RunResult members = ravtape({"-tf", "demo.deb"}, in_dir);
    ASSERT_EQ(members.status, 0) << members.err;
    EXPECT_EQ(members.out, "debian-binary\ncontrol.tar.zst\ndata.tar.zst\n");
    r = sh("mkdir by-us && cd by-us && " + ravtape_bin + " -xf ../demo.deb && " +
               "cmp debian-binary ../by-ar/debian-binary && " +
               "cmp control.tar.zst ../by-ar/control.tar.zst && " +
               "cmp data.tar.zst ../by-ar/data.tar.zst && cp data.tar.zst ..",
           in_dir);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    RunResult ours = ravtape({"-tf", "data.tar.zst"}, in_dir);
    ASSERT_EQ(ours.status, 0) << ours.err;
    RunResult theirs = sh("tar --zstd -tf data.tar.zst", in_dir);
    EXPECT_EQ(ours.out, theirs.out);
    EXPECT_NE(ours.out.find("./usr/share/demo/tree/sub/random\n"), std::string::npos);
    r = sh("mkdir x && cd x && " + ravtape_bin + " -xf ../data.tar.zst && " +
               "diff -r --no-dereference ../tree usr/share/demo/tree",
           in_dir);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
}

TEST_F(Layers, ThreadsInBothPrograms)
{
    struct {
        const char *option, *tool;
    } cases[] = {{"-z", "gzip"}, {"-J", "xz"}, {"--zstd", "zstd -q"}};
    for (const auto &c : cases) {
        for (const char *threads : {"0", "3"}) {
            SCOPED_TRACE(std::string(c.option) + " --threads " + threads);
            std::string common = std::string(" ") + c.option + " --threads " + threads;
            expect_tree(ravtape_bin + " -c" + common + " -f a.tar tree && " + c.tool +
                        " -dc a.tar | (cd x && tar xf -)");
            // Read back with threads too (the xz decoder uses them).
            expect_tree("cd x && " + ravtape_bin + " -x --threads " + threads + " -f ../a.tar");
            expect_tree("find tree | " + ravcopy_bin + " -o --quiet -H newc" + common +
                        " > a.cpio && " + c.tool + " -dc a.cpio | (cd x && cpio -id --quiet)");
            expect_tree("cd x && " + ravcopy_bin + " -i --quiet --threads " + threads +
                        " < ../a.cpio");
        }
    }
    // Stages that run on one thread take the option and ignore it.
    expect_tree(ravtape_bin + " -cj --threads 4 -f b.tar tree && cd x && tar xjf ../b.tar");
}

TEST_F(Layers, BadThreadCounts)
{
    for (const char *bad : {"x", "-1", "257", "", "3x"}) {
        SCOPED_TRACE(bad);
        RunResult t = ravtape({"-cz", "--threads", bad, "-f", "a.tar", "tree"}, in_dir);
        EXPECT_EQ(t.status, 1);
        EXPECT_EQ(t.err, "ravtape: Argument to --threads is out of range (0..256)\n");
        RunResult c = ravcopy({"-o", "--threads", bad}, in_dir);
        EXPECT_EQ(c.status, 1);
        EXPECT_EQ(c.err, "ravcopy: Argument to --threads is out of range (0..256)\n");
    }
}

} // namespace
