// Extracting an archive that ends inside a member's data: the member keeps
// the bytes that arrived (never the size its header claims), the error is
// reported, and the run fails, in both programs.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support/harness.h"
#include "support/tar_craft.h"

using namespace ravlo_test;

namespace {

// A 2.5 KB archive whose only member claims 1 TiB (a base-256 size) and
// carries 2000 bytes before the archive ends.
std::string cut_archive()
{
    return TarHeader("big").base256(ravlo_tar::SIZE, int64_t{1} << 40).record() +
           std::string(2000, 'x');
}

TEST(ExtractTruncatedArchive, MemberKeepsOnlyTheBytesReceived)
{
    struct Case {
        const char *what;
        bool cpio;
    };
    for (const Case &c : {Case{"ravtape -x", false}, Case{"ravcopy -i", true}}) {
        TempDir dir;
        write_file(dir / "cut.tar", cut_archive());
        ASSERT_EQ(sh("mkdir out", run_in(dir.path())).status, 0);
        RunResult r = c.cpio ? ravcopy({"-i", "-I", "../cut.tar"}, run_in(dir / "out"))
                             : ravtape({"-xf", "../cut.tar"}, run_in(dir / "out"));
        EXPECT_EQ(r.status, 1) << c.what << r.err;
        EXPECT_NE(r.err.find("Truncated tar archive"), std::string::npos) << c.what << r.err;
        struct stat st {};
        ASSERT_EQ(stat((dir / "out/big").c_str(), &st), 0) << c.what;
        EXPECT_EQ(st.st_size, 2000) << c.what;
        EXPECT_EQ(read_file(dir / "out/big"), std::string(2000, 'x')) << c.what;
    }
}

} // namespace
