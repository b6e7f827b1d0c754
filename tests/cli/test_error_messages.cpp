// What both programs say when an archive cannot be opened, a directory not
// entered, an option not understood or an archive not recognised: the
// program's own text, then the system's reason when there is one, on one
// line each, and no system text that has nothing to do with the failure.
#include <gtest/gtest.h>

#include "support/harness.h"

using namespace ravlo_test;

namespace {

TEST(ErrorMessages, SayWhatFailedAndWhy)
{
    TempDir dir;
    write_file(dir / "f", "data\n");
    write_file(dir / "junk", "this is no archive at all\n");
    ASSERT_EQ(ravtape({"-cf", "a.tar", "f"}, run_in(dir.path())).status, 0);

    struct Case {
        bool cpio;
        std::vector<std::string> args;
        const char *err; // the whole of standard error
    };
    const Case cases[] = {
        {false, {"-tf", "missing.tar"},
         "ravtape: Error opening archive: Failed to open 'missing.tar': No such file or "
         "directory\n"},
        {false, {"-cf", "no/such/dir/a.tar", "f"},
         "ravtape: Failed to open 'no/such/dir/a.tar': No such file or directory\n"},
        {false, {"-xf", "a.tar", "-C", "no-such-dir"},
         "ravtape: could not chdir to 'no-such-dir': No such file or directory\n"
         "ravtape: Error exit delayed from previous errors.\n"},
        {false, {"-cf", "b.tar", "-C", "no-such-dir", "f"},
         "ravtape: could not chdir to 'no-such-dir': No such file or directory\n"
         "ravtape: Error exit delayed from previous errors.\n"},
        {false, {"-tf", "junk"},
         "ravtape: Unrecognized archive format\n"
         "ravtape: Error exit delayed from previous errors.\n"},
        {true, {"-it", "-I", "junk"}, "ravcopy: Unrecognized archive format\n"},
        {true, {"-i", "-I", "missing.cpio"},
         "ravcopy: Failed to open 'missing.cpio': No such file or directory\n"},
        {true, {"-o", "-O", "no/such/dir/a.cpio"},
         "ravcopy: Failed to open 'no/such/dir/a.cpio': No such file or directory\n"},
    };
    for (const Case &c : cases) {
        RunResult r = c.cpio ? ravcopy(c.args, run_in(dir.path()))
                             : ravtape(c.args, run_in(dir.path()));
        EXPECT_EQ(r.status, 1) << c.args[0] << " " << c.args[1];
        EXPECT_EQ(r.err, c.err);
    }
}

} // namespace
