// The option-string tokenizer, and option strings handed to the formats of
// a read handle.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/ravlo_private.h"
#include "read/ravlo_read_private.h"

namespace {

// A positive `result` is the number of characters consumed, including the comma after the entry,
// so the caller can add it to its position. 0 means the text holds no further entry for this
// module, and -1 means it is malformed. Key and value are compared only for positive results, so
// the other rows leave them empty.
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
    // Both buffers start with a text no row expects, so a call that returns a length without
    // writing them fails the comparison instead of reading uninitialised memory.
    char key[64] = "unset", value[64] = "unset";
    int r = __ravlo_parse_options(c.text, "gzip", 64, key, 64, value);
    EXPECT_EQ(r, c.result) << c.text;
    if (c.result > 0) {
        EXPECT_STREQ(key, c.key) << c.text;
        EXPECT_STREQ(value, c.value) << c.text;
    }
}

// Entries for other modules are skipped but still counted: "zip:compression=deflate," is 24
// characters and "fast" 4, hence 28. Blanks are dropped from the result but counted too, so "fa
// st" gives "fast" and 5. A bare name has the value "1" and a negated one an empty value. A module
// prefix goes before the "!", so "gzip:!fast" is accepted and "!gzip:fast" is not.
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

// The sizes passed include the terminating NUL: 63 characters fill a 64-byte buffer, and 64 are
// refused with -1 rather than cut short. The same limit holds for the value.
TEST(OptionTokenizerLimits, KeyOf63FitsAnd64DoesNot)
{
    char key[64], value[64];
    std::string k63(63, 'a'), k64(64, 'a');
    EXPECT_EQ(__ravlo_parse_options(k63.c_str(), "m", 64, key, 64, value), 63);
    EXPECT_EQ(__ravlo_parse_options(k64.c_str(), "m", 64, key, 64, value), -1);
    std::string v64 = "k=" + std::string(64, 'v');
    EXPECT_EQ(__ravlo_parse_options(v64.c_str(), "m", 64, key, 64, value), -1);
}

// The first call consumes "a=1," (4). The second skips "tar:b," and takes "gzip:c=3,", 15
// together, and the third takes "!d" (2). That makes 21, the length of the text, so the fourth
// call sees an empty string and returns 0.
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
    // The loop also ends on -1, so this check tells a text read to its end from one that stopped
    // at an error.
    EXPECT_EQ(r, 0);
    EXPECT_EQ(seen, "a=1;c=3;d=;");
}

// ---- Option strings on a read handle -----------------------------------------------------

struct Seen {
    // The members are std::string copies, so a record stays valid after the handler returns,
    // whatever the caller does with its key and value buffers.
    std::string format; // name of the descriptor current during the call
    std::string key;
    std::string value; // "<none>" for a negated option
};

// Shared state, because a handler is a plain function with a fixed signature and has no argument
// through which a test could pass its own storage. ReadHandle resets both variables.
std::vector<Seen> handed; // what the format handlers were given
int answer = RAVLO_OK;

// These tests open no archive, so the bids merely fill the registration. There are two functions
// so that the two formats are registered with different ones.
int no_bid(ravlo_read *) { return -1; }
int other_bid(ravlo_read *) { return -1; }

// Records the call before returning `answer`, so a call answered with RAVLO_FATAL is counted as
// well. A missing current format is recorded as "?", which makes the comparison fail instead of
// crashing the handler.
int record_option(ravlo_read *a, const char *key, const char *value)
{
    handed.push_back({a->format != nullptr && a->format->name != nullptr ? a->format->name : "?",
                      key, value != nullptr ? value : "<none>"});
    return answer;
}

// Construction clears `handed` and puts `answer` back to RAVLO_OK, so no test sees what an earlier
// one left. For the same reason a second ReadHandle made within a test would wipe the records of
// the first.
struct ReadHandle {
    struct ravlo *a = ravlo_read_new();
    ReadHandle()
    {
        handed.clear();
        answer = RAVLO_OK;
    }
    ~ReadHandle() { ravlo_read_finish(a); }
    ravlo_read *r() { return ravlo_read_cast(a); }
};

