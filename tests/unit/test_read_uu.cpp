// The uudecode stage: uuencode and uuencode -m output of a tar, a .tar.gz
// and a .tar.bz2 read back exactly with every layer found by bidding (also
// a byte per read and with CRLF line ends), the bid's scores, long lines,
// several begin/end blocks, and damaged text.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/filter_drain.h"
#include "support/harness.h"

using namespace ravlo_test;

namespace {

std::string peer(const std::string &command, const std::string &input = "")
{
    RunResult r = sh(command, run_in("", input));
    EXPECT_EQ(r.status, 0) << command << ": " << r.err;
    return r.out;
}

// uuencode (or with `-m` base64) of `data`, named "f".
std::string uuencode(const std::string &data, bool base64)
{
    return peer(std::string("uuencode ") + (base64 ? "-m " : "") + "f", data);
}

std::string sample_tar(const TempDir &dir)
{
    std::string text;
    for (int i = 0; i < 3000; i++)
        text += "entry " + std::to_string(i * 7919 % 10007) + "\n";
    write_file(dir / "text.txt", text);
    peer("head -c 20000 /dev/urandom > " + shell_quote(dir / "random.bin"));
    return peer("cd " + shell_quote(dir.path()) + " && tar cf - text.txt random.bin");
}

TEST(ReadUu, PeerEncodingsOfCompressedTarsReadBackExactly)
{
    TempDir dir;
    const std::string tar = sample_tar(dir);
    write_file(dir / "a.tar", tar);
    struct {
        const char *wrap; // the layer inside the encoding
        std::vector<std::string> layers;
    } inner[] = {
        {"cat", {"uu"}},
        {"gzip -c", {"gzip", "uu"}},
        {"bzip2 -c", {"bzip2", "uu"}},
    };
    for (const auto &layer : inner) {
        std::string packed = peer(std::string(layer.wrap) + " < " + shell_quote(dir / "a.tar"));
        for (bool base64 : {false, true}) {
            std::string text = uuencode(packed, base64);
            for (bool crlf : {false, true}) {
                std::string input = crlf ? peer("sed 's/$/\\r/'", text) : text;
                for (size_t read_size : {size_t{0}, size_t{1}, size_t{61}}) {
                    SCOPED_TRACE(std::string(layer.wrap) + (base64 ? " base64" : " uu") +
                                 (crlf ? " crlf" : "") + " read size " +
                                 std::to_string(read_size));
                    Drained d = drain(input, read_size);
                    ASSERT_EQ(d.status, RAVLO_OK) << d.error;
                    EXPECT_EQ(d.layers, layer.layers);
                    EXPECT_TRUE(d.bytes == tar);
                }
            }
        }
    }
}

TEST(ReadUu, BidScores)
{
    std::string data(200, 'd');
    std::string uu = uuencode(data, false), b64 = uuencode(data, true);
    std::string one_line_b64 = uuencode("short", true); // "====" right after one line
    struct {
        const char *what;
        std::string input;
        int score;
    } cases[] = {
        {"uuencoded, begin line first", uu, 50},
        {"uuencoded after a note", "a note\n" + uu, 30},
        {"base64, begin line first", b64, 50},
        {"base64 of one line", one_line_b64, 60},
        {"base64 of one line after a note", "note\n" + one_line_b64, 40},
        {"a tab before the begin line", "\tnote\n" + uu, 0},
        {"no begin line", "just some text\nand more\n", 0},
        {"begin line alone", "begin 644 f\n", 0},
        {"mode not octal", "begin 684 f\nM" + uu.substr(uu.find('\n') + 2), 0},
        {"no name", "begin 644 \nM" + uu.substr(uu.find('\n') + 2), 0},
        {"body line too short", "begin 644 f\nMabc\n`\nend\n", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(bid_of(ravlo_read_support_compression_uu, c.input), c.score);
        // The bid looks further as it needs to, whatever the block size.
        EXPECT_EQ(bid_of(ravlo_read_support_compression_uu, c.input, 1), c.score);
    }
}

TEST(ReadUu, LinesLongerThanAnyBufferDecodeWhole)
{
    // One base64 line of 128 KiB, as `base64 -w0` writes a whole file.
    std::string data;
    for (int i = 0; i < 98304; i++)
        data += static_cast<char>(i * 131 % 251);
    std::string line = peer("base64 -w0", data);
    std::string input = "begin-base64 644 f\n" + line + "\n====\n";
    for (size_t read_size : {size_t{0}, size_t{1}, size_t{4096}}) {
        SCOPED_TRACE(read_size);
        Drained d = drain(input, read_size, ravlo_read_support_compression_uu);
        ASSERT_EQ(d.status, RAVLO_OK) << d.error;
        EXPECT_EQ(d.bytes.size(), data.size());
        EXPECT_TRUE(d.bytes == data);
    }
}

TEST(ReadUu, OverlongBodyLineIsAnError)
{
    std::string body = uuencode(std::string(1000, 'x'), true);
    size_t second_line = body.find('\n', body.find('\n') + 1) + 1;
    std::string input =
        body.substr(0, second_line) + std::string((1 << 20) + 4, 'A') + "\n" + body.substr(second_line);
    Drained d = drain(input, 0, ravlo_read_support_compression_uu);
    EXPECT_EQ(d.status, RAVLO_FATAL);
    EXPECT_EQ(d.error, "Line too long in uuencoded data (more than 1048576 bytes)");
}

TEST(ReadUu, BlocksFollowOneAnother)
{
    std::string input = "first part:\n" + uuencode("one, ", false) + "second part:\n" +
                        uuencode("two, ", true) + uuencode("three", false);
    // The last line without its line end still counts.
    input.pop_back();
    for (size_t read_size : {size_t{0}, size_t{1}}) {
        Drained d = drain(input, read_size, ravlo_read_support_compression_uu);
        EXPECT_EQ(d.status, RAVLO_OK) << d.error;
        EXPECT_EQ(d.bytes, "one, two, three");
    }
}

TEST(ReadUu, OverlongLineBetweenBlocksIsSkipped)
{
    // Outside a body any text may stand, however long its lines.
    std::string input = uuencode("before ", false) + std::string(3 << 19, 'x') + "\r\n" +
                        uuencode("after", true);
    for (size_t read_size : {size_t{0}, size_t{4093}}) {
        Drained d = drain(input, read_size, ravlo_read_support_compression_uu);
        EXPECT_EQ(d.status, RAVLO_OK) << d.error;
        EXPECT_EQ(d.bytes, "before after");
    }
}

// Hands out its blocks, then fails.
struct FailingSource {
    std::vector<std::string> blocks;
    size_t next = 0;
    static ssize_t read(struct ravlo *a, void *data, const void **buffer)
    {
        auto *s = static_cast<FailingSource *>(data);
        if (s->next == s->blocks.size()) {
            ravlo_set_error(a, EIO, "Source failed");
            return RAVLO_FATAL;
        }
        const std::string &block = s->blocks[s->next++];
        *buffer = block.data();
        return static_cast<ssize_t>(block.size());
    }
};

TEST(ReadUu, SourceThatFailsWhileTheBidLooksAheadIsReported)
{
    // The line after the begin line has no end before the failure: the bid
    // has it in a copy buffer, which grows (and moves) as it asks for more.
    FailingSource source{{"begin 644 f\n", "M" + std::string(4999, 'a')}};
    struct ravlo *a = ravlo_read_new();
    ravlo_read_support_compression_all(a);
    int r = ravlo_read_open(a, &source, nullptr, FailingSource::read, nullptr);
    if (r == RAVLO_OK) {
        ssize_t avail = 0;
        EXPECT_EQ(__ravlo_read_ahead(ravlo_read_cast(a), 1, &avail), nullptr);
        EXPECT_EQ(avail, RAVLO_FATAL);
    }
    EXPECT_STREQ(ravlo_error_string(a), "Source failed");
    ravlo_read_finish(a);
}

TEST(ReadUu, DamagedTextIsReported)
{
    std::string uu = uuencode(std::string(100, 'z'), false);
    std::string b64 = uuencode(std::string(100, 'z'), true);
    // The damage goes in the second line of the body: the bid checks the
    // first, and would turn the text down instead.
    size_t line2 = uu.find('\n', uu.find('\n') + 1) + 1;
    size_t b64_line2 = b64.find('\n', b64.find('\n') + 1) + 1;
    struct {
        const char *what;
        std::string input;
        const char *error;
    } cases[] = {
        // "M" promises 45 bytes, 60 characters.
        {"line shorter than its length",
         uu.substr(0, line2 + 60) + "\n" + uu.substr(line2 + 62), "Insufficient compressed data"},
        {"character outside the alphabet", uu.substr(0, line2 + 5) + "~" + uu.substr(line2 + 6),
         "Insufficient compressed data"},
        {"byte that is not text", uu.substr(0, line2 + 5) + '\x01' + uu.substr(line2 + 6),
         "Insufficient compressed data"},
        {"no end line", uu.substr(0, uu.rfind("end")) + "the end\n", "Insufficient compressed data"},
        {"bad base64 character", b64.substr(0, b64_line2 + 5) + "*" + b64.substr(b64_line2 + 6),
         "Insufficient compressed data"},
        {"text cut in the body", uu.substr(0, line2 + 62), "Truncated uuencoded data: no end line"},
        {"base64 cut before ====", b64.substr(0, b64.rfind("====")),
         "Truncated uuencoded data: no end line"},
    };
    for (const auto &c : cases) {
        for (size_t read_size : {size_t{0}, size_t{1}}) {
            SCOPED_TRACE(std::string(c.what) + " read size " + std::to_string(read_size));
            Drained d = drain(c.input, read_size, ravlo_read_support_compression_uu);
            EXPECT_EQ(d.status, RAVLO_FATAL);
            EXPECT_EQ(d.error, c.error);
        }
    }
}

} // namespace
