// Inputs found by the fuzz targets (fuzz/), each reduced to a small crafted
// archive or entry and named after what went wrong. Every case here failed
// before its fix: a crash, a hang, a wrong result or an escape from the
// extraction directory.
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "libravlo/ravlo.h"
#include "libravlo/ravlo_entry.h"
#include "support/harness.h"
#include "support/memory_sink.h"

using namespace ravlo_test;

namespace {

using format_selector = int (*)(struct ravlo *);

// Writes one regular file (or the given entry setup) and returns the archive.
std::string write_one(format_selector select, void (*setup)(struct ravlo_entry *),
                      const std::string &data = "")
{
    struct ravlo *a = ravlo_write_new();
    select(a);
    MemorySink sink;
    EXPECT_EQ(sink.open(a), RAVLO_OK);
    struct ravlo_entry *e = ravlo_entry_new();
    ravlo_entry_set_mode(e, RAVLO_IFREG | 0644);
    ravlo_entry_set_size(e, static_cast<int64_t>(data.size()));
    ravlo_entry_set_mtime(e, 1000, 0);
    setup(e);
    EXPECT_GE(ravlo_write_header(a, e), RAVLO_WARN) << ravlo_error_string(a);
    if (!data.empty()) {
        EXPECT_EQ(ravlo_write_data(a, data.data(), data.size()),
                  static_cast<ssize_t>(data.size()));
    }
    ravlo_entry_free(e);
    EXPECT_EQ(ravlo_write_close(a), RAVLO_OK);
    ravlo_write_finish(a);
    return sink.bytes;
}

// The path names of every member, in order.
std::vector<std::string> read_names(const std::string &archive)
{
    std::vector<std::string> names;
    struct ravlo *a = ravlo_read_new();
    ravlo_read_support_compression_all(a);
    ravlo_read_support_format_all(a);
    EXPECT_EQ(ravlo_read_open_memory(a, archive.data(), archive.size()), RAVLO_OK);
    struct ravlo_entry *e;
    int r;
    while ((r = ravlo_read_next_header(a, &e)) == RAVLO_OK) {
        const char *p = ravlo_entry_pathname(e);
        names.push_back(p != nullptr ? p : "");
    }
    EXPECT_EQ(r, RAVLO_EOF) << ravlo_error_string(a);
    ravlo_read_finish(a);
    return names;
}

// A path of more than 100 bytes whose only possible split point is the
// second slash of "//": the split dropped it, and the reader, which adds no
// separator after a prefix that already ends in one, gave the name back one
// slash short. ustar now refuses the name; pax carries it in a record.
TEST(FuzzRegressions, UstarSplitRightAfterASlashIsRefused)
{
    static const std::string path = std::string(60, 'a') + "//" + std::string(100, 'b');
    struct ravlo *a = ravlo_write_new();
    ravlo_write_set_format_ustar(a);
    MemorySink sink;
    ASSERT_EQ(sink.open(a), RAVLO_OK);
    struct ravlo_entry *e = ravlo_entry_new();
    ravlo_entry_set_mode(e, RAVLO_IFREG | 0644);
    ravlo_entry_copy_pathname(e, path.c_str());
    EXPECT_EQ(ravlo_write_header(a, e), RAVLO_FAILED);
    EXPECT_STREQ(ravlo_error_string(a), "Pathname too long");
    ravlo_entry_free(e);
    ravlo_write_finish(a);

    auto setup = [](struct ravlo_entry *e) { ravlo_entry_copy_pathname(e, path.c_str()); };
    for (format_selector select : {ravlo_write_set_format_pax, ravlo_write_set_format_pax_restricted}) {
        auto names = read_names(write_one(select, setup));
        ASSERT_EQ(names.size(), 1u);
        EXPECT_EQ(names[0], path);
    }
    // A split at the first slash of the run stays possible: the second one
    // then begins the name field.
    static const std::string early = std::string(60, 'a') + "//" + std::string(98, 'b');
    auto setup_early = [](struct ravlo_entry *e) { ravlo_entry_copy_pathname(e, early.c_str()); };
    auto names = read_names(write_one(ravlo_write_set_format_ustar, setup_early));
    ASSERT_EQ(names.size(), 1u);
    EXPECT_EQ(names[0], early);
}

} // namespace