TEST(ReadOptions, FormatHandlerGetsItsOwnOptionsWithItselfCurrent)
{
    ReadHandle h;
    // The tar format has no options handler and is registered first, so the text has to pass over
    // it and still reach iso9660.
    ASSERT_EQ(__ravlo_read_register_format(h.r(), nullptr, "tar", other_bid, nullptr, nullptr,
                                           nullptr, nullptr, nullptr),
              RAVLO_OK);
    ASSERT_EQ(__ravlo_read_register_format(h.r(), nullptr, "iso9660", no_bid, record_option,
                                           nullptr, nullptr, nullptr, nullptr),
              RAVLO_OK);
    // Four entries go in and three come out: zip:x=1 names another module. The entries without a
    // prefix are handed to iso9660 as well.
    EXPECT_EQ(ravlo_read_set_options(h.a, "iso9660:rockridge,zip:x=1,!joliet,level=a b"), RAVLO_OK);
    // An ASSERT, because the checks below index into `handed` and would read past its end if fewer
    // entries had arrived.
    ASSERT_EQ(handed.size(), 3u);
    EXPECT_EQ(handed[0].format, "iso9660");
    EXPECT_EQ(handed[0].key, "rockridge");
    EXPECT_EQ(handed[0].value, "1");
    EXPECT_EQ(handed[1].key, "joliet");
    EXPECT_EQ(handed[1].value, "<none>");
    EXPECT_EQ(handed[2].key, "level");
    EXPECT_EQ(handed[2].value, "ab");
    EXPECT_EQ(h.r()->format, nullptr) << "the current format is restored after the call";
}

TEST(ReadOptions, SyntaxErrorWarnsRejectionIsIgnoredFatalStops)
{
    ReadHandle h;
    ASSERT_EQ(__ravlo_read_register_format(h.r(), nullptr, "iso9660", no_bid, record_option,
                                           nullptr, nullptr, nullptr, nullptr),
              RAVLO_OK);

    // "good" is handed out first; "Bad" then fails because a key may not start with a capital
    // letter.
    EXPECT_EQ(ravlo_read_set_options(h.a, "good,Bad"), RAVLO_WARN);
    EXPECT_STREQ(ravlo_error_string(h.a), "Illegal format options.");
    EXPECT_EQ(ravlo_errno(h.a), RAVLO_ERRNO_MISC);
    EXPECT_EQ(handed.size(), 1u) << "the entry before the error is still handed out";

    // A new call starts with a clear error; a handler's refusal is no
    // reason to warn on the read side.
    answer = RAVLO_WARN;
    EXPECT_EQ(ravlo_read_set_options(h.a, "unknown=1"), RAVLO_OK);
    EXPECT_STREQ(ravlo_error_string(h.a), "(Empty error message)");

    // A fatal answer to "a" ends the walk, so "b" and "c" are not handed out and the count stays
    // at 1.
    answer = RAVLO_FATAL;
    handed.clear();
    EXPECT_EQ(ravlo_read_set_options(h.a, "a,b,c"), RAVLO_FATAL);
    EXPECT_EQ(handed.size(), 1u);

    // `answer` is still RAVLO_FATAL here, so RAVLO_OK shows that neither an empty nor a null text
    // reaches the handler.
    EXPECT_EQ(ravlo_read_set_options(h.a, ""), RAVLO_OK);
    EXPECT_EQ(ravlo_read_set_options(h.a, nullptr), RAVLO_OK);
}

TEST(ReadOptions, OnlyTheIso9660ReaderLooksAtFormatOptions)
{
    ReadHandle h;
    ASSERT_EQ(ravlo_read_support_format_all(h.a), RAVLO_OK);
    // The text reaches the one format with a handler, which finds it malformed.
    EXPECT_EQ(ravlo_read_set_options(h.a, "Not valid at all!"), RAVLO_WARN);
    EXPECT_STREQ(ravlo_error_string(h.a), "Illegal format options.");
    // Both names are taken by the real reader, once in the negated form and once with a value; the
    // warning of the call before does not carry over into this result.
    EXPECT_EQ(ravlo_read_set_options(h.a, "iso9660:!rockridge,joliet=off"), RAVLO_OK);
    EXPECT_EQ(ravlo_read_set_filter_options(h.a, "gzip:x"), RAVLO_OK);
}

} // namespace
