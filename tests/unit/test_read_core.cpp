// The reader core: look-ahead and its copy buffer, consume and skip (seeking
// over the data of huge members, truncation found while skipping), filter
// and format bidding, data with holes, and the descriptor and file sources.
#include <gtest/gtest.h>

#include <algorithm>
#include <fcntl.h>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "libravlo/ravlo.h"
#include "libravlo/ravlo_entry.h"
#include "read/ravlo_read_private.h"
#include "support/harness.h"
#include "support/tar_craft.h"

using namespace ravlo_test;

namespace {

// A source that hands out `block` bytes per read from a string, counting
// calls; it can skip when `seekable`.
struct TestSource {
    std::string data;
    size_t block = 1;
    bool seekable = false;
    size_t position = 0;
    int reads = 0;
    int skips = 0;
    bool closed = false;

    static ssize_t read(struct ravlo *, void *d, const void **buffer)
    {
        auto *s = static_cast<TestSource *>(d);
        ++s->reads;
        size_t n = std::min(s->block, s->data.size() - s->position);
        *buffer = s->data.data() + s->position;
        s->position += n;
        return static_cast<ssize_t>(n);
    }
    static int64_t skip(struct ravlo *, void *d, int64_t request)
    {
        auto *s = static_cast<TestSource *>(d);
        if (!s->seekable)
            return 0;
        ++s->skips;
        size_t n = std::min<size_t>(static_cast<size_t>(request), s->data.size() - s->position);
        s->position += n;
        return static_cast<int64_t>(n);
    }
    static int close(struct ravlo *, void *d)
    {
        static_cast<TestSource *>(d)->closed = true;
        return RAVLO_OK;
    }
};

std::string pattern(size_t n)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>('a' + i % 23);
    return s;
}

struct Reader {
    struct ravlo *a = ravlo_read_new();
    ~Reader() { ravlo_read_finish(a); }
    ravlo_read *r() { return ravlo_read_cast(a); }
    int open(TestSource &s)
    {
        return ravlo_read_open2(a, &s, nullptr, TestSource::read, TestSource::skip,
                                TestSource::close);
    }
};

TEST(LookAhead, OneByteBlocksAssembleInTheCopyBuffer)
{
    TestSource src{pattern(2000), 1};
    Reader rd;
    ASSERT_EQ(rd.open(src), RAVLO_OK);
    ssize_t avail = 0;
    const char *p = static_cast<const char *>(__ravlo_read_ahead(rd.r(), 512, &avail));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(avail, 512);
    EXPECT_EQ(rd.r()->filter->buffer_size, 512u);
    EXPECT_EQ(std::string(p, 512), src.data.substr(0, 512));

    EXPECT_EQ(__ravlo_read_consume(rd.r(), 100), 100);
    p = static_cast<const char *>(__ravlo_read_ahead(rd.r(), 512, &avail));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(avail, 512);
    EXPECT_EQ(std::string(p, 512), src.data.substr(100, 512));
    EXPECT_EQ(rd.r()->filter->buffer_size, 512u);
    EXPECT_EQ(rd.a->file_position, 100);
}

TEST(LookAhead, FitsInBlockIsZeroCopyAndRollsBack)
{
    TestSource src{pattern(4096), 1024};
    Reader rd;
    ASSERT_EQ(rd.open(src), RAVLO_OK);
    ssize_t avail = 0;
    const char *p = static_cast<const char *>(__ravlo_read_ahead(rd.r(), 100, &avail));
    ASSERT_EQ(p, src.data.data());
    EXPECT_EQ(avail, 1024);
    __ravlo_read_consume(rd.r(), 1000);
    // Straddles two blocks: copied.
    p = static_cast<const char *>(__ravlo_read_ahead(rd.r(), 100, &avail));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(std::string(p, 100), src.data.substr(1000, 100));
    EXPECT_NE(p, src.data.data() + 1000);
    __ravlo_read_consume(rd.r(), 50);
    // A small request is served from the copy; a larger one, when what is
    // left of the copy lies in the current block, steps back into it.
    p = static_cast<const char *>(__ravlo_read_ahead(rd.r(), 10, &avail));
    EXPECT_EQ(avail, 50);
    p = static_cast<const char *>(__ravlo_read_ahead(rd.r(), 60, &avail));
    EXPECT_EQ(p, src.data.data() + 1050);
    EXPECT_EQ(avail, 2048 - 1050);
}

