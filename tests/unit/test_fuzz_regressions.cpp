// Faults found by the fuzz targets (fuzz/) and while writing them, each
// reduced to a small crafted archive or entry and named after what went
// wrong. Every case here failed before its fix: a crash, a hang, a wrong
// result, an escape from the extraction directory or a device touched.
#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "core/ravlo_cpio_layout.h"
#include "core/ravlo_tar_layout.h"
#include "libravlo/ravlo.h"
#include "libravlo/ravlo_entry.h"
#include "support/harness.h"
#include "support/memory_sink.h"
#include "support/zip_craft.h"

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

// An odc archive whose first 512 bytes, taken as signed bytes, sum to zero
// and whose bytes at the tar checksum field hold no digit: the field read as
// 0 "matched" the signed sum, the tar reader outbid cpio and the archive that
// the cpio writer had just made could not be read.
TEST(FuzzRegressions, ChecksumFieldWithoutDigitsIsNoTarHeader)
{
    static std::string name;
    auto build = [] {
        auto setup = [](struct ravlo_entry *e) { ravlo_entry_copy_pathname(e, name.c_str()); };
        return write_one(ravlo_write_set_format_cpio, setup, "data");
    };
    // The name starts right after the odc header; these positions of the
    // record must keep what a tar header there would need (checksum field,
    // first mode byte, type flag).
    using namespace ravlo_tar;
    const size_t name_start = ravlo_cpio::ODC_HEADER_SIZE;
    auto fixed = [](size_t record_offset) {
        return (record_offset >= CHECKSUM.offset &&
                record_offset < CHECKSUM.offset + CHECKSUM.width) ||
               record_offset == MODE.offset || record_offset == TYPEFLAG.offset;
    };
    name.assign(400, 'a');
    name[MODE.offset - name_start] = '0';
    std::string archive = build();
    ASSERT_GE(archive.size(), RECORD);
    int sum = header_sums(archive.data()).signed_sum;
    for (size_t i = 0; i < name.size() && sum > 0; ++i) {
        if (fixed(name_start + i) || name_start + i >= RECORD)
            continue;
        int delta = std::min(sum, 'a' + 128);
        if (delta == 'a')
            --delta; // no NUL inside the name
        name[i] = static_cast<char>('a' - delta);
        sum -= delta;
    }
    ASSERT_EQ(sum, 0);
    archive = build();

    struct ravlo *a = ravlo_read_new();
    ravlo_read_support_format_all(a);
    ASSERT_EQ(ravlo_read_open_memory(a, archive.data(), archive.size()), RAVLO_OK);
    struct ravlo_entry *e;
    ASSERT_EQ(ravlo_read_next_header(a, &e), RAVLO_OK) << ravlo_error_string(a);
    EXPECT_EQ(ravlo_format(a), RAVLO_FORMAT_CPIO_POSIX);
    EXPECT_EQ(ravlo_entry_pathname(e), name);
    char data[8];
    EXPECT_EQ(ravlo_read_data(a, data, sizeof data), 4);
    EXPECT_EQ(ravlo_read_next_header(a, &e), RAVLO_EOF);
    ravlo_read_finish(a);
}

// A hard link that carries data to a name that is a device node: the writer
// opened the device before it looked at what it was, and opening a device can
// act on it (a tape rewinds, a watchdog starts). It is now refused unopened.
TEST(FuzzRegressions, HardLinkWithDataNeverOpensADevice)
{
    TempDir dir;
    const std::string device = dir / "null";
    if (mknod(device.c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0)
        GTEST_SKIP() << "cannot make a device node here";
    int watch_fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch_fd, 0);
    ASSERT_GE(inotify_add_watch(watch_fd, device.c_str(), IN_OPEN), 0);

    struct ravlo *disk = ravlo_write_disk_new();
    ravlo_write_disk_set_options(disk, RAVLO_DISK_SECURE_SYMLINKS | RAVLO_DISK_SECURE_NODOTDOT);
    struct ravlo_entry *e = ravlo_entry_new();
    ravlo_entry_copy_pathname(e, (dir / "link").c_str());
    ravlo_entry_copy_hardlink(e, device.c_str());
    ravlo_entry_set_mode(e, RAVLO_IFREG | 0644);
    ravlo_entry_set_size(e, 5);
    EXPECT_EQ(ravlo_write_header(disk, e), RAVLO_FAILED);
    EXPECT_NE(strstr(ravlo_error_string(disk), "not a regular file"), nullptr)
        << ravlo_error_string(disk);
    ravlo_entry_free(e);
    ravlo_write_finish(disk);

    char events[4096];
    EXPECT_LT(read(watch_fd, events, sizeof events), 0) << "the device was opened";
    close(watch_fd);
    struct stat st;
    EXPECT_NE(lstat((dir / "link").c_str(), &st), 0) << "the link was left behind";
}

