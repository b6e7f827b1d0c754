// Reads an archive in memory with every format reader and returns its
// members' names and contents, for tests that compare what came back.
#ifndef RAVLO_TEST_MEMBER_READER_H
#define RAVLO_TEST_MEMBER_READER_H

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "libravlo/ravlo.h"
#include "libravlo/ravlo_entry.h"

namespace ravlo_test {

using NamedContents = std::vector<std::pair<std::string, std::string>>;

// `read_size` 1 hands the readers one byte per read. The archive must end
// cleanly after headers that all read without a warning.
inline NamedContents read_members(const std::string &bytes, size_t read_size = 0)
{
    NamedContents members;
    struct ravlo *a = ravlo_read_new();
    ravlo_read_support_format_all(a);
    EXPECT_EQ(ravlo_read_open_memory2(a, bytes.data(), bytes.size(), read_size), RAVLO_OK);
    struct ravlo_entry *e;
    int r;
    while ((r = ravlo_read_next_header(a, &e)) == RAVLO_OK) {
        std::string data(static_cast<size_t>(ravlo_entry_size(e)), '\0');
        EXPECT_EQ(ravlo_read_data(a, data.data(), data.size()), static_cast<ssize_t>(data.size()));
        members.emplace_back(ravlo_entry_pathname(e), data);
    }
    EXPECT_EQ(r, RAVLO_EOF) << ravlo_error_string(a);
    ravlo_read_finish(a);
    return members;
}

} // namespace ravlo_test

#endif