TEST(LookAhead, ShortStreamReportsWhatIsLeft)
{
    TestSource src{pattern(300), 7};
    Reader rd;
    ASSERT_EQ(rd.open(src), RAVLO_OK);
    ssize_t avail = 0;
    EXPECT_EQ(__ravlo_read_ahead(rd.r(), 512, &avail), nullptr);
    EXPECT_EQ(avail, 300);
    EXPECT_EQ(__ravlo_read_ahead(rd.r(), 512, &avail), nullptr);
    EXPECT_EQ(avail, 0);
    const char *p = static_cast<const char *>(__ravlo_read_ahead(rd.r(), 300, &avail));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(std::string(p, 300), src.data);
}

TEST(LookAhead, HugeRequestFailsWithoutAllocating)
{
    TestSource src{pattern(100), 100};
    Reader rd;
    ASSERT_EQ(rd.open(src), RAVLO_OK);
    ssize_t avail = 0;
    EXPECT_EQ(__ravlo_read_ahead(rd.r(), size_t{1} << 40, &avail), nullptr);
    EXPECT_EQ(avail, RAVLO_FATAL);
    EXPECT_STREQ(ravlo_error_string(rd.a), "Unable to allocate copy buffer");
    EXPECT_EQ(rd.r()->filter->buffer_size, 0u);
    // The failure is sticky.
    EXPECT_EQ(__ravlo_read_ahead(rd.r(), 1, &avail), nullptr);
    EXPECT_EQ(avail, RAVLO_FATAL);
}

TEST(Skip, UsesTheSkipperAndReadsTheRest)
{
    TestSource src{pattern(10000), 1000, true};
    Reader rd;
    ASSERT_EQ(rd.open(src), RAVLO_OK);
    ssize_t avail = 0;
    __ravlo_read_ahead(rd.r(), 10, &avail);
    EXPECT_EQ(__ravlo_read_skip(rd.r(), 5000), 5000);
    EXPECT_EQ(src.skips, 1);
    const char *p = static_cast<const char *>(__ravlo_read_ahead(rd.r(), 10, &avail));
    EXPECT_EQ(std::string(p, 10), src.data.substr(5000, 10));
    EXPECT_EQ(rd.a->file_position, 5000);
}

TEST(Skip, ShortSkipIsTruncated)
{
    for (bool seekable : {false, true}) {
        TestSource src{pattern(600), 64, seekable};
        Reader rd;
        ASSERT_EQ(rd.open(src), RAVLO_OK);
        EXPECT_EQ(__ravlo_read_skip(rd.r(), 1000), RAVLO_FATAL);
        EXPECT_STREQ(ravlo_error_string(rd.a),
                     "Truncated input file (needed 1000 bytes, only 600 available)");
    }
}

// ---- Filter bidding -------------------------------------------------------------------

struct PassThrough {
    static ssize_t read(ravlo_read_filter *f, const void **buffer)
    {
        ssize_t avail = 0;
        const void *p = __ravlo_read_filter_ahead(f->upstream, 1, &avail);
        if (p == nullptr)
            return avail < 0 ? RAVLO_FATAL : 0;
        *buffer = p;
        __ravlo_read_filter_consume(f->upstream, avail);
        return avail;
    }
    static int init(ravlo_read_filter *f)
    {
        f->read = read;
        f->name = static_cast<const char *>(f->bidder->data);
        f->code = 99;
        return RAVLO_OK;
    }
};

int bid_always(ravlo_read_filter_bidder *, ravlo_read_filter *) { return 5; }
int bid_zero(ravlo_read_filter_bidder *, ravlo_read_filter *) { return 0; }
int bid_once(ravlo_read_filter_bidder *, ravlo_read_filter *upstream)
{
    return upstream->bidder == nullptr ? 5 : 0;
}