// A member left unread whose skip ends in a warning (a zip member read
// forward, its data descriptor's CRC wrong): the next header call returned
// the skip's warning without reading a header, and a caller that took the
// warning for a header and read data aborted on the state check.
TEST(FuzzRegressions, WarningFromAnImplicitSkipStillReadsTheNextHeader)
{
    ZipMember bad{.name = "bad", .data = std::string(300, 'b'),
                  .method = ravlo_zip::METHOD_DEFLATED, .descriptor = ZipDescriptor::signed32};
    bad.crc = 0x1234;
    const std::string zip =
        zip_build({bad, ZipMember{.name = "next", .data = "after"}}, {.central_directory = false});
    struct ravlo *a = ravlo_read_new();
    ravlo_read_support_format_zip(a);
    struct Stream {
        const std::string *bytes;
        bool done = false;
        static ssize_t read(struct ravlo *, void *data, const void **buffer)
        {
            auto *s = static_cast<Stream *>(data);
            *buffer = s->bytes->data();
            ssize_t n = s->done ? 0 : static_cast<ssize_t>(s->bytes->size());
            s->done = true;
            return n;
        }
    } stream{&zip};
    ASSERT_EQ(ravlo_read_open(a, &stream, nullptr, Stream::read, nullptr), RAVLO_OK);
    struct ravlo_entry *e;
    ASSERT_EQ(ravlo_read_next_header(a, &e), RAVLO_OK);
    ASSERT_EQ(ravlo_read_next_header(a, &e), RAVLO_OK) << ravlo_error_string(a);
    EXPECT_STREQ(ravlo_entry_pathname(e), "next");
    char data[8] = {};
    EXPECT_EQ(ravlo_read_data(a, data, sizeof data), 5);
    ravlo_read_finish(a);
}


// An extended attribute with an empty value is written as a record with an
// empty value; reading took that for a keyword being unset and lost the
// attribute.
TEST(FuzzRegressions, EmptyExtendedAttributeReadsBack)
{
    auto setup = [](struct ravlo_entry *e) {
        ravlo_entry_copy_pathname(e, "f");
        ravlo_entry_xattr_add_entry(e, "user.empty", "", 0);
    };
    std::string archive = write_one(ravlo_write_set_format_pax_restricted, setup);
    struct ravlo *a = ravlo_read_new();
    ravlo_read_support_format_all(a);
    ASSERT_EQ(ravlo_read_open_memory(a, archive.data(), archive.size()), RAVLO_OK);
    struct ravlo_entry *e;
    ASSERT_EQ(ravlo_read_next_header(a, &e), RAVLO_OK) << ravlo_error_string(a);
    ASSERT_EQ(ravlo_entry_xattr_count(e), 1);
    ravlo_entry_xattr_reset(e);
    const char *name;
    const void *value;
    size_t size;
    ASSERT_EQ(ravlo_entry_xattr_next(e, &name, &value, &size), RAVLO_OK);
    EXPECT_STREQ(name, "user.empty");
    EXPECT_EQ(size, 0u);
    ravlo_read_finish(a);
}

