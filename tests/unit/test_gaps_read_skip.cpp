// Listing an uncompressed archive held in a regular file passes over member
// data by seeking, so a few huge members cost a few blocks of reading; and
// an archive cut short inside skipped data is still reported as truncated.
#include <gtest/gtest.h>

#include <algorithm>
#include <fcntl.h>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "libravlo/ravlo.h"
#include "libravlo/ravlo_entry.h"
#include "support/harness.h"
#include "support/tar_craft.h"

using namespace ravlo_test;

namespace {

constexpr int64_t member_size = 1LL << 30; // 1 GiB each
constexpr int member_count = 3;
constexpr size_t block = 10240;

int64_t padded(int64_t n) { return (n + 511) / 512 * 512; }

struct Layout {
    std::vector<int64_t> header_offsets;
    int64_t end_marker = 0; // offset of the two zero records
    int64_t total = 0;
};

// Writes only the headers; the member data are holes, so the file is huge
// and costs no disk space. Sizes are odd so that every member has padding.
Layout write_sparse_archive(const std::string &path)
{
    Layout layout;
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    EXPECT_GE(fd, 0);
    int64_t offset = 0;
    for (int i = 0; i < member_count; ++i) {
        const int64_t size = member_size + 100 + i;
        std::string rec = TarHeader("big" + std::to_string(i), '0', static_cast<uint64_t>(size)).record();
        EXPECT_EQ(pwrite(fd, rec.data(), rec.size(), offset), 512);
        layout.header_offsets.push_back(offset);
        offset += 512 + padded(size);
    }
    layout.end_marker = offset;
    layout.total = offset + 1024;
    EXPECT_EQ(ftruncate(fd, layout.total), 0);
    close(fd);
    return layout;
}

// A client source over a descriptor that counts what it reads and what it
// skips. Like a careful source, it never claims to skip past the end of
// the file.
struct CountingSource {
    int fd = -1;
    std::vector<char> buffer = std::vector<char>(block);
    int64_t bytes_read = 0;
    int64_t bytes_skipped = 0;