TEST(FilterBidding, EarlierSlotWinsTiesAndZeroNeverWins)
{
    TestSource src{pattern(100), 10};
    Reader rd;
    auto add = [&](int (*bid)(ravlo_read_filter_bidder *, ravlo_read_filter *), const char *name) {
        ravlo_read_filter_bidder *b = __ravlo_read_get_bidder(rd.r());
        b->data = const_cast<char *>(name);
        b->bid = bid;
        b->init = PassThrough::init;
    };
    add(bid_zero, "zero");
    add(bid_once, "first");
    add(bid_once, "second");
    ASSERT_EQ(rd.open(src), RAVLO_OK);
    EXPECT_STREQ(ravlo_compression_name(rd.a), "first");
    ASSERT_NE(rd.r()->filter->upstream, nullptr);
    EXPECT_EQ(rd.r()->filter->upstream->upstream, nullptr);
    ssize_t avail = 0;
    const char *p = static_cast<const char *>(__ravlo_read_ahead(rd.r(), 100, &avail));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(std::string(p, 100), src.data);
}

TEST(FilterBidding, EndlessNestingIsCappedWithAFatalError)
{
    TestSource src{pattern(100), 10};
    Reader rd;
    ravlo_read_filter_bidder *b = __ravlo_read_get_bidder(rd.r());
    b->data = const_cast<char *>("loop");
    b->bid = bid_always;
    b->init = PassThrough::init;
    EXPECT_EQ(rd.open(src), RAVLO_FATAL);
    EXPECT_EQ(ravlo_errno(rd.a), RAVLO_ERRNO_FILE_FORMAT);
    EXPECT_NE(std::string(ravlo_error_string(rd.a)).find("Too many layers"), std::string::npos);
    EXPECT_TRUE(src.closed);
}

// ---- Formats ---------------------------------------------------------------------------

// A format with one entry whose data comes as blocks at given offsets.
struct SparseFormat {
    static inline std::vector<std::pair<int64_t, std::string>> blocks;
    static inline int64_t end_offset = 0;
    static inline size_t next = 0;
    static int bid(ravlo_read *) { return 1; }
    static int header(ravlo_read *, struct ravlo_entry *e)
    {
        next = 0;
        ravlo_entry_set_pathname(e, "sparse");
        return RAVLO_OK;
    }
    static int data(ravlo_read *, const void **buffer, size_t *size, int64_t *offset)
    {
        if (next == blocks.size()) {
            *buffer = nullptr;
            *size = 0;
            *offset = end_offset;
            return RAVLO_EOF;
        }
        *buffer = blocks[next].second.data();
        *size = blocks[next].second.size();
        *offset = blocks[next].first;
        ++next;
        return RAVLO_OK;
    }
};

std::string read_all(struct ravlo *a, size_t chunk)
{
    std::string out;
    std::vector<char> buf(chunk);
    for (;;) {
        ssize_t n = ravlo_read_data(a, buf.data(), buf.size());
        EXPECT_GE(n, 0);
        if (n <= 0)
            return out;
        out.append(buf.data(), static_cast<size_t>(n));
    }
}

TEST(ReadData, HolesAndATrailingHoleReadAsZeros)
{
    SparseFormat::blocks = {{4096, "abc"}, {5000, "xyz"}};
    SparseFormat::end_offset = 6000;
    for (size_t chunk : {size_t{1}, size_t{1000}, size_t{65536}}) {
        TestSource src{"", 1};
        Reader rd;
        __ravlo_read_register_format(rd.r(), nullptr, "sparse", SparseFormat::bid, nullptr,
                                     SparseFormat::header, SparseFormat::data, nullptr, nullptr);
        ASSERT_EQ(rd.open(src), RAVLO_OK);
        struct ravlo_entry *e;
        ASSERT_EQ(ravlo_read_next_header(rd.a, &e), RAVLO_OK);
        std::string want(6000, '\0');
        want.replace(4096, 3, "abc");
        want.replace(5000, 3, "xyz");
        EXPECT_EQ(read_all(rd.a, chunk), want) << "chunk " << chunk;
    }
}

TEST(ReadData, OutOfOrderBlocksAreRefused)
{
    SparseFormat::blocks = {{100, "abc"}, {50, "xyz"}};
    SparseFormat::end_offset = 200;
    TestSource src{"", 1};
    Reader rd;
    __ravlo_read_register_format(rd.r(), nullptr, "sparse", SparseFormat::bid, nullptr,
                                 SparseFormat::header, SparseFormat::data, nullptr, nullptr);
    ASSERT_EQ(rd.open(src), RAVLO_OK);
    struct ravlo_entry *e;
    ASSERT_EQ(ravlo_read_next_header(rd.a, &e), RAVLO_OK);
    char buf[1000];
    EXPECT_EQ(ravlo_read_data(rd.a, buf, sizeof buf), RAVLO_RETRY);
    EXPECT_STREQ(ravlo_error_string(rd.a), "Encountered out-of-order sparse blocks");
}

