// Review findings in the read pipeline: the end of a cpio archive leaves no
// stale error number, a source that fails right after a complete gzip
// member or bzip2 stream is an error, not the end of the data, and a tar
// archive that holds only its volume label or a pax global header is not
// damaged.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "libravlo/ravlo.h"
#include "libravlo/ravlo_entry.h"
#include "support/cpio_craft.h"
#include "support/harness.h"
#include "support/tar_craft.h"

using namespace ravlo_test;

namespace {

TEST(ReviewCpio, TrailerLeavesErrorNumberZero)
{
    std::string bytes = cpio_odc("a", "1") + cpio_odc("TRAILER!!!", "");
    struct ravlo *a = ravlo_read_new();
    ravlo_read_support_format_cpio(a);
    ASSERT_EQ(ravlo_read_open_memory(a, bytes.data(), bytes.size()), RAVLO_OK);
    struct ravlo_entry *e;
    ASSERT_EQ(ravlo_read_next_header(a, &e), RAVLO_OK);
    // What a failed extraction of the member would leave in the handle.
    ravlo_set_error(a, EACCES, "Can't create 'a'");
    EXPECT_EQ(ravlo_read_next_header(a, &e), RAVLO_EOF);
    EXPECT_EQ(ravlo_errno(a), 0);
    EXPECT_STREQ(ravlo_error_string(a), "(Empty error message)");
    ravlo_read_finish(a);
}

// Hands out `data` in one block, then fails as a broken device would.
struct FailingSource {
    std::string data;
    int reads = 0;

    static ssize_t read(struct ravlo *a, void *d, const void **buffer)
    {
        auto *s = static_cast<FailingSource *>(d);
        if (s->reads++ == 0) {
            *buffer = s->data.data();
            return static_cast<ssize_t>(s->data.size());
        }
        ravlo_set_error(a, EIO, "Error reading 'tape'");
        return RAVLO_FATAL;
    }
};

TEST(ReviewDecoders, ReadErrorAfterACompleteMemberIsNotTheEnd)
{
    // One whole member, no end marker: it ends on a record boundary, so a
    // decoder that takes the failure for the end of its data would make the
    // listing a success.
    std::string tar = TarHeader("f", '0', 512).record() + std::string(512, 'x');
    for (const char *tool : {"gzip", "bzip2"}) {
        SCOPED_TRACE(tool);
        if (!have_tool(tool))
            GTEST_SKIP() << tool << " is not installed";
        RunOptions options;
        options.input = tar;
        RunResult packed = run({tool, "-c"}, options);
        ASSERT_EQ(packed.status, 0) << packed.err;

        FailingSource source{packed.out};
        struct ravlo *a = ravlo_read_new();
        ravlo_read_support_compression_all(a);
        ravlo_read_support_format_all(a);
        ASSERT_EQ(ravlo_read_open(a, &source, nullptr, FailingSource::read, nullptr), RAVLO_OK);
        struct ravlo_entry *e;
        int r = ravlo_read_next_header(a, &e);
        if (r == RAVLO_OK) {
            EXPECT_STREQ(ravlo_entry_pathname(e), "f");
            r = ravlo_read_next_header(a, &e);
        }
        EXPECT_EQ(r, RAVLO_FATAL);
        EXPECT_STREQ(ravlo_error_string(a), "Error reading 'tape'");
        EXPECT_EQ(ravlo_errno(a), EIO);
        ravlo_read_finish(a);
    }
}

TEST(ReviewTar, ArchiveOfOnlyALabelOrGlobalHeaderEndsCleanly)
{
    // What GNU tar writes for "tar -c -V label" with no files, and python's
    // tarfile for an empty pax archive with global headers.
    TarHeader label("label", 'V');
    label.gnu();
    std::string global = "12 comment=\n";
    struct ravlo_entry *e;
    for (const std::string &bytes :
         {label.record() + tar_end(),
          TarHeader("pax_global_header", 'g', global.size()).record() + tar_body(global) +
              tar_end()}) {
        struct ravlo *a = ravlo_read_new();
        ravlo_read_support_format_all(a);
        ASSERT_EQ(ravlo_read_open_memory(a, bytes.data(), bytes.size()), RAVLO_OK);
        EXPECT_EQ(ravlo_read_next_header(a, &e), RAVLO_EOF);
        EXPECT_EQ(ravlo_errno(a), 0);
        EXPECT_STREQ(ravlo_error_string(a), "(Empty error message)");
        ravlo_read_finish(a);
    }
    struct ravlo *a;

    // A long name with nothing after it still describes a missing entry.
    std::string cut = TarHeader("././@LongLink", 'L', 2).record() + tar_body("x") + tar_end();
    a = ravlo_read_new();
    ravlo_read_support_format_all(a);
    ASSERT_EQ(ravlo_read_open_memory(a, cut.data(), cut.size()), RAVLO_OK);
    EXPECT_EQ(ravlo_read_next_header(a, &e), RAVLO_FATAL);
    EXPECT_STREQ(ravlo_error_string(a), "Damaged tar archive");
    ravlo_read_finish(a);
}

} // namespace
