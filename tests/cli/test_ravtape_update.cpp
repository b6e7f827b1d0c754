// ravtape -u against archives of every kind it appends to: members are
// compared at the time resolution they carry, so an unchanged tree (whose
// files have sub-second times) adds nothing however often it is updated,
// while a file changed inside an unchanged directory is still found.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/harness.h"

using namespace ravlo_test;

namespace {

// Member names, one per line, as GNU tar lists them.
std::string members(const TempDir &dir)
{
    RunResult r = sh("tar -tf a.tar", run_in(dir.path()));
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
}

TEST(RavtapeUpdate, UnchangedTreeAddsNothingAndChangesAreFound)
{
    struct Case {
        const char *what;
        const char *create; // makes a.tar from d
    };
    const std::string ravtape_path = RAVTAPE_PATH;
    const Case cases[] = {
        {"ravtape default", "\"$RAVTAPE\" -cf a.tar d"},
        {"ravtape ustar", "\"$RAVTAPE\" -cf a.tar --format ustar d"},
        {"ravtape pax", "\"$RAVTAPE\" -cf a.tar --format pax d"},
        {"GNU tar", "tar -cf a.tar d"},
        {"GNU tar pax", "tar --format=pax -cf a.tar d"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        RunOptions o = run_in(dir.path());
        o.env = {"RAVTAPE=" + ravtape_path};
        // Sub-second times everywhere, as a real tree has them.
        ASSERT_EQ(sh(std::string("set -e; mkdir -p d/sub; echo a > d/a; echo b > d/sub/b;"
                                 " touch -d @1700000000.123456789 d/a d/sub/b d/sub d; ") +
                         c.create,
                     o)
                      .status,
                  0);
        const std::string before = read_file(dir / "a.tar");
        for (const char *operand : {"d", "./d/"}) {
            RunResult u = ravtape({"-uf", "a.tar", operand}, o);
            ASSERT_EQ(u.status, 0) << operand << ": " << u.err;
        }
        EXPECT_EQ(read_file(dir / "a.tar"), before) << "an unchanged tree was added again";

        // A file changed in a directory that did not change: found, once.
        const std::string listed = members(dir);
        ASSERT_EQ(sh("touch -d @1700000001.5 d/sub/b", o).status, 0);
        RunResult first = ravtape({"-uf", "a.tar", "d"}, o);
        ASSERT_EQ(first.status, 0) << first.err;
        EXPECT_EQ(members(dir), listed + "d/sub/b\n");
        RunResult second = ravtape({"-uf", "a.tar", "d"}, o);
        ASSERT_EQ(second.status, 0) << second.err;
        EXPECT_EQ(members(dir), listed + "d/sub/b\n");
    }
}

TEST(RavtapeUpdate, MembersAreLookedUpByTheNameTheyAreStoredUnder)
{
    // An absolute operand is stored without its leading '/', a -s rule
    // renames: the update compares with those names, so an unchanged tree
    // still adds nothing, and a changed file is stored under the edited name.
    TempDir dir;
    RunOptions o = run_in(dir.path());
    ASSERT_EQ(sh("set -e; mkdir -p d/sub; echo a > d/a; echo b > d/sub/b;"
                 " touch -d @1700000000.25 d/a d/sub/b d/sub d",
                 o)
                  .status,
              0);
    const std::string absolute = dir / "d";
    struct Case {
        const char *what;
        std::vector<std::string> options;
        std::string operand;
        std::string changed_member;
    };
    const Case cases[] = {
        {"absolute operand", {}, absolute, absolute.substr(1) + "/sub/b"},
        {"-s rule", {"-s", "|^d|e|"}, "d", "e/sub/b"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        sh("rm -f a.tar; touch -d @1700000000.25 d/sub/b", o);
        auto run = [&](const char *mode) {
            std::vector<std::string> args = {mode, "a.tar"};
            args.insert(args.end(), c.options.begin(), c.options.end());
            args.push_back(c.operand);
            return ravtape(args, o);
        };
        RunResult created = run("-cf");
        ASSERT_EQ(created.status, 0) << created.err;
        const std::string before = read_file(dir / "a.tar");
        RunResult again = run("-uf");
        ASSERT_EQ(again.status, 0) << again.err;
        EXPECT_EQ(read_file(dir / "a.tar"), before) << "an unchanged tree was added again";

        const std::string listed = members(dir);
        ASSERT_EQ(sh("touch -d @1700000001.5 d/sub/b", o).status, 0);
        RunResult changed = run("-uf");
        ASSERT_EQ(changed.status, 0) << changed.err;
        EXPECT_EQ(members(dir), listed + c.changed_member + "\n");
    }
}

} // namespace