// ravlo_read_data_into_buffer fills the buffer, and a read that fails is
// its result (a member cut short is no success).
TEST(ReadData, IntoBufferReturnsTheReadFailure)
{
    const std::string whole =
        TarHeader("f", '0', 1000).record() + tar_body(std::string(1000, 'd')) + tar_end();
    const std::string cut = whole.substr(0, 512 + 300);
    for (const std::string *bytes : {&whole, &cut}) {
        struct ravlo *a = ravlo_read_new();
        ravlo_read_support_format_tar(a);
        ASSERT_EQ(ravlo_read_open_memory2(a, bytes->data(), bytes->size(), 7), RAVLO_OK);
        struct ravlo_entry *e;
        ASSERT_EQ(ravlo_read_next_header(a, &e), RAVLO_OK);
        std::string buffer(1200, 'x');
        int r = ravlo_read_data_into_buffer(a, buffer.data(), static_cast<ssize_t>(buffer.size()));
        if (bytes == &whole) {
            EXPECT_EQ(r, RAVLO_OK);
            EXPECT_EQ(buffer, std::string(1000, 'd') + std::string(200, 'x'));
        } else {
            EXPECT_EQ(r, RAVLO_FATAL);
            EXPECT_STREQ(ravlo_error_string(a), "Truncated tar archive");
        }
        ravlo_read_finish(a);
    }
}

TEST(Formats, EmptyInputGarbageAndDoubleRegistration)
{
    {
        Reader rd;
        ASSERT_EQ(ravlo_read_support_format_all(rd.a), RAVLO_OK);
        EXPECT_EQ(ravlo_read_support_format_tar(rd.a), RAVLO_OK);
        int used = 0;
        for (auto &f : rd.r()->formats)
            used += f.bid != nullptr;
        ravlo_read_support_format_gnutar(rd.a);
        int after = 0;
        for (auto &f : rd.r()->formats)
            after += f.bid != nullptr;
        EXPECT_EQ(used, after);
        ASSERT_EQ(ravlo_read_open_memory(rd.a, "", 0), RAVLO_OK);
        struct ravlo_entry *e;
        EXPECT_EQ(ravlo_read_next_header(rd.a, &e), RAVLO_EOF);
        EXPECT_STREQ(ravlo_format_name(rd.a), "Empty file");
        EXPECT_STREQ(ravlo_compression_name(rd.a), "none");
    }
    {
        Reader rd;
        ravlo_read_support_format_all(rd.a);
        std::string junk = pattern(3000);
        ASSERT_EQ(ravlo_read_open_memory(rd.a, junk.data(), junk.size()), RAVLO_OK);
        struct ravlo_entry *e;
        EXPECT_EQ(ravlo_read_next_header(rd.a, &e), RAVLO_FATAL);
        EXPECT_STREQ(ravlo_error_string(rd.a), "Unrecognized archive format");
        EXPECT_EQ(ravlo_errno(rd.a), RAVLO_ERRNO_FILE_FORMAT);
    }
}

// Hands out its bytes in one block, then fails.
struct FailingAfterOneBlock {
    std::string data;
    bool given = false;
    static ssize_t read(struct ravlo *a, void *d, const void **buffer)
    {
        auto *s = static_cast<FailingAfterOneBlock *>(d);
        if (s->given) {
            ravlo_set_error(a, EIO, "Source failed");
            return RAVLO_FATAL;
        }
        s->given = true;
        *buffer = s->data.data();
        return static_cast<ssize_t>(s->data.size());
    }
};

