// ravcopy's manual page documents every option of its parser: the table of
// long options and the short letters are read from the parser itself, so
// an option added there fails this test until the page describes it.
#include <gtest/gtest.h>

// The parser is part of the program, not of a library: build it in here.
#include "cpio/cmdline.cpp"

#include "support/manual_page.h"

TEST(RavcopyManual, EveryOptionOfTheParser)
{
    const std::string page = ravlo_test::manual_page("ravcopy.1");
    ASSERT_FALSE(page.empty());
    EXPECT_EQ(ravlo_test::undocumented(page, long_options, short_options),
              std::vector<std::string>{});
}
