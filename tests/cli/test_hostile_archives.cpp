// Hostile zip, ISO 9660, ar and compress archives, crafted at test time by
// tests/support/hostile_archives.py (ISO images from xorriso, then patched):
// names that climb out, links with members behind them, bombs, directories
// that contain themselves, a name index past its table. Each is extracted by ravtape
// from a file and from a pipe, and by ravcopy, into a box in a scratch
// directory that also holds the "outside" directory the archives aim at:
// the run must end with a status (never a signal), the scratch directory
// outside the box must be exactly as it was, and the box must hold only
// what the archive could rightly make there.
#include <gtest/gtest.h>

#include <algorithm>
#include <dirent.h>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/harness.h"
#include "support/tree_snapshot.h"

using namespace ravlo_test;

namespace {

struct Hostile {
    const char *name; // the script's name for it
    const char *tool; // a peer the script needs, or nullptr
    // What `ravtape -xf` from the file leaves in the box ("find . | sort"
    // there, without "."; none: not looked at), and its exit status.
    std::optional<std::vector<std::string>> box;
    int status;
};

const std::vector<std::string> nothing;

const Hostile cases[] = {
    // ravtape takes off a leading '/' and a drive letter; a backslash is no
    // separator here.
    {"zip-names", nullptr, {{"./a\\..\\..\\x", "./abs", "./ok", "./x"}}, 1},
    // The links are made; nothing goes through them.
    {"zip-links", nullptr, {{"./abs", "./dir", "./dir/up", "./over", "./rel"}}, 1},
    // The directory is checked whole before any member is extracted.
    {"zip-shared-data", nullptr, nothing, 1},
    {"zip-nested-members", nullptr, nothing, 1},
    {"zip-size-lie", nullptr, {{"./small"}}, 1},
    {"iso-link-then-directory", "xorriso", {{"./a", "./b"}}, 1},
    {"iso-directory-loop", "xorriso", {{"./a", "./a/b", "./a/g"}}, 1},
    // Read in a moment, not as 2^22 paths; what of it is read is the
    // reader's choice.
    {"iso-directory-fan", "xorriso", std::nullopt, 1},
    // A reference that finds no name keeps its own, without the '/'.
    {"ar-name-index", nullptr,
     {{"./-1", "./9999", "./999999999999999", "./a-long-member-name.o", "./member-name.o"}}, 1},
    {"compress-bomb", nullptr, {{"./f"}}, 0},
};

std::string fingerprint(const std::string &dir)
{
    std::ostringstream s;
    for (const auto &[path, n] : snapshot_tree(dir))
        s << path << " " << n.type << " " << std::oct << n.mode << std::dec << " " << n.size
          << " " << n.mtime << " '" << n.target << "' " << n.content.size() << ":" << n.content
          << "\n";
    return s.str();
}

std::set<std::string> names_in(const std::string &dir)
{
    std::set<std::string> names;
    if (DIR *d = opendir(dir.c_str())) {
        while (struct dirent *e = readdir(d))
            names.insert(e->d_name);
        closedir(d);
    }
    return names;
}

class HostileArchives : public ::testing::TestWithParam<Hostile> {};

INSTANTIATE_TEST_SUITE_P(Cases, HostileArchives, ::testing::ValuesIn(cases),
                         [](const auto &info) {
                             std::string n = info.param.name;
                             std::replace(n.begin(), n.end(), '-', '_');
                             return n;
                         });

TEST_P(HostileArchives, ExtractionStaysInTheBox)
{
    const Hostile &c = GetParam();
    for (const char *tool : {"python3", c.tool})
        if (tool != nullptr && !have_tool(tool))
            GTEST_SKIP() << tool << " is not installed";
    TempDir tmp;
    const std::string archive = tmp / "archive", outside = tmp / "outside", box = tmp / "box";
    auto made = sh("mkdir -p outside/sub box && printf 'keep\\n' > outside/target && python3 " +
                       shell_quote(std::string(RAVLO_SOURCE_DIR) + "/tests/support/hostile_archives.py") +
                       " " + c.name + " " + shell_quote(archive) + " " + shell_quote(outside),
                   run_in(tmp.path()));
    ASSERT_EQ(made.status, 0) << made.err;
    const std::string before = fingerprint(outside);
    const std::set<std::string> top = names_in(tmp.path());

    const std::string q = shell_quote(archive);
    const std::string ravtape_bin = shell_quote(RAVTAPE_PATH), ravcopy_bin = shell_quote(RAVCOPY_PATH);
    struct Way {
        const char *what;
        std::string command;
    };
    const Way ways[] = {
        {"ravtape from the file", ravtape_bin + " -xf " + q},
        {"ravtape from a pipe", "cat " + q + " | " + ravtape_bin + " -xf -"},
        {"ravcopy", ravcopy_bin + " -idm --quiet < " + q},
    };
    for (const Way &way : ways) {
        SCOPED_TRACE(way.what);
        sh("rm -rf box/in && mkdir box/in", run_in(tmp.path()));
        RunOptions in_box = run_in(box + "/in");
        in_box.timeout_seconds = 60;
        RunResult r = sh(way.command, in_box);
        // A status, not a signal or the timeout; a failure says why.
        EXPECT_TRUE(r.status == 0 || r.status == 1) << r.status << "\n" << r.err;
        if (r.status != 0) {
            EXPECT_NE(r.err, "");
        }
        EXPECT_EQ(fingerprint(outside), before);
        EXPECT_EQ(names_in(tmp.path()), top);
        EXPECT_EQ(names_in(box), (std::set<std::string>{".", "..", "in"}));
        if (&way == &ways[0]) {
            EXPECT_EQ(r.status, c.status) << r.err;
            auto found = lines(sh("find . -mindepth 1 | LC_ALL=C sort", run_in(box + "/in")).out);
            if (c.box.has_value()) {
                EXPECT_EQ(found, *c.box) << r.err;
            }
        }
    }
}

} // namespace
