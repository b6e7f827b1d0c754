// The option-string tokenizer.
#include <string>

#include <gtest/gtest.h>

#include "core/ravlo_private.h"

namespace {

struct Case {
    const char *text;
    int result;
    const char *key;   // expected key when result > 0
    const char *value; // expected value when result > 0
};

class OptionTokenizer : public testing::TestWithParam<Case> {};

TEST_P(OptionTokenizer, ForGzipModule)
{
    const Case &c = GetParam();
    char key[64] = "unset", value[64] = "unset";
    int r = __ravlo_parse_options(c.text, "gzip", 64, key, 64, value);
    EXPECT_EQ(r, c.result) << c.text;
    if (c.result > 0) {
        EXPECT_STREQ(key, c.key) << c.text;
        EXPECT_STREQ(value, c.value) << c.text;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, OptionTokenizer,
    testing::Values(Case{"compression-level=9", 19, "compression-level", "9"},
                    Case{"gzip:compression-level=9,x", 25, "compression-level", "9"},
                    Case{"zip:compression=deflate", 0, "", ""},
                    Case{"zip:compression=deflate,fast", 28, "fast", "1"},
                    Case{"!fast", 5, "fast", ""},
                    Case{"gzip:!fast", 10, "fast", ""},
                    Case{"!gzip:fast", -1, "", ""},
                    Case{"fa st", 5, "fast", "1"},
                    Case{"level=a b", 9, "level", "ab"},
                    Case{"9fast", -1, "", ""},
                    Case{"Fast", -1, "", ""},
                    Case{"fast_mode", -1, "", ""},
                    Case{"fast=", -1, "", ""},
                    Case{"fast=,x", -1, "", ""},
                    Case{"a:b:c", -1, "", ""},
                    Case{",fast", -1, "", ""},
                    Case{"!fast=1", -1, "", ""},
                    Case{"", 0, "", ""},
                    Case{"xz:level=1", 0, "", ""}));

TEST(OptionTokenizerLimits, KeyOf63FitsAnd64DoesNot)
{
    char key[64], value[64];
    std::string k63(63, 'a'), k64(64, 'a');
    EXPECT_EQ(__ravlo_parse_options(k63.c_str(), "m", 64, key, 64, value), 63);
    EXPECT_EQ(__ravlo_parse_options(k64.c_str(), "m", 64, key, 64, value), -1);
    std::string v64 = "k=" + std::string(64, 'v');
    EXPECT_EQ(__ravlo_parse_options(v64.c_str(), "m", 64, key, 64, value), -1);
}

TEST(OptionTokenizerLimits, WalksSuccessiveEntries)
{
    const char *text = "a=1,tar:b,gzip:c=3,!d";
    char key[64], value[64];
    std::string seen;
    size_t pos = 0;
    int r;
    while ((r = __ravlo_parse_options(text + pos, "gzip", 64, key, 64, value)) > 0) {
        seen += std::string(key) + "=" + value + ";";
        pos += static_cast<size_t>(r);
    }
    EXPECT_EQ(r, 0);
    EXPECT_EQ(seen, "a=1;c=3;d=;");
}

} // namespace
