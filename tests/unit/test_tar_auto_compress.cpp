// The suffix table of ravtape -a: every compression suffix and short tar
// form, the format suffixes alone and under a compression, and names that
// only look like they have a suffix.
#include <gtest/gtest.h>

#include <string>

// The table is part of the program, not of a library: build it in here.
#include "tar/auto_compress.cpp"

namespace {

struct SuffixCase {
    const char *name;
    char compression;
    const char *format; // none: the default format
};

void PrintTo(const SuffixCase &c, std::ostream *os) { *os << c.name; }

class AutoCompress : public testing::TestWithParam<SuffixCase> {};

TEST_P(AutoCompress, Chosen)
{
    const SuffixCase &c = GetParam();
    suffix_choice choice = choose_by_suffix(c.name);
    EXPECT_EQ(choice.compression, c.compression) << c.name;
    EXPECT_EQ(std::string(choice.format != nullptr ? choice.format : "(default)"),
              c.format != nullptr ? c.format : "(default)")
        << c.name;
}

constexpr char LZMA = RAVTAPE_COMPRESSION_LZMA;
constexpr char ZSTD = RAVTAPE_COMPRESSION_ZSTD;
constexpr char LZ4 = RAVTAPE_COMPRESSION_LZ4;

INSTANTIATE_TEST_SUITE_P(
    Table, AutoCompress,
    testing::Values(
        SuffixCase{"a.tar.gz", 'z', nullptr}, SuffixCase{"a.tgz", 'z', nullptr},
        SuffixCase{"a.taz", 'z', nullptr}, SuffixCase{"a.tar.bz2", 'j', nullptr},
        SuffixCase{"a.tbz", 'j', nullptr}, SuffixCase{"a.tbz2", 'j', nullptr},
        SuffixCase{"a.tz2", 'j', nullptr}, SuffixCase{"a.tar.xz", 'J', nullptr},
        SuffixCase{"a.txz", 'J', nullptr}, SuffixCase{"a.tar.lzma", LZMA, nullptr},
        SuffixCase{"a.tlz", LZMA, nullptr}, SuffixCase{"a.tar.Z", 'Z', nullptr},
        SuffixCase{"a.taZ", 'Z', nullptr}, SuffixCase{"a.tar.zst", ZSTD, nullptr},
        SuffixCase{"a.tzst", ZSTD, nullptr}, SuffixCase{"a.tar.lz4", LZ4, nullptr},
        SuffixCase{"dir.d/a.tar.gz", 'z', nullptr},
        // Formats, alone and under a compression; a short tar form is tar.
        SuffixCase{"a.zip", 0, "zip"}, SuffixCase{"a.cpio", 0, "cpio"},
        SuffixCase{"a.shar", 0, "shar"}, SuffixCase{"libx.a", 0, "ar"},
        SuffixCase{"a.cpio.gz", 'z', "cpio"}, SuffixCase{"a.shar.xz", 'J', "shar"},
        SuffixCase{"a.cpio.tgz", 'z', nullptr},
        // Nothing the table knows: no compression, the default format.
        SuffixCase{"a.tar", 0, nullptr}, SuffixCase{"archive", 0, nullptr},
        SuffixCase{"a.gzip", 0, nullptr}, SuffixCase{"a.GZ", 0, nullptr},
        SuffixCase{"a.z", 0, nullptr}, SuffixCase{"a.tar.gz.bak", 0, nullptr},
        // A suffix is not the whole name.
        SuffixCase{".gz", 0, nullptr}, SuffixCase{"dir/.tgz", 0, nullptr},
        SuffixCase{"a/.zip", 0, nullptr}, SuffixCase{".a", 0, nullptr}));

} // namespace
