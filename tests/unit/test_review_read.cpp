// Review findings in the read pipeline: the end of a cpio archive leaves no
// stale error number.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "libravlo/ravlo.h"
#include "libravlo/ravlo_entry.h"
#include "support/harness.h"
#include "support/tar_craft.h"

using namespace ravlo_test;

namespace {

std::string octal(uint64_t v, int width)
{
    std::string s(width, '0');
    for (int i = width - 1; i >= 0; --i, v >>= 3)
        s[i] = static_cast<char>('0' + (v & 7));
    return s;
}

// A portable ASCII member with mode 0100644 and nlink 1.
std::string odc(const std::string &name, const std::string &data)
{
    return "070707" + octal(0, 6) + octal(1, 6) + octal(0100644, 6) + octal(0, 6) + octal(0, 6) +
           octal(1, 6) + octal(0, 6) + octal(0, 11) + octal(name.size() + 1, 6) +
           octal(data.size(), 11) + name + std::string(1, '\0') + data;
}

TEST(ReviewCpio, TrailerLeavesErrorNumberZero)
{
    std::string bytes = odc("a", "1") + odc("TRAILER!!!", "");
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

} // namespace
