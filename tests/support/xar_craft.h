// Crafted xar archives for the tests: a JSON description (see
// tests/support/xar_craft.py for its keys) turned into archive bytes by our
// script, since no tool on the test machines writes xar.
#ifndef RAVLO_TEST_XAR_CRAFT_H
#define RAVLO_TEST_XAR_CRAFT_H

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/harness.h"

namespace ravlo_test {

inline std::string xar_craft_script() { return std::string(RAVLO_SOURCE_DIR) + "/tests/support/xar_craft.py"; }

// The archive `description` describes, written to `path`.
inline void write_xar(const std::string &path, const std::string &description)
{
    RunResult r = run({"python3", xar_craft_script(), path}, run_in("", description));
    ASSERT_EQ(r.status, 0) << r.err;
}

// The archive's bytes.
inline std::string craft_xar(const std::string &description)
{
    TempDir dir;
    std::string path = dir / "a.xar";
    write_xar(path, description);
    return read_file(path);
}

// Several archives from one run of the script (it starts slowly).
inline std::vector<std::string> craft_xars(const std::vector<std::string> &descriptions)
{
    TempDir dir;
    std::string list = "[";
    for (const std::string &d : descriptions)
        list += (list.size() > 1 ? "," : "") + d;
    list += "]";
    RunResult r = run({"python3", xar_craft_script(), dir.path()}, run_in("", list));
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> archives;
    for (size_t i = 0; i < descriptions.size(); ++i)
        archives.push_back(read_file(dir / std::to_string(i)));
    return archives;
}

} // namespace ravlo_test

#endif
