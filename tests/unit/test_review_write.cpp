// Write pipeline and format writers: entries built by hand with values that
// no file on disk has, handles closed in odd states, and the exact results
// of the stages at their edges.
#include <gtest/gtest.h>

#include <string>

#include "core/ravlo_cpio_layout.h"
#include "core/ravlo_tar_layout.h"
#include "libravlo/ravlo.h"
#include "libravlo/ravlo_entry.h"

namespace {

ssize_t to_string(struct ravlo *, void *client_data, const void *buffer, size_t length)
{
    static_cast<std::string *>(client_data)->append(static_cast<const char *>(buffer), length);
    return static_cast<ssize_t>(length);
}

int refuse_open(struct ravlo *a, void *)
{
    ravlo_set_error(a, ENOENT, "Failed to open 'nowhere'");
    return RAVLO_FATAL;
}

struct CpioVariant {
    const char *label;
    int (*select)(struct ravlo *);
    size_t trailer_only; // bytes of an archive that holds only the trailer
};

class CpioReview : public ::testing::TestWithParam<CpioVariant> {};

// A negative size cannot be described by the size field; counted as data it
// would run past the caller's buffer and never end the entry.
TEST_P(CpioReview, NegativeSizeIsRefusedAndStoresNothing)
{
    struct ravlo *a = ravlo_write_new();
    ASSERT_EQ(GetParam().select(a), RAVLO_OK);
    ravlo_write_set_bytes_in_last_block(a, 1);
    std::string out;
    ASSERT_EQ(ravlo_write_open(a, &out, nullptr, to_string, nullptr), RAVLO_OK);

    struct ravlo_entry *e = ravlo_entry_new();
    ravlo_entry_copy_pathname(e, "f");
    ravlo_entry_set_mode(e, RAVLO_IFREG | 0644);
    ravlo_entry_set_size(e, -5);
    EXPECT_EQ(ravlo_write_header(a, e), RAVLO_FAILED);
    EXPECT_STREQ(ravlo_error_string(a), "File size out of range");
    char data[16] = {};
    EXPECT_EQ(ravlo_write_data(a, data, sizeof data), 0);
    EXPECT_EQ(ravlo_write_close(a), RAVLO_OK);
    ravlo_write_finish(a);
    ravlo_entry_free(e);

    // Only the trailer member is in the archive.
    EXPECT_EQ(out.size(), GetParam().trailer_only);
    EXPECT_NE(out.find("TRAILER!!!"), std::string::npos);
}

// Closing a handle that never opened, or whose sink refused to open, has no
// archive to end: it succeeds quietly, and a failed open keeps its message.
TEST_P(CpioReview, CloseWithoutAnOpenStageKeepsTheOpenError)
{
    struct ravlo *a = ravlo_write_new();
    ASSERT_EQ(GetParam().select(a), RAVLO_OK);
    EXPECT_EQ(ravlo_write_close(a), RAVLO_OK);
    EXPECT_EQ(ravlo_write_finish(a), RAVLO_OK);

    a = ravlo_write_new();
    ASSERT_EQ(GetParam().select(a), RAVLO_OK);
    std::string out;
    EXPECT_EQ(ravlo_write_open(a, &out, refuse_open, to_string, nullptr), RAVLO_FATAL);
    EXPECT_EQ(ravlo_write_close(a), RAVLO_OK);
    EXPECT_STREQ(ravlo_error_string(a), "Failed to open 'nowhere'");
    EXPECT_TRUE(out.empty());
    ravlo_write_finish(a);
}

INSTANTIATE_TEST_SUITE_P(Variants, CpioReview,
                         ::testing::Values(CpioVariant{"odc", ravlo_write_set_format_cpio, 76 + 11},
                                           CpioVariant{"newc", ravlo_write_set_format_cpio_newc,
                                                       110 + 11 + 3}),
                         [](const auto &info) { return std::string(info.param.label); });

struct Selector {
    const char *label;
    int (*select)(struct ravlo *);
};

class FormatSelectors : public ::testing::TestWithParam<Selector> {};

// A selector fills the slots of a write handle: given another kind of
// handle it stops the process instead of writing past that handle's head.
TEST_P(FormatSelectors, RefuseAHandleOfAnotherKind)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            struct ravlo *r = ravlo_read_new();
            GetParam().select(r);
        },
        "invalid struct ravlo structure");
}

// Selectors make no state check: a format chosen after open replaces the
// one before, and the archive is of the new format.
TEST_P(FormatSelectors, AcceptAnOpenHandle)
{
    struct ravlo *a = ravlo_write_new();
    ASSERT_EQ(ravlo_write_set_format_ustar(a), RAVLO_OK);
    ravlo_write_set_bytes_in_last_block(a, 1);
    std::string out;
    ASSERT_EQ(ravlo_write_open(a, &out, nullptr, to_string, nullptr), RAVLO_OK);
    EXPECT_EQ(GetParam().select(a), RAVLO_OK);

    struct ravlo_entry *e = ravlo_entry_new();
    ravlo_entry_copy_pathname(e, "f");
    ravlo_entry_set_mode(e, RAVLO_IFREG | 0644);
    ravlo_entry_set_size(e, 3);
    EXPECT_EQ(ravlo_write_header(a, e), RAVLO_OK);
    EXPECT_EQ(ravlo_write_data(a, "abc", 3), 3);
    EXPECT_EQ(ravlo_write_close(a), RAVLO_OK);
    ravlo_write_finish(a);
    ravlo_entry_free(e);

    const std::string label = GetParam().label;
    if (label == "odc" || label == "newc") {
        EXPECT_EQ(out.substr(0, ravlo_cpio::MAGIC_SIZE),
                  label == "odc" ? ravlo_cpio::ODC_MAGIC : ravlo_cpio::NEWC_MAGIC);
        EXPECT_NE(out.find("TRAILER!!!"), std::string::npos);
    } else {
        ASSERT_EQ(out.size() % ravlo_tar::RECORD, 0U);
        EXPECT_TRUE(ravlo_tar::has_posix_magic_prefix(out.data()));
    }
}

INSTANTIATE_TEST_SUITE_P(
    All, FormatSelectors,
    ::testing::Values(Selector{"ustar", ravlo_write_set_format_ustar},
                      Selector{"pax", ravlo_write_set_format_pax},
                      Selector{"restricted", ravlo_write_set_format_pax_restricted},
                      Selector{"odc", ravlo_write_set_format_cpio},
                      Selector{"newc", ravlo_write_set_format_cpio_newc}),
    [](const auto &info) { return std::string(info.param.label); });

} // namespace
