// Extraction onto a full file system: the member that does not fit is
// reported and keeps only what reached the disk, never its full size.
#include <sys/mount.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support/harness.h"

using namespace ravlo_test;

namespace {

TEST(ExtractDiskFull, PartialFileIsNotGrownToItsDeclaredSize)
{
    TempDir dir;
    RunOptions o;
    o.cwd = dir.path();
    ASSERT_EQ(sh("mkdir src full && head -c 3000000 /dev/urandom > src/big && "
                 "echo small > src/small && tar -cf a.tar -C src big small",
                 o)
                  .status,
              0);
    if (mount("tmpfs", (dir / "full").c_str(), "tmpfs", 0, "size=1m") != 0)
        GTEST_SKIP() << "cannot mount a small tmpfs here";
    RunOptions in_full;
    in_full.cwd = dir / "full";
    RunResult r = ravtape({"-xf", "../a.tar"}, in_full);
    struct stat st {};
    int stat_result = stat((dir / "full/big").c_str(), &st);
    umount((dir / "full").c_str());
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("big: Write failed: No space left on device"), std::string::npos) << r.err;
    ASSERT_EQ(stat_result, 0);
    EXPECT_LT(st.st_size, 3000000);
}

} // namespace
