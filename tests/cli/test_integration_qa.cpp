// Regressions found by running the programs and the library the way users and
// scripts do, against the peer tools.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "libravlo/ravlo.h"
#include "libravlo/ravlo_entry.h"
#include "support/harness.h"

using namespace ravlo_test;

namespace {

// A sparse member (data, a hole, data, a trailing hole) written by GNU tar.
std::string make_sparse_tar(const TempDir &tmp)
{
    const std::string src = tmp / "src";
    const std::string tar = tmp / "sparse.tar";
    const RunResult made = sh("mkdir -p " + shell_quote(src) + " && cd " + shell_quote(src) +
                              " && printf head > f && truncate -s 200000 f"
                              " && printf mid | dd of=f bs=1 seek=150000 conv=notrunc 2>/dev/null"
                              " && truncate -s 300000 f"
                              " && tar --sparse --format=pax -cf " + shell_quote(tar) + " f");
    EXPECT_EQ(made.status, 0) << made.err;
    return tar;
}

// Reads the first member of `tar` into `fd` with ravlo_read_data_into_fd.
int extract_first_into(const std::string &tar, int fd)
{
    struct ravlo *a = ravlo_read_new();
    ravlo_read_support_format_all(a);
    int r = ravlo_read_open_filename(a, tar.c_str(), 10240);
    struct ravlo_entry *entry = nullptr;
    if (r == RAVLO_OK)
        r = ravlo_read_next_header(a, &entry);
    if (r == RAVLO_OK)
        r = ravlo_read_data_into_fd(a, fd);
    ravlo_read_finish(a);
    return r;
}

} // namespace

// Seeking over holes on a descriptor opened for appending would move the data
// after each hole forward (appends ignore the offset): it must get zeros.
TEST(IntegrationDataIntoFd, AppendingDescriptorKeepsHolesInPlace)
{
    if (!have_tool("tar"))
        GTEST_SKIP() << "GNU tar not installed";
    TempDir tmp;
    const std::string tar = make_sparse_tar(tmp);
    const std::string expected = read_file(tmp / "src/f");
    ASSERT_EQ(expected.size(), 300000u);

    const std::string out = tmp / "appended";
    write_file(out, "prefix");
    const int fd = open(out.c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(extract_first_into(tar, fd), RAVLO_OK);
    close(fd);
    const std::string got = read_file(out);
    EXPECT_EQ(got.size(), expected.size() + 6);
    EXPECT_TRUE(got == "prefix" + expected) << "data moved out of place";
}

TEST(IntegrationDataIntoFd, PlainDescriptorStillGetsHoles)
{
    if (!have_tool("tar"))
        GTEST_SKIP() << "GNU tar not installed";
    TempDir tmp;
    const std::string tar = make_sparse_tar(tmp);
    const std::string out = tmp / "plain";
    const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(extract_first_into(tar, fd), RAVLO_OK);
    close(fd);
    EXPECT_TRUE(read_file(out) == read_file(tmp / "src/f"));
    struct stat st {};
    ASSERT_EQ(stat(out.c_str(), &st), 0);
    EXPECT_LT(st.st_blocks * 512, st.st_size);
}
