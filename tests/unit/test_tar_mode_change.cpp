// ravtape's --mode: chmod-style clauses and octal modes applied to the
// permissions of files and directories, and the texts that are no mode.
#include <gtest/gtest.h>

#include <string>

// The parser is part of the program, not of a library: build it in here.
#include "tar/mode_change.cpp"

namespace {

struct ModeCase {
    std::string text;
    mode_t before;
    bool directory;
    mode_t after;
};

void PrintTo(const ModeCase &c, std::ostream *os) { *os << '"' << c.text << '"'; }

class ModeChange : public testing::TestWithParam<ModeCase> {};

TEST_P(ModeChange, Applied)
{
    const ModeCase &c = GetParam();
    std::optional<mode_change> change = parse_mode_change(c.text);
    ASSERT_TRUE(change.has_value()) << c.text;
    EXPECT_EQ(apply_mode_change(*change, c.before, c.directory), c.after)
        << c.text << " on 0" << std::oct << c.before;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ModeChange,
    testing::Values(ModeCase{"go-w", 0666, false, 0644}, ModeCase{"a=r", 04755, false, 0444},
                    ModeCase{"=r", 0777, false, 0444}, ModeCase{"0644", 04777, false, 0644},
                    ModeCase{"755", 0, true, 0755}, ModeCase{"u+x,g-r", 0644, false, 0704},
                    ModeCase{"u=rw,go=r", 0777, false, 0644},
                    // X: execute for directories and for files that have some.
                    ModeCase{"a+X", 0644, true, 0755}, ModeCase{"a+X", 0644, false, 0644},
                    ModeCase{"go+X", 0744, false, 0755},
                    // Set-id bits go with their class; the sticky bit stands alone.
                    ModeCase{"u+s", 0755, false, 04755}, ModeCase{"g+s", 0755, false, 02755},
                    ModeCase{"+t", 0777, true, 01777}, ModeCase{"u+t", 0777, true, 0777},
                    ModeCase{"ug-s", 06755, false, 0755},
                    // Copying a class, and more than one operator in a clause.
                    ModeCase{"g=u", 0740, false, 0770}, ModeCase{"o=g", 0751, false, 0755},
                    ModeCase{"u-w+x", 0644, false, 0544}, ModeCase{"o=", 0777, false, 0770},
                    ModeCase{"a-rwx", 01777, true, 01000}));

TEST(ModeChangeText, NotAMode)
{
    for (const char *text : {"", "a", "u", "u+z", "8", "07777 ", "77777", "u+r,", ",u+r", "r",
                             "+rq", "u+rg", "-644"})
        EXPECT_FALSE(parse_mode_change(text).has_value()) << text;
}

} // namespace
