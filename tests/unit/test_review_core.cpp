// Handle, option and entry rules checked through the real handles: option
// strings on a read handle, the state check of a read handle, and the error
// storage that options leave behind.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/ravlo_private.h"
#include "read/ravlo_read_private.h"

namespace {

struct Seen {
    std::string format; // name of the descriptor current during the call
    std::string key;
    std::string value; // "<none>" for a negated option
};

std::vector<Seen> seen;
int answer = RAVLO_OK;

int no_bid(ravlo_read *) { return -1; }
int other_bid(ravlo_read *) { return -1; }

int record_option(ravlo_read *a, const char *key, const char *value)
{
    seen.push_back({a->format != nullptr && a->format->name != nullptr ? a->format->name : "?", key,
                    value != nullptr ? value : "<none>"});
    return answer;
}

struct ReadHandle {
    struct ravlo *a = ravlo_read_new();
    ReadHandle()
    {
        seen.clear();
        answer = RAVLO_OK;
    }
    ~ReadHandle() { ravlo_read_finish(a); }
    ravlo_read *r() { return ravlo_read_cast(a); }
};

TEST(ReadOptions, FormatHandlerGetsItsOwnOptionsWithItselfCurrent)
{
    ReadHandle h;
    ASSERT_EQ(__ravlo_read_register_format(h.r(), nullptr, "tar", other_bid, nullptr, nullptr,
                                           nullptr, nullptr, nullptr),
              RAVLO_OK);
    ASSERT_EQ(__ravlo_read_register_format(h.r(), nullptr, "iso9660", no_bid, record_option,
                                           nullptr, nullptr, nullptr, nullptr),
              RAVLO_OK);
    EXPECT_EQ(ravlo_read_set_options(h.a, "iso9660:rockridge,zip:x=1,!joliet,level=a b"),
              RAVLO_OK);
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].format, "iso9660");
    EXPECT_EQ(seen[0].key, "rockridge");
    EXPECT_EQ(seen[0].value, "1");
    EXPECT_EQ(seen[1].key, "joliet");
    EXPECT_EQ(seen[1].value, "<none>");
    EXPECT_EQ(seen[2].key, "level");
    EXPECT_EQ(seen[2].value, "ab");
    EXPECT_EQ(h.r()->format, nullptr) << "the current format is restored after the call";
}

TEST(ReadOptions, SyntaxErrorWarnsRejectionIsIgnoredFatalStops)
{
    ReadHandle h;
    ASSERT_EQ(__ravlo_read_register_format(h.r(), nullptr, "iso9660", no_bid, record_option,
                                           nullptr, nullptr, nullptr, nullptr),
              RAVLO_OK);

    EXPECT_EQ(ravlo_read_set_options(h.a, "good,Bad"), RAVLO_WARN);
    EXPECT_STREQ(ravlo_error_string(h.a), "Illegal format options.");
    EXPECT_EQ(ravlo_errno(h.a), RAVLO_ERRNO_MISC);
    EXPECT_EQ(seen.size(), 1u) << "the entry before the error is still handed out";

    // A new call starts with a clear error; a handler's refusal is no
    // reason to warn on the read side.
    answer = RAVLO_WARN;
    EXPECT_EQ(ravlo_read_set_options(h.a, "unknown=1"), RAVLO_OK);
    EXPECT_STREQ(ravlo_error_string(h.a), "(Empty error message)");

    answer = RAVLO_FATAL;
    seen.clear();
    EXPECT_EQ(ravlo_read_set_options(h.a, "a,b,c"), RAVLO_FATAL);
    EXPECT_EQ(seen.size(), 1u);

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
    EXPECT_EQ(ravlo_read_set_options(h.a, "iso9660:!rockridge,joliet=off"), RAVLO_OK);
    EXPECT_EQ(ravlo_read_set_filter_options(h.a, "gzip:x"), RAVLO_OK);
}

TEST(ReadStateDeathTest, NextHeaderBeforeOpenAndWrongKind)
{
    EXPECT_DEATH(
        {
            struct ravlo *a = ravlo_read_new();
            struct ravlo_entry *e = nullptr;
            ravlo_read_next_header(a, &e);
        },
        "INTERNAL ERROR: Function 'ravlo_read_next_header' invoked with archive structure in "
        "state 'new', should be in state 'header/data'");
    EXPECT_DEATH(
        {
            struct ravlo *w = ravlo_write_new();
            ravlo_read_set_options(w, "x");
        },
        "INTERNAL ERROR: Function ravlo_read_set_options invoked with invalid struct ravlo "
        "structure.");
}

} // namespace
