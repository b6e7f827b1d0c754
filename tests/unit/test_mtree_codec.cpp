// The mtree escape codec shared by the reader and the writer: what the writer
// quotes, that every byte comes back, and the escapes of other writers.
#include <gtest/gtest.h>

#include <string>

#include "core/ravlo_mtree_layout.h"

namespace {

std::string written(std::string_view text)
{
    std::string out;
    ravlo_mtree::quote(out, text);
    return out;
}

TEST(MtreeCodec, QuotingKeepsOnlyHarmlessBytes)
{
    EXPECT_EQ(written("az AZ09"), "az\\040AZ09");
    EXPECT_EQ(written("!\"$%&'()*+,-./:;<>?@[]^_`{|}~"), "!\"$%&'()*+,-./:;<>?@[]^_`{|}~");
    EXPECT_EQ(written("#=\\"), "\\043\\075\\134");
    EXPECT_EQ(written("\t\n\177\200\377"), "\\011\\012\\177\\200\\377");
}

TEST(MtreeCodec, EveryByteComesBack)
{
    std::string all;
    for (int c = 1; c < 256; ++c)
        all += static_cast<char>(c);
    std::string q = written(all);
    // No separator, comment or key-value sign is left to confuse a reader.
    EXPECT_EQ(q.find_first_of(" \t\r\n#="), std::string::npos);
    EXPECT_EQ(ravlo_mtree::decode(q), all);
}

TEST(MtreeCodec, DecodingEdgeCases)
{
    struct Case {
        std::string_view in;
        std::string out;
    } cases[] = {
        {"plain", "plain"},
        {"a\\040b\\011c", "a b\tc"},
        {"\\a\\b\\f\\n\\r\\s\\t\\v\\E", "\a\b\f\n\r \t\v\033"},
        {"stop\\0here", "stop"},   // \0 without an octal digit after it
        {"stop\\000here", "stop"}, // a decoded NUL ends the text too
        {"\\01x", "\\01x"},        // two digits are no escape
        {"\\400", "\\400"},        // nor is a first digit above 3
        {"\\\\s", "\\s"},          // an escaped backslash is not the start of \s
        {"\\#\\=\\*", "#=*"},
        {"\\M-A\\M^A\\M^?", "\xC1\x81\xFF"},
        {"\\^A\\^?", std::string("\001\177")},
        {"\\M", "\\M"},
        {"\\M-", "\\M-"},
        {"\\^", "\\^"},
        {"\\qx\\9", "\\qx\\9"},
        {"end\\", "end\\"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(ravlo_mtree::decode(c.in), c.out) << c.in;
}

} // namespace
