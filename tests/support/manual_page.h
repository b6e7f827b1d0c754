// What the tests of the manual pages share: the options of a parser table
// that a page in mdoc does not document.
#ifndef RAVLO_TEST_MANUAL_PAGE_H
#define RAVLO_TEST_MANUAL_PAGE_H

#include <string>
#include <string_view>
#include <vector>

#include "support/harness.h"

namespace ravlo_test {

// The page's source text, from the man folder of the source tree.
inline std::string manual_page(const std::string &name)
{
    return read_file(std::string(RAVLO_SOURCE_DIR) + "/man/" + name);
}

// Whether the page has the macro `.Fl` with this argument ("-file" for
// --file, "f" for -f): it must stand as a whole word of a macro line.
inline bool documents_flag(const std::string &page, const std::string &flag)
{
    const std::string word = "Fl " + flag;
    for (size_t at = page.find(word); at != std::string::npos; at = page.find(word, at + 1)) {
        const size_t end = at + word.size();
        const char before = at > 0 ? page[at - 1] : '\n';
        const char after = end < page.size() ? page[end] : '\n';
        if ((before == ' ' || before == '.') && (after == ' ' || after == '\n' || after == ','))
            return true;
    }
    return false;
}

// The options of `long_names` and the letters of a getopt-style
// `short_options` string that the page leaves out.
template <typename LongOptions>
std::vector<std::string> undocumented(const std::string &page, const LongOptions &long_names,
                                      std::string_view short_options)
{
    std::vector<std::string> missing;
    for (const auto &option : long_names)
        if (!documents_flag(page, std::string("-") + option.name))
            missing.push_back(std::string("--") + option.name);
    for (char c : short_options)
        if (c != ':' && !documents_flag(page, std::string(1, c)))
            missing.push_back(std::string("-") + c);
    return missing;
}

} // namespace ravlo_test

#endif