// One format's bid looks 48 KiB ahead and runs into the failure: the member
// before it is still delivered, and the failure is reported as itself when
// it is reached, or when no format wants the bytes before it.
TEST(Formats, ASourceFailureMetWhileFormatsBidComesAfterTheBytesBeforeIt)
{
    for (bool junk : {false, true}) {
        FailingAfterOneBlock source{junk ? pattern(600)
                                         : TarHeader("f", '0', 512).record() + std::string(512, 'x')};
        Reader rd;
        ravlo_read_support_format_all(rd.a);
        ASSERT_EQ(ravlo_read_open(rd.a, &source, nullptr, FailingAfterOneBlock::read, nullptr),
                  RAVLO_OK);
        struct ravlo_entry *e;
        if (!junk) {
            ASSERT_EQ(ravlo_read_next_header(rd.a, &e), RAVLO_OK) << ravlo_error_string(rd.a);
            EXPECT_STREQ(ravlo_entry_pathname(e), "f");
        }
        EXPECT_EQ(ravlo_read_next_header(rd.a, &e), RAVLO_FATAL);
        EXPECT_STREQ(ravlo_error_string(rd.a), "Source failed");
        EXPECT_EQ(ravlo_errno(rd.a), EIO);
    }
}

// ---- Sources ---------------------------------------------------------------------------

TEST(FdSource, SkipsToTheByteByLseekAndNotPastTheEnd)
{
    TempDir dir;
    std::string path = dir / "f";
    write_file(path, pattern(5000));
    int fd = open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    {
        Reader rd;
        ASSERT_EQ(ravlo_read_open_fd(rd.a, fd, 1000), RAVLO_OK);
        // 2.5 blocks by one seek; the next read ends on a block boundary.
        EXPECT_EQ(__ravlo_read_skip(rd.r(), 2500), 2500);
        EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 2500);
        EXPECT_EQ(rd.a->raw_position, 2500);
        ssize_t avail = 0;
        const char *p = static_cast<const char *>(__ravlo_read_ahead(rd.r(), 4, &avail));
        EXPECT_EQ(std::string(p, 4), pattern(5000).substr(2500, 4));
        EXPECT_EQ(avail, 500);
        EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 3000);
        // Far past the end: a seek would succeed, the skip must not.
        EXPECT_EQ(__ravlo_read_skip(rd.r(), int64_t{1} << 40), RAVLO_FATAL);
        EXPECT_NE(std::string(ravlo_error_string(rd.a)).find("only 2500 available"),
                  std::string::npos);
    }
    // The caller's descriptor stays open.
    EXPECT_NE(fcntl(fd, F_GETFD), -1);
    close(fd);
}

TEST(FileSource, OpenErrorsAndStdinNames)
{
    Reader rd;
    EXPECT_EQ(ravlo_read_open_filename(rd.a, "/nonexistent/x.tar", 10240), RAVLO_FATAL);
    EXPECT_STREQ(ravlo_error_string(rd.a), "Failed to open '/nonexistent/x.tar'");
    EXPECT_EQ(ravlo_errno(rd.a), ENOENT);

    // A read error while the formats bid is the error reported.
    TempDir dir;
    Reader dirrd;
    ravlo_read_support_format_all(dirrd.a);
    ASSERT_EQ(ravlo_read_open_filename(dirrd.a, dir.path().c_str(), 10240), RAVLO_OK);
    struct ravlo_entry *e;
    EXPECT_EQ(ravlo_read_next_header(dirrd.a, &e), RAVLO_FATAL);
    EXPECT_EQ(std::string(ravlo_error_string(dirrd.a)), "Error reading '" + dir.path() + "'");
    EXPECT_EQ(ravlo_errno(dirrd.a), EISDIR);

    // With decoders, their bids meet the error first: the open fails with
    // it (it was once cleared by the first header read, which then failed
    // with no message at all).
    Reader filtered;
    ravlo_read_support_compression_all(filtered.a);
    ravlo_read_support_format_all(filtered.a);
    EXPECT_EQ(ravlo_read_open_filename(filtered.a, dir.path().c_str(), 10240), RAVLO_FATAL);
    EXPECT_EQ(std::string(ravlo_error_string(filtered.a)), "Error reading '" + dir.path() + "'");
    EXPECT_EQ(ravlo_errno(filtered.a), EISDIR);
}

TEST(FileSource, ClosingDrainsAPipe)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    std::string big(1 << 20, 'x');
    bool writer_ok = false;
    std::thread writer([&] {
        size_t done = 0;
        while (done < big.size()) {
            ssize_t n = write(fds[1], big.data() + done, big.size() - done);
            if (n <= 0)
                return;
            done += static_cast<size_t>(n);
        }
        writer_ok = true;
        close(fds[1]);
    });
    {
        Reader rd;
        std::string name = "/dev/fd/" + std::to_string(fds[0]);
        ASSERT_EQ(ravlo_read_open_filename(rd.a, name.c_str(), 10240), RAVLO_OK);
        ssize_t avail = 0;
        ASSERT_NE(__ravlo_read_ahead(rd.r(), 100, &avail), nullptr);
        EXPECT_EQ(__ravlo_read_skip(rd.r(), 100000), 100000);
    }
    writer.join();
    EXPECT_TRUE(writer_ok);
    close(fds[0]);
}

