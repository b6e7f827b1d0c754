// The compress (.Z) decoder and encoder: files made by ncompress read back
// exactly (one large enough to pass through every code width and many
// resets), our output read by ncompress and gzip, blocking, and hand-packed
// streams for the corners of the format and for damage.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/ravlo_compress_layout.h"
#include "support/filter_drain.h"
#include "support/harness.h"
#include "support/memory_sink.h"
#include "write/ravlo_write_private.h"

using namespace ravlo_test;

namespace {

namespace layout = ravlo_compress_layout;

// Data whose character changes every MiB: text, random bytes (which make a
// full dictionary useless, so the encoder resets it), long runs, numbers.
std::string mixed_data(size_t mib)
{
    static const char *words[] = {"alpha ", "beta ", "tape ", "block ", "entry\n", "header "};
    std::string out;
    uint64_t x = 88172645463325252ull;
    auto next = [&x] {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        return x;
    };
    for (size_t segment = 0; segment < mib; segment++) {
        const size_t end = out.size() + (size_t{1} << 20);
        switch (segment % 4) {
        case 0:
            while (out.size() < end)
                out += words[next() % 6];
            break;
        case 1:
            while (out.size() < end)
                out += static_cast<char>(next());
            break;
        case 2: out.append(end - out.size(), static_cast<char>(segment)); break;
        case 3:
            while (out.size() < end)
                out += std::to_string(next() % 100000) + ",";
            break;
        }
        out.resize(end);
    }
    return out;
}

// Codes packed lowest bit first after a header, as the format stores them.
class CodeStream {
public:
    explicit CodeStream(unsigned char flags)
        : bytes_{static_cast<char>(layout::MAGIC_0), static_cast<char>(layout::MAGIC_1),
                 static_cast<char>(flags)}
    {
    }
    CodeStream &code(int value, int width = 9)
    {
        bits_ |= static_cast<uint64_t>(value) << count_;
        count_ += width;
        section_bits_ += width;
        while (count_ >= 8) {
            bytes_ += static_cast<char>(bits_ & 0xFF);
            bits_ >>= 8;
            count_ -= 8;
        }
        return *this;
    }
    // Fills the section (8 codes of `width` bits) with zeros, as the
    // encoder does before a reset takes effect.
    CodeStream &pad_section(int width = 9)
    {
        while (section_bits_ % (8 * width) != 0)
            code(0, 1);
        section_bits_ = 0;
        return *this;
    }
    std::string bytes() const { return count_ > 0 ? bytes_ + static_cast<char>(bits_) : bytes_; }

private:
    std::string bytes_;
    uint64_t bits_ = 0;
    int count_ = 0;
    int section_bits_ = 0;
};

Drained decode_z(const std::string &z, size_t read_size = 0)
{
    return drain(z, read_size, ravlo_read_support_compression_compress);
}

std::string peer_compress(const TempDir &dir, const std::string &data, const std::string &options)
{
    write_file(dir / "in", data);
    RunResult r = sh("compress " + options + " -c " + shell_quote(dir / "in"));
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
}

struct Written {
    int open_status = RAVLO_OK;
    int close_status = RAVLO_OK;
    std::string error;
    MemorySink sink;
};

// Our encoder alone (no format writer) into a memory sink, fed in pieces of
// growing size.
Written encode(const std::string &data, int bytes_per_block = 10240, int bytes_in_last_block = 1,
               size_t accept_at_most = 0)
{
    Written w;
    struct ravlo *a = ravlo_write_new();
    EXPECT_EQ(ravlo_write_set_compression_compress(a), RAVLO_OK);
    ravlo_write_set_bytes_per_block(a, bytes_per_block);
    ravlo_write_set_bytes_in_last_block(a, bytes_in_last_block);
    w.sink.accept_at_most = accept_at_most;
    w.open_status = w.sink.open(a);
    if (w.open_status == RAVLO_OK) {
        size_t at = 0, piece = 1;
        while (at < data.size()) {
            size_t n = std::min(piece, data.size() - at);
            EXPECT_EQ(__ravlo_write_output(ravlo_write_cast(a), data.data() + at, n), RAVLO_OK);
            at += n;
            piece = piece * 2 + 1;
        }
    } else {
        w.error = ravlo_error_string(a);
    }
    w.close_status = ravlo_write_close(a);
    if (w.error.empty() && w.close_status != RAVLO_OK)
        w.error = ravlo_error_string(a);
    ravlo_write_finish(a);
    return w;
}

// ---- Files made by ncompress -------------------------------------------------

struct PeerCase {
    const char *options;
    const char *what;
    size_t read_size;
};

void PrintTo(const PeerCase &c, std::ostream *os) { *os << c.options << ", " << c.what; }

class PeerFiles : public ::testing::TestWithParam<PeerCase> {};

std::string peer_input(const std::string &what)
{
    if (what == "short text")
        return mixed_data(1).substr(0, 1500);
    if (what == "repetitive") {
        std::string lines;
        while (lines.size() < 300000)
            lines += "hello\n";
        return lines;
    }
    if (what == "1 MiB")
        return mixed_data(4).substr(1 << 19, 1 << 20);
    return mixed_data(24);
}

TEST_P(PeerFiles, ReadBackExactly)
{
    TempDir dir;
    const PeerCase &c = GetParam();
    std::string data = peer_input(c.what);
    std::string z = peer_compress(dir, data, c.options);
    Drained d = decode_z(z, c.read_size);
    ASSERT_EQ(d.status, RAVLO_OK) << d.error;
    EXPECT_EQ(d.layers, std::vector<std::string>{"compress (.Z)"});
    EXPECT_EQ(d.bytes.size(), data.size());
    EXPECT_TRUE(d.bytes == data);
}

// Once the 9-bit dictionary is full, ncompress -b 9 drops the low byte of
// many codes it writes (a run of one byte value comes out as codes 1, not
// 511), and its own decompressor rejects its -b 9 files too. So the 9-bit
// cases keep to data whose file is whole: one that never fills the
// dictionary, and one that fills it and still comes out right. The
// hand-packed streams below show the full 9-bit dictionary on its own.
INSTANTIATE_TEST_SUITE_P(
    Widths, PeerFiles,
    ::testing::Values(PeerCase{"-b 9", "short text", 0}, PeerCase{"-b 9", "repetitive", 1},
                      PeerCase{"-b 12", "1 MiB", 1}, PeerCase{"-b 16", "24 MiB", 0}),
    [](const auto &info) {
        std::string name = std::string(info.param.options).substr(3) + "_" + info.param.what;
        for (char &ch : name)
            if (!isalnum(static_cast<unsigned char>(ch)))
                ch = '_';
        return name;
    });

// ---- Our encoder -------------------------------------------------------------

TEST(CompressEncoder, PeersReadWhatWeWrite)
{
    TempDir dir;
    struct {
        const char *what;
        std::string data;
    } cases[] = {
        {"mixed, with resets", mixed_data(6)},
        // One byte value over and over grows the codes from 9 to 16 bits.
        {"one byte repeated", std::string(300000, '\x7f')},
        {"one byte", "x"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Written w = encode(c.data);
        ASSERT_EQ(w.close_status, RAVLO_OK) << w.error;
        EXPECT_EQ(w.sink.bytes.substr(0, 3), "\x1f\x9d\x90");
        write_file(dir / "out.Z", w.sink.bytes);
        for (const char *peer : {"compress -dc", "gzip -dc"}) {
            RunResult r = sh(std::string(peer) + " < " + shell_quote(dir / "out.Z"));
            EXPECT_EQ(r.status, 0) << peer << ": " << r.err;
            EXPECT_TRUE(r.out == c.data) << peer;
        }
        Drained d = decode_z(w.sink.bytes);
        EXPECT_EQ(d.status, RAVLO_OK) << d.error;
        EXPECT_TRUE(d.bytes == c.data);
    }
}

TEST(CompressEncoder, EmptyInputIsTheHeaderAlone)
{
    Written w = encode("");
    ASSERT_EQ(w.close_status, RAVLO_OK) << w.error;
    EXPECT_EQ(w.sink.bytes, "\x1f\x9d\x90");
    Drained d = decode_z(w.sink.bytes);
    EXPECT_EQ(d.status, RAVLO_OK) << d.error;
    EXPECT_EQ(d.bytes, "");
}

TEST(CompressEncoder, BlocksKeepTheirSize)
{
    const std::string data = mixed_data(2).substr(900000, 300000);
    for (size_t accept : {size_t{0}, size_t{100}}) {
        SCOPED_TRACE(accept);
        Written w = encode(data, 512, 0, accept);
        ASSERT_EQ(w.close_status, RAVLO_OK) << w.error;
        if (accept == 0) {
            for (size_t n : w.sink.calls)
                EXPECT_EQ(n, 512u);
        }
        EXPECT_EQ(w.sink.bytes.size() % 512, 0u);
        Drained d = decode_z(w.sink.bytes);
        EXPECT_EQ(d.status, RAVLO_OK) << d.error;
        // The zeros of the last block decode as codes 0 after the data;
        // what a reader of the archive inside never looks at.
        EXPECT_TRUE(d.bytes.substr(0, data.size()) == data);
    }
}

TEST(CompressEncoder, BlockTooSmallForTheHeaderIsRefused)
{
    Written w = encode("data", 3);
    EXPECT_EQ(w.open_status, RAVLO_FATAL);
    EXPECT_EQ(w.error, "Can't write Compress header as single block");
}

// ---- Hand-packed streams -------------------------------------------------------

constexpr unsigned char BLOCK_16 = 0x90; // block mode, 16-bit codes
constexpr unsigned char PLAIN_16 = 0x10; // no block mode

CodeStream repeated_code(int code, int times, unsigned char flags)
{
    CodeStream s(flags);
    for (int i = 0; i < times; i++)
        s.code(code);
    return s;
}

TEST(CompressDecoder, CornersOfTheFormat)
{
    struct {
        const char *what;
        std::string stream;
        std::string expect;
    } cases[] = {
        {"header alone", CodeStream(BLOCK_16).bytes(), ""},
        // Code 257 names the entry being defined: "a" plus its first byte.
        {"code of the entry being defined", CodeStream(BLOCK_16).code('a').code(257).bytes(),
         "aaa"},
        {"without block mode 256 is a string",
         CodeStream(PLAIN_16).code('a').code('b').code(256).bytes(), "abab"},
        {"reset skips the rest of its section",
         CodeStream(BLOCK_16).code('a').code('b').code(256).pad_section().code('c').code(257).bytes(),
         // After the reset 257 is free again; "c" then "c" plus "c".
         "abccc"},
        {"reset before any code", CodeStream(BLOCK_16).code(256).pad_section().code('z').bytes(),
         "z"},
        // 256 codes fill the 9-bit dictionary (entries 257 to 511).
        {"codes grow to 10 bits", repeated_code('a', 256, BLOCK_16).code('z', 10).bytes(),
         std::string(256, 'a') + "z"},
        {"9-bit codes stay 9 bits", repeated_code('a', 256, 0x89).code('z', 9).bytes(),
         std::string(256, 'a') + "z"},
    };
    for (const auto &c : cases) {
        for (size_t read_size : {size_t{0}, size_t{1}}) {
            SCOPED_TRACE(std::string(c.what) + " read size " + std::to_string(read_size));
            Drained d = decode_z(c.stream, read_size);
            EXPECT_EQ(d.status, RAVLO_OK) << d.error;
            EXPECT_EQ(d.bytes, c.expect);
        }
    }
}

TEST(CompressDecoder, DamageIsReported)
{
    std::string nine_codes = CodeStream(BLOCK_16).code('a').code('b').code('c').code('d')
                                 .code('e').code('f').code('g').code('h').code('i').bytes();
    struct {
        const char *what;
        std::string stream;
        const char *error;
        const char *good_bytes; // handed out before the failure
    } cases[] = {
        {"code beyond the table", CodeStream(BLOCK_16).code('a').code('b').code(300).bytes(),
         "Invalid compressed data", "ab"},
        {"first code names an entry", CodeStream(BLOCK_16).code(257).bytes(),
         "Invalid compressed data", ""},
        {"code of the next entry after a reset",
         CodeStream(BLOCK_16).code('a').code('b').code(256).pad_section().code(257).bytes(),
         "Invalid compressed data", "ab"},
        {"17-bit codes", CodeStream(0x91).code('a').bytes(), "code width 17", ""},
        {"8-bit codes", CodeStream(0x88).code('a').bytes(), "code width 8", ""},
        {"header cut short", std::string("\x1f\x9d", 2), "Truncated compress (.Z) header", ""},
        // Nine 9-bit codes fill 11 bytes; without the last, 8 bits of the
        // ninth code are left over.
        {"last code cut", nine_codes.substr(0, nine_codes.size() - 1),
         "Truncated compress (.Z) input", "abcdefgh"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Drained d = decode_z(c.stream);
        EXPECT_EQ(d.status, RAVLO_FATAL);
        EXPECT_NE(d.error.find(c.error), std::string::npos) << d.error;
        EXPECT_EQ(d.bytes, c.good_bytes);
    }
}

TEST(CompressDecoder, LongRunOfResetsDoesNotExhaustTheStack)
{
    CodeStream s(BLOCK_16);
    for (int i = 0; i < 300000; i++)
        s.code(layout::RESET_CODE).pad_section();
    s.code('x');
    Drained d = decode_z(s.bytes());
    EXPECT_EQ(d.status, RAVLO_OK) << d.error;
    EXPECT_EQ(d.bytes, "x");
}

TEST(CompressDecoder, BidsOnTheMagicAlone)
{
    EXPECT_EQ(bid_of(ravlo_read_support_compression_compress, "\x1f\x9d"), 16);
    EXPECT_EQ(bid_of(ravlo_read_support_compression_compress, "\x1f\x9e\x90"), 0);
    EXPECT_EQ(bid_of(ravlo_read_support_compression_compress, "\x1f"), 0);
}

} // namespace
