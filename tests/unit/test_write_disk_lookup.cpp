// The disk writer's standard user and group lookups, seen through the
// owners that extraction as root gives: a name the system knows wins over
// the archive's id, and one it does not know leaves every entry its own id.
#include <unistd.h>

#include "unit/disk_writer_support.h"

using namespace disk_test;

namespace {

TEST(DiskWriterLookup, UnknownNamesLeaveEachEntryItsOwnId)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "restoring owners needs root";
    Scratch s;
    DiskWriter w(SECURE | RAVLO_DISK_OWNER);
    ASSERT_EQ(ravlo_write_disk_set_standard_lookup(w.get()), RAVLO_OK);

    struct Case {
        const char *path;
        const char *uname;
        const char *gname;
        uid_t uid;
        gid_t gid;
        uid_t want_uid;
        gid_t want_gid;
    };
    // The same unknown names twice with different ids: the second entry
    // must not get the first one's ids from the cache. "root" resolves.
    const Case cases[] = {
        {"first", "ravlo-no-such-user", "ravlo-no-such-group", 123, 77, 123, 77},
        {"second", "ravlo-no-such-user", "ravlo-no-such-group", 456, 88, 456, 88},
        {"known", "root", "root", 999, 999, 0, 0},
        {"known-again", "root", "root", 998, 998, 0, 0},
        {"third", "ravlo-no-such-user", "ravlo-no-such-group", 789, 99, 789, 99},
    };
    for (const Case &c : cases) {
        Entry e(c.path);
        e.owner(c.uid, c.gid);
        ravlo_entry_copy_uname(e.get(), c.uname);
        ravlo_entry_copy_gname(e.get(), c.gname);
        ASSERT_EQ(w.put(e), RAVLO_OK) << c.path << ": " << w.header_error;
        EXPECT_EQ(w.finish_status, RAVLO_OK) << c.path << ": " << w.error();
    }
    for (const Case &c : cases) {
        struct stat st = lstat_of(c.path);
        EXPECT_EQ(st.st_uid, c.want_uid) << c.path;
        EXPECT_EQ(st.st_gid, c.want_gid) << c.path;
    }
}

} // namespace
