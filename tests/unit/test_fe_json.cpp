// JSON strings of the listings: UTF-8 passes whole, what JSON cannot hold
// raw is escaped, and each byte that is not part of valid UTF-8 becomes
// the lone surrogate that stands for it, wherever in a sequence it breaks.
#include <gtest/gtest.h>

#include <string>

#include "libravlo_fe/ravfe.h"

namespace {

struct JsonCase {
    std::string text;
    std::string json;
};

void PrintTo(const JsonCase &c, std::ostream *os) { *os << c.json; }

class JsonString : public testing::TestWithParam<JsonCase> {};

TEST_P(JsonString, Escaped)
{
    std::string out = "x";
    ravfe_json_append_string(out, GetParam().text);
    EXPECT_EQ(out, "x" + GetParam().json);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, JsonString,
    testing::Values(JsonCase{"", "\"\""},
                    JsonCase{"a/b c", "\"a/b c\""},
                    JsonCase{"q\"b\\", "\"q\\\"b\\\\\""},
                    JsonCase{"\t\n\r\b\f", "\"\\t\\n\\r\\b\\f\""},
                    JsonCase{std::string("\x01\x1f\x7f", 3), "\"\\u0001\\u001f\\u007f\""},
                    JsonCase{std::string("nul\0x", 5), "\"nul\\u0000x\""},
                    // Valid two-, three- and four-byte forms pass unchanged.
                    JsonCase{"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
                             "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
                    // A lone byte, a sequence cut short (at the end and
                    // before ASCII), an overlong form and an encoded
                    // surrogate: every byte of them escaped on its own.
                    JsonCase{"\xff", "\"\\udcff\""},
                    JsonCase{"\xe2\x82", "\"\\udce2\\udc82\""},
                    JsonCase{"\xc3z", "\"\\udcc3z\""},
                    JsonCase{"\xc0\xaf", "\"\\udcc0\\udcaf\""},
                    JsonCase{"\xed\xa0\x80", "\"\\udced\\udca0\\udc80\""},
                    JsonCase{"\xf4\x90\x80\x80", "\"\\udcf4\\udc90\\udc80\\udc80\""}));

} // namespace