// A directory's attributes came out in reverse order: its name gets its
// slash on a copy, and a copy holds the attributes the other way round.
// They now come back as a file's do.
TEST(FuzzRegressions, DirectoryAttributesKeepTheirOrder)
{
    auto attribute_names = [](mode_t type) {
        static mode_t kind;
        kind = type;
        auto setup = [](struct ravlo_entry *e) {
            ravlo_entry_set_mode(e, kind | 0755);
            ravlo_entry_copy_pathname(e, "d");
            ravlo_entry_xattr_add_entry(e, "user.first", "1", 1);
            ravlo_entry_xattr_add_entry(e, "user.second", "2", 1);
            ravlo_entry_xattr_add_entry(e, "user.first", "", 0); // a second one, empty
        };
        std::string archive = write_one(ravlo_write_set_format_pax_restricted, setup);
        struct ravlo *a = ravlo_read_new();
        ravlo_read_support_format_all(a);
        EXPECT_EQ(ravlo_read_open_memory(a, archive.data(), archive.size()), RAVLO_OK);
        struct ravlo_entry *e;
        EXPECT_EQ(ravlo_read_next_header(a, &e), RAVLO_OK) << ravlo_error_string(a);
        std::vector<std::string> names;
        ravlo_entry_xattr_reset(e);
        const char *name;
        const void *value;
        size_t size;
        while (ravlo_entry_xattr_next(e, &name, &value, &size) == RAVLO_OK)
            names.push_back(std::string(name) + "=" +
                            (size > 0 ? std::string(static_cast<const char *>(value), size) : ""));
        ravlo_read_finish(a);
        return names;
    };
    const std::vector<std::string> file = attribute_names(RAVLO_IFREG);
    EXPECT_EQ(file, (std::vector<std::string>{"user.first=1", "user.second=2", "user.first="}));
    EXPECT_EQ(attribute_names(RAVLO_IFDIR), file);
}

// A long path whose last element comes after a run of slashes: the
// shortened ustar name then ends its prefix in a slash, where the header
// may not split it, and the pax writer refused the entry ("Pathname too
// long") although its record carries the whole name. The header now gets
// the last element alone.
TEST(FuzzRegressions, PaxPathAfterASlashRunIsWritten)
{
    // The second (found by the round-trip fuzz target) is of bytes that are
    // no text, and its extended header's own name had the same trouble.
    static const std::string found_by_fuzzing =
        "H\xaf\xff]\x1e/////H\xaf\xff]\x1e//////A\xff\xff\xff\xb0)!a\x9d\x9d\x9d\x9d\x9d"
        "\x9d\x9d\x9d\x9d\x9d\x9d\x9d\x9d\x9d\x9d\x9d\x9d\x9d\x9d\x9d/A\xff\xff\xff\xb0)!a]"
        "\x1e/////H\xaf\xff]\x1e//////A\xff\x0dzzzz)zzz\xff\xff\xb0)!a\x9d\x9d\x9d\x9d\x9d"
        "\x9d\x9d\x9d///////]////////////////////////////////////o///////////\xe9///////"
        "\x9d\x9d\x9d\x9d\x9d\x9d\x9d\x9d\x9d\x9d\x9d\x9d\x9d\x9d\x9d\x9d\x9d\x9d\x9d\x9d"
        "\x9d\x9d/A\xff\xff\xff\xb0)!a]\x1e/////H\xaf\xff]\x1e//////A\xff\x0dzzzz)zzz\xff"
        "\xff\xb0)!a\x9d\x9d\x9d\x9d\x9d\x9d\x9d\x9d///////]///////////////////////////////"
        "/////o///////\x9d/A\xff\xff\xff\xb0)!azzzzzzzzzzzzzzzzz\x3fz";
    static std::string path;
    for (const std::string &p :
         {"a/b" + std::string(20, '/') + std::string(250, 'c'), found_by_fuzzing}) {
        path = p;
        auto setup = [](struct ravlo_entry *e) { ravlo_entry_copy_pathname(e, path.c_str()); };
        auto names = read_names(write_one(ravlo_write_set_format_pax, setup));
        ASSERT_EQ(names.size(), 1u);
        EXPECT_EQ(names[0], path);
    }
}

} // namespace