    static ssize_t read_cb(struct ravlo *, void *data, const void **out)
    {
        auto *s = static_cast<CountingSource *>(data);
        ssize_t n = read(s->fd, s->buffer.data(), s->buffer.size());
        if (n > 0)
            s->bytes_read += n;
        *out = s->buffer.data();
        return n;
    }
    static int64_t skip_cb(struct ravlo *, void *data, int64_t request)
    {
        auto *s = static_cast<CountingSource *>(data);
        struct stat st;
        off_t here = lseek(s->fd, 0, SEEK_CUR);
        if (here < 0 || fstat(s->fd, &st) != 0)
            return 0;
        int64_t n = std::min<int64_t>(request, st.st_size > here ? st.st_size - here : 0);
        if (n > 0 && lseek(s->fd, n, SEEK_CUR) < 0)
            return 0;
        s->bytes_skipped += n;
        return n;
    }
    static int close_cb(struct ravlo *, void *data)
    {
        close(static_cast<CountingSource *>(data)->fd);
        return RAVLO_OK;
    }
};

// A read handle with every format and filter, as the front ends use it.
struct Reader {
    struct ravlo *a = ravlo_read_new();
    Reader()
    {
        ravlo_read_support_compression_all(a);
        ravlo_read_support_format_all(a);
    }
    ~Reader() { ravlo_read_finish(a); }
    Reader(const Reader &) = delete;
    Reader &operator=(const Reader &) = delete;
};

enum class How { ImplicitSkip, DataSkip };

struct ListResult {
    std::vector<std::string> names;
    int last_status = RAVLO_OK;
    std::string error;
};

ListResult list(struct ravlo *a, How how)
{
    ListResult out;
    for (;;) {
        struct ravlo_entry *e = nullptr;
        int r = ravlo_read_next_header(a, &e);
        if (r == RAVLO_EOF) {
            out.last_status = r;
            return out;
        }
        if (r != RAVLO_OK) {
            out.last_status = r;
            out.error = ravlo_error_string(a);
            return out;
        }
        out.names.push_back(ravlo_entry_pathname(e));
        if (how == How::DataSkip) {
            r = ravlo_read_data_skip(a);
            if (r != RAVLO_OK) {
                out.last_status = r;
                out.error = ravlo_error_string(a);
                return out;
            }
        }
    }
}

// Bytes this process has read through read() so far, or -1 where the
// kernel does not account for them.
int64_t process_read_bytes()
{
    std::ifstream io("/proc/self/io");
    std::string key;
    int64_t value;
    while (io >> key >> value)
        if (key == "rchar:")
            return value;
    return -1;
}

const std::vector<std::string> all_names = {"big0", "big1", "big2"};

TEST(ReadSkip, ListingSeeksOverMemberData)
{
    TempDir dir;
    const std::string path = dir / "big.tar";
    Layout layout = write_sparse_archive(path);
    for (How how : {How::ImplicitSkip, How::DataSkip}) {
        SCOPED_TRACE(how == How::DataSkip ? "ravlo_read_data_skip" : "next header only");
        Reader r;
        CountingSource source;
        source.fd = open(path.c_str(), O_RDONLY);
        ASSERT_GE(source.fd, 0);
        ASSERT_EQ(ravlo_read_open2(r.a, &source, nullptr, CountingSource::read_cb,
                                   CountingSource::skip_cb, CountingSource::close_cb),
                  RAVLO_OK);
        ListResult got = list(r.a, how);
        EXPECT_EQ(got.last_status, RAVLO_EOF) << got.error;
        EXPECT_EQ(got.names, all_names);
        // A few blocks around each header; everything else was passed over.
        EXPECT_LT(source.bytes_read, 256 * 1024);
        EXPECT_GT(source.bytes_skipped, layout.total - 256 * 1024);
        EXPECT_EQ(source.bytes_read + source.bytes_skipped, ravlo_position_compressed(r.a));
        EXPECT_EQ(ravlo_read_close(r.a), RAVLO_OK);
    }
}

// The library's own sources skip as well: the process reads next to nothing
// of a 3 GiB archive.
TEST(ReadSkip, BuiltInSourcesSeek)
{
    if (process_read_bytes() < 0)
        GTEST_SKIP() << "no read accounting in /proc/self/io";
    TempDir dir;
    const std::string path = dir / "big.tar";
    write_sparse_archive(path);
    for (bool by_name : {false, true}) {
        SCOPED_TRACE(by_name ? "ravlo_read_open_filename" : "ravlo_read_open_fd");
        Reader r;
        int fd = -1;
        if (by_name) {
            ASSERT_EQ(ravlo_read_open_filename(r.a, path.c_str(), block), RAVLO_OK);
        } else {
            fd = open(path.c_str(), O_RDONLY);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(ravlo_read_open_fd(r.a, fd, block), RAVLO_OK);
        }
        const int64_t before = process_read_bytes();
        ListResult got = list(r.a, How::DataSkip);
        const int64_t used = process_read_bytes() - before;
        EXPECT_EQ(got.last_status, RAVLO_EOF) << got.error;
        EXPECT_EQ(got.names, all_names);
        EXPECT_LT(used, 1024 * 1024);
        EXPECT_EQ(ravlo_read_close(r.a), RAVLO_OK);
        if (fd >= 0)
            close(fd);
    }
}

struct Cut {
    const char *what;
    int64_t (*length)(const Layout &);
    bool truncated; // else the listing ends cleanly
};

const Cut cuts[] = {
    {"inside the last member's data",
     [](const Layout &l) { return l.header_offsets.back() + 512 + member_size / 2; }, true},
    {"inside the first member's data",
     [](const Layout &l) { return l.header_offsets.front() + 512 + 4096; }, true},
    {"inside the last member's padding",
     [](const Layout &l) { return l.end_marker - 10; }, true},
    // Ending right after the last member without end records is accepted.
    {"at the end of the last member", [](const Layout &l) { return l.end_marker; }, false},
};

bool is_truncation_message(const std::string &m)
{
    return m.rfind("Truncated input file (needed ", 0) == 0 || m == "Truncated tar archive";
}

TEST(ReadSkip, TruncationInsideSkippedDataIsReported)
{
    TempDir dir;
    const std::string path = dir / "cut.tar";
    for (const Cut &cut : cuts) {
        for (How how : {How::ImplicitSkip, How::DataSkip}) {
            for (int source_kind = 0; source_kind < 3; ++source_kind) {
                SCOPED_TRACE(std::string(cut.what) + (how == How::DataSkip ? ", data skip" : ", header") +
                             ", source " + std::to_string(source_kind));
                Layout layout = write_sparse_archive(path);
                ASSERT_EQ(truncate(path.c_str(), cut.length(layout)), 0);
                Reader r;
                CountingSource source;
                int fd = open(path.c_str(), O_RDONLY);
                ASSERT_GE(fd, 0);
                int opened;
                if (source_kind == 0) {
                    source.fd = fd;
                    opened = ravlo_read_open2(r.a, &source, nullptr, CountingSource::read_cb,
                                              CountingSource::skip_cb, CountingSource::close_cb);
                } else if (source_kind == 1) {
                    opened = ravlo_read_open_fd(r.a, fd, block);
                } else {
                    close(fd);
                    fd = -1;
                    opened = ravlo_read_open_filename(r.a, path.c_str(), block);
                }
                ASSERT_EQ(opened, RAVLO_OK);
                ListResult got = list(r.a, how);
                if (cut.truncated) {
                    EXPECT_EQ(got.last_status, RAVLO_FATAL);
                    EXPECT_TRUE(is_truncation_message(got.error)) << got.error;
                } else {
                    EXPECT_EQ(got.last_status, RAVLO_EOF) << got.error;
                    EXPECT_EQ(got.names, all_names);
                }
                if (source_kind == 0) {
                    EXPECT_LT(source.bytes_read, 256 * 1024);
                }
                ravlo_read_close(r.a);
                if (source_kind == 1)
                    close(fd);
            }
        }
    }
}

// The listing program says so too, and fails.
TEST(ReadSkip, ListingATruncatedArchiveFails)
{
    TempDir dir;
    const std::string path = dir / "cut.tar";
    Layout layout = write_sparse_archive(path);
    ASSERT_EQ(truncate(path.c_str(), layout.header_offsets[1] + 512 + 1000), 0);
    RunResult r = ravtape({"-tf", path});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "big0\nbig1\n");
    EXPECT_NE(r.err.find("Truncated"), std::string::npos) << r.err;
}

} // namespace