// ---- Skipping member data of large archives ----------------------------------------------

// Listing an uncompressed archive held in a regular file passes over member
// data by seeking, so a few huge members cost a few blocks of reading; and
// an archive cut short inside skipped data is still reported as truncated.

constexpr int64_t member_size = 1LL << 30; // 1 GiB each
constexpr int member_count = 3;
constexpr size_t block = RAVLO_DEFAULT_BYTES_PER_BLOCK;

int64_t padded(int64_t n) { return n + ravlo_tar::padding_for(n); }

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
        std::string rec =
            TarHeader("big" + std::to_string(i), '0', static_cast<uint64_t>(size)).record();
        EXPECT_EQ(pwrite(fd, rec.data(), rec.size(), offset), static_cast<ssize_t>(rec.size()));
        layout.header_offsets.push_back(offset);
        offset += static_cast<int64_t>(rec.size()) + padded(size);
    }
    layout.end_marker = offset;
    layout.total = offset + static_cast<int64_t>(tar_end().size());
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
struct SkipReader {
    struct ravlo *a = ravlo_read_new();
    SkipReader()
    {
        ravlo_read_support_compression_all(a);
        ravlo_read_support_format_all(a);
    }
    ~SkipReader() { ravlo_read_finish(a); }
    SkipReader(const SkipReader &) = delete;
    SkipReader &operator=(const SkipReader &) = delete;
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
        SkipReader r;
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
        SkipReader r;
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
    {"inside the last member's padding", [](const Layout &l) { return l.end_marker - 10; }, true},
    // Ending right after the last member without end records is accepted.
    {"at the end of the last member", [](const Layout &l) { return l.end_marker; }, false},
};

// Skipping finds the end first, with the sizes of the skip that fell short.
bool is_truncation_message(const std::string &m)
{
    return m.rfind("Truncated input file (needed ", 0) == 0;
}

TEST(ReadSkip, TruncationInsideSkippedDataIsReported)
{
    TempDir dir;
    const std::string path = dir / "cut.tar";
    for (const Cut &cut : cuts) {
        for (How how : {How::ImplicitSkip, How::DataSkip}) {
            for (int source_kind = 0; source_kind < 3; ++source_kind) {
                SCOPED_TRACE(std::string(cut.what) +
                             (how == How::DataSkip ? ", data skip" : ", header") + ", source " +
                             std::to_string(source_kind));
                Layout layout = write_sparse_archive(path);
                ASSERT_EQ(truncate(path.c_str(), cut.length(layout)), 0);
                SkipReader r;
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

// A file cut short after the open, below data a skip passed over, is found
// at its end, by either source.
TEST(ReadSkip, ArchiveThatShrinksWhileReadFails)
{
    TempDir dir;
    const std::string path = dir / "shrinks.tar";
    for (bool by_name : {false, true}) {
        SCOPED_TRACE(by_name ? "ravlo_read_open_filename" : "ravlo_read_open_fd");
        Layout layout = write_sparse_archive(path);
        SkipReader r;
        int fd = open(path.c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(by_name ? ravlo_read_open_filename(r.a, path.c_str(), block)
                          : ravlo_read_open_fd(r.a, fd, block),
                  RAVLO_OK);
        struct ravlo_entry *e;
        ASSERT_EQ(ravlo_read_next_header(r.a, &e), RAVLO_OK);
        ASSERT_EQ(truncate(path.c_str(), layout.header_offsets[1] + 512 + 1000), 0);
        int status;
        while ((status = ravlo_read_next_header(r.a, &e)) == RAVLO_OK) {
        }
        EXPECT_EQ(status, RAVLO_FATAL);
        EXPECT_NE(std::string(ravlo_error_string(r.a)).find("shrank while it was read"),
                  std::string::npos)
            << ravlo_error_string(r.a);
        ravlo_read_close(r.a);
        close(fd);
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
