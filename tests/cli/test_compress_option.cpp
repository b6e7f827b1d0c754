// -Z in both programs: .Z archives that ravtape and ravcopy write are read
// by ncompress, GNU tar and GNU cpio; ones GNU tar writes with -Z are listed
// and extracted by ours; a cut .Z archive fails.
#include <string>

#include <gtest/gtest.h>

#include "support/harness.h"

using namespace ravlo_test;

namespace {

std::string q(const std::string &s) { return shell_quote(s); }

// A few files of mixed content in `dir`/tree.
void make_tree(const TempDir &dir)
{
    sh_ok("mkdir -p " + q(dir / "tree/sub"));
    std::string text;
    for (int i = 0; i < 20000; i++)
        text += "line " + std::to_string(i * 7919 % 10007) + "\n";
    write_file(dir / "tree/text.txt", text);
    sh_ok("head -c 200000 /dev/urandom > " + q(dir / "tree/sub/random.bin"));
    write_file(dir / "tree/sub/empty", "");
}

TEST(CompressOption, RavtapeArchivesReadByThePeers)
{
    TempDir dir;
    make_tree(dir);
    RunOptions in = run_in(dir.path());
    RunResult c = ravtape({"-cZf", "a.tar.Z", "tree"}, in);
    ASSERT_EQ(c.status, 0) << c.err;
    EXPECT_EQ(read_file(dir / "a.tar.Z").substr(0, 3), "\x1f\x9d\x90");

    // GNU tar finds the compression by itself (through gzip).
    sh_ok("mkdir gnu && tar -xf a.tar.Z -C gnu && diff -r tree gnu/tree", in);
    sh_ok("compress -dc < a.tar.Z | tar -tf - > /dev/null", in);
    RunResult t = ravtape({"-tf", "a.tar.Z"}, in);
    EXPECT_EQ(t.status, 0) << t.err;
    EXPECT_NE(t.out.find("tree/sub/random.bin"), std::string::npos);

    // To standard output the last block is filled with zeros; reading that
    // back is no error.
    sh_ok(q(RAVTAPE_PATH) + " -cZf - tree | " + q(RAVTAPE_PATH) + " -tf - > /dev/null", in);
}

TEST(CompressOption, GnuTarArchivesListedAndExtracted)
{
    TempDir dir;
    make_tree(dir);
    RunOptions in = run_in(dir.path());
    sh_ok("tar -cZf gnu.tar.Z tree", in);
    RunResult t = ravtape({"-tvf", "gnu.tar.Z"}, in);
    EXPECT_EQ(t.status, 0) << t.err;
    EXPECT_NE(t.out.find("tree/text.txt"), std::string::npos);
    sh_ok("mkdir -p out && " + q(RAVTAPE_PATH) + " -xf gnu.tar.Z -C out && diff -r tree out/tree",
          in);
}

TEST(CompressOption, RavcopyArchivesReadByGnuCpio)
{
    TempDir dir;
    make_tree(dir);
    RunOptions in = run_in(dir.path());
    sh_ok("find tree | " + q(RAVCOPY_PATH) + " -oZ > a.cpio.Z", in);
    RunResult gnu = sh_ok("compress -dc < a.cpio.Z | cpio -it 2>/dev/null | sort", in);
    EXPECT_EQ(gnu.out, "tree\ntree/sub\ntree/sub/empty\ntree/sub/random.bin\ntree/text.txt\n");
    RunResult ours = sh_ok(q(RAVCOPY_PATH) + " -it < a.cpio.Z | sort", in);
    EXPECT_EQ(ours.out, gnu.out);
    sh_ok("mkdir out && cd out && " + q(RAVCOPY_PATH) + " -id < ../a.cpio.Z && diff -r ../tree tree",
          in);
}

TEST(CompressOption, CutArchiveFails)
{
    TempDir dir;
    make_tree(dir);
    RunOptions in = run_in(dir.path());
    ASSERT_EQ(ravtape({"-cZf", "a.tar.Z", "tree"}, in).status, 0);
    std::string z = read_file(dir / "a.tar.Z");
    write_file(dir / "cut.tar.Z", z.substr(0, z.size() / 2 + 1));
    RunResult t = ravtape({"-tf", "cut.tar.Z"}, in);
    EXPECT_NE(t.status, 0);
    EXPECT_NE(t.err, "");
}

} // namespace
