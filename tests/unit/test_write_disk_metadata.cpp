// Disk writer: metadata restore at finish (owner, mode and the set-id rules,
// times with nanoseconds), the directory fix-ups applied at close, and the
// standard user and group name lookups.
#include <grp.h>
#include <pwd.h>

#include "disk_writer_support.h"

using namespace disk_test;
using ravlo_test::read_file;
using ravlo_test::write_file;

namespace {

mode_t perm_of(const std::string &path) { return lstat_of(path).st_mode & 07777; }

class UmaskScope {
public:
    explicit UmaskScope(mode_t m) : old_(umask(m)) {}
    ~UmaskScope() { umask(old_); }

private:
    mode_t old_;
};

TEST(DiskWriterMetadata, ReadOnlyDirectoryStillGetsItsFilesAndTimes)
{
    Scratch s;
    {
        DiskWriter w(SECURE | RAVLO_DISK_PERM | RAVLO_DISK_TIME);
        Entry d("ro");
        d.dir(0555).mtime(1000000000, 123456789).atime(1000000001, 5);
        ASSERT_EQ(w.put(d), RAVLO_OK);
        Entry f("ro/file");
        f.mtime(1100000000, 987654321);
        ASSERT_EQ(w.put(f, "inside"), RAVLO_OK) << w.header_error;
        Entry sub("ro/sub");
        sub.dir(0500).mtime(1000000002, 0);
        ASSERT_EQ(w.put(sub), RAVLO_OK);
        // Before close the directory is still open to its owner.
        EXPECT_EQ(perm_of("ro") & 0700, 0700U);
        EXPECT_EQ(w.close(), RAVLO_OK);
    }
    EXPECT_EQ(read_file("ro/file"), "inside");
    struct stat d = lstat_of("ro");
    EXPECT_EQ(d.st_mode & 07777, 0555U);
    EXPECT_EQ(d.st_mtim.tv_sec, 1000000000);
    EXPECT_EQ(d.st_mtim.tv_nsec, 123456789);
    EXPECT_EQ(d.st_atim.tv_sec, 1000000001);
    EXPECT_EQ(d.st_atim.tv_nsec, 5);
    struct stat f = lstat_of("ro/file");
    EXPECT_EQ(f.st_mtim.tv_sec, 1100000000);
    EXPECT_EQ(f.st_mtim.tv_nsec, 987654321);
    EXPECT_EQ(perm_of("ro/sub"), 0500U);
    EXPECT_EQ(lstat_of("ro/sub").st_mtim.tv_sec, 1000000002);
    chmod("ro", 0755);
}

TEST(DiskWriterMetadata, SymlinkTimesAreRestoredOnTheLinkItself)
{
    Scratch s;
    write_file("target", "t");
    struct stat before = lstat_of("target");
    DiskWriter w(SECURE | RAVLO_DISK_TIME);
    Entry l("link");
    l.symlink("target").mtime(900000000, 42);
    ASSERT_EQ(w.put(l), RAVLO_OK);
    EXPECT_EQ(w.finish_status, RAVLO_OK) << w.error();
    struct stat st = lstat_of("link");
    EXPECT_EQ(st.st_mtim.tv_sec, 900000000);
    EXPECT_EQ(st.st_mtim.tv_nsec, 42);
    EXPECT_EQ(lstat_of("target").st_mtim.tv_sec, before.st_mtim.tv_sec);
}

// An existing directory gets the archived mode and times at close too, and
// a directory entry that arrives after its contents keeps its archived time.
TEST(DiskWriterMetadata, DirectoryEntryAfterItsContents)
{
    Scratch s;
    mkdir("exists", 0700);
    {
        DiskWriter w(SECURE | RAVLO_DISK_PERM | RAVLO_DISK_TIME);
        Entry f("late/file");
        ASSERT_EQ(w.put(f, "x"), RAVLO_OK);
        Entry d("late");
        d.dir(0751).mtime(1234567890, 0);
        ASSERT_EQ(w.put(d), RAVLO_OK);
        Entry f2("late/file2");
        ASSERT_EQ(w.put(f2, "y"), RAVLO_OK);
        Entry e("exists");
        e.dir(0715).mtime(1234567891, 0);
        ASSERT_EQ(w.put(e), RAVLO_OK);
        EXPECT_EQ(w.close(), RAVLO_OK);
    }
    EXPECT_EQ(perm_of("late"), 0751U);
    EXPECT_EQ(lstat_of("late").st_mtim.tv_sec, 1234567890);
    EXPECT_EQ(perm_of("exists"), 0715U);
    EXPECT_EQ(lstat_of("exists").st_mtim.tv_sec, 1234567891);
}

// Deepest first: a parent made unreadable must be fixed after its child,
// or the child's fix-up could not reach it. Run unprivileged, where
// permissions bite.
TEST(DiskWriterMetadata, FixupsAreAppliedDeepestFirst)
{
    Scratch s;
    ASSERT_EQ(chmod(s.root.c_str(), 0777), 0);
    int rc = in_child(
        [] {
            DiskWriter w(SECURE | RAVLO_DISK_PERM | RAVLO_DISK_TIME);
            Entry a("a");
            a.dir(0).mtime(1000000000, 0);
            Entry ab("a/b");
            ab.dir(0700).mtime(1100000000, 0);
            Entry abc("a/b/c");
            abc.dir(0100).mtime(1200000000, 0);
            if (w.put(a) != RAVLO_OK || w.put(ab) != RAVLO_OK || w.put(abc) != RAVLO_OK)
                return 1;
            return w.close() == RAVLO_OK ? 0 : 2;
        },
        true);
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(perm_of("a"), 0U);
    EXPECT_EQ(perm_of("a/b"), 0700U);
    EXPECT_EQ(perm_of("a/b/c"), 0100U);
    EXPECT_EQ(lstat_of("a/b/c").st_mtim.tv_sec, 1200000000);
    EXPECT_EQ(lstat_of("a/b").st_mtim.tv_sec, 1100000000);
    EXPECT_EQ(lstat_of("a").st_mtim.tv_sec, 1000000000);
    chmod("a", 0755);
}

// A directory queued for a fix-up and then replaced by a symbolic link (by
// a later entry): close must not follow the link.
TEST(DiskWriterMetadata, FixupDoesNotFollowALinkThatReplacedTheDirectory)
{
    Scratch s;
    chmod(s.outside.c_str(), 0755);
    const std::string before = snapshot(s.outside);
    {
        DiskWriter w(SECURE | RAVLO_DISK_PERM | RAVLO_DISK_TIME);
        Entry d("d");
        d.dir(0777).mtime(1000000000, 0);
        ASSERT_EQ(w.put(d), RAVLO_OK);
        Entry l("d");
        l.symlink(s.outside);
        ASSERT_EQ(w.put(l), RAVLO_OK) << w.header_error;
        // And a directory replaced by another directory of the same name.
        Entry e("e");
        e.dir(0777).mtime(1000000000, 0);
        ASSERT_EQ(w.put(e), RAVLO_OK);
        ASSERT_EQ(rename("e", "e-old"), 0);
        ASSERT_EQ(mkdir("e", 0700), 0);
        EXPECT_EQ(w.close(), RAVLO_OK);
    }
    EXPECT_EQ(snapshot(s.outside), before);
    EXPECT_EQ(perm_of(s.outside), 0755U);
    EXPECT_EQ(perm_of("e"), 0700U);
}

TEST(DiskWriterMetadata, ModeWithoutPermissionOptionObeysUmask)
{
    Scratch s;
    UmaskScope mask(027);
    DiskWriter w(SECURE);
    Entry f("suid");
    f.file(04755);
    ASSERT_EQ(w.put(f, "x"), RAVLO_OK);
    EXPECT_EQ(perm_of("suid"), 0750U);
    Entry d("dir");
    d.dir(03777);
    ASSERT_EQ(w.put(d), RAVLO_OK);
    EXPECT_EQ(w.close(), RAVLO_OK);
    EXPECT_EQ(perm_of("dir"), 0750U);
    // The umask is the caller's again.
    EXPECT_EQ(umask(027), 027U);
}

// The writer leaves the process umask in force while it creates objects;
// full permission restore must still give every mode exactly, and a umask
// that takes the owner's own bits must not lock the writer out of the
// directories it makes (checked as an unprivileged user, whom modes bind).
TEST(DiskWriterMetadata, FullPermissionRestoreIsNotCutByTheUmask)
{
    for (mode_t m : {0000, 0022, 0077, 0277}) {
        SCOPED_TRACE(m);
        Scratch s;
        ASSERT_EQ(chmod(s.root.c_str(), 0777), 0);
        int rc = in_child(
            [m] {
                umask(m);
                DiskWriter w(SECURE | RAVLO_DISK_PERM);
                Entry d("d");
                d.dir(0777);
                Entry inside("d/f");
                inside.file(0666);
                Entry implied("imp/sub/f");
                implied.file(0604);
                Entry fifo("fifo");
                fifo.fifo(0666);
                for (Entry *e : {&d, &inside, &implied, &fifo})
                    if (w.put(*e, "data") != RAVLO_OK || w.finish_status != RAVLO_OK)
                        return 10;
                if (w.close() != RAVLO_OK)
                    return 11;
                const std::pair<const char *, mode_t> want[] = {
                    {"d", 0777},   {"d/f", 0666},   {"imp", 0777 & ~m}, {"imp/sub", 0777 & ~m},
                    {"imp/sub/f", 0604}, {"fifo", 0666}};
                int bad = 0;
                for (auto &[path, mode] : want) {
                    ++bad;
                    struct stat st;
                    if (lstat(path, &st) != 0 || (st.st_mode & 07777) != mode)
                        return bad;
                }
                return umask(0) == m ? 0 : 12;
            },
            true);
        EXPECT_EQ(rc, 0);
        chmod("imp/sub", 0755);
        chmod("imp", 0755);
    }
}

struct SetIdCase {
    const char *name;
    int options;
    mode_t type;
    mode_t mode;
    uid_t uid;
    gid_t gid;
    mode_t expected;
    int status; // of the finish step
};

// The process runs as root (uid 0, gid 0).
const SetIdCase setid_cases[] = {
    {"suid, owner matches", RAVLO_DISK_PERM, RAVLO_IFREG, 04755, 0, 0, 04755, RAVLO_OK},
    {"suid, other owner, not restored", RAVLO_DISK_PERM, RAVLO_IFREG, 04755, 4242, 0, 0755,
     RAVLO_OK},
    {"suid, other owner, restored", RAVLO_DISK_PERM | RAVLO_DISK_OWNER, RAVLO_IFREG, 04755, 4242,
     0, 04755, RAVLO_OK},
    {"sgid, other group, not restored", RAVLO_DISK_PERM, RAVLO_IFREG, 02755, 0, 4343, 0755,
     RAVLO_OK},
    {"sgid, other group, restored", RAVLO_DISK_PERM | RAVLO_DISK_OWNER, RAVLO_IFREG, 02755, 0, 4343,
     02755, RAVLO_OK},
    {"sgid and suid, group matches", RAVLO_DISK_PERM, RAVLO_IFREG, 06755, 0, 0, 06755, RAVLO_OK},
    {"sgid directory, other group", RAVLO_DISK_PERM, RAVLO_IFDIR, 02775, 0, 4343, 0775, RAVLO_OK},
    {"sgid directory, group matches", RAVLO_DISK_PERM, RAVLO_IFDIR, 02775, 0, 0, 02775, RAVLO_OK},
    {"sticky directory", RAVLO_DISK_PERM, RAVLO_IFDIR, 01777, 0, 0, 01777, RAVLO_OK},
};

void PrintTo(const SetIdCase &c, std::ostream *os) { *os << c.name; }

class SetId : public ::testing::TestWithParam<SetIdCase> {};

TEST_P(SetId, BitsSurviveOnlyWhenOwnershipIsKnown)
{
    const SetIdCase &c = GetParam();
    Scratch s;
    {
        DiskWriter w(SECURE | c.options);
        Entry e("obj");
        e.mode(c.type | c.mode).owner(c.uid, c.gid);
        ASSERT_EQ(w.put(e, c.type == RAVLO_IFREG ? "x" : ""), RAVLO_OK) << w.header_error;
        EXPECT_EQ(w.finish_status, c.status) << w.error();
        EXPECT_EQ(w.close(), RAVLO_OK);
    }
    EXPECT_EQ(perm_of("obj"), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Table, SetId, ::testing::ValuesIn(setid_cases),
                         [](const ::testing::TestParamInfo<SetIdCase> &info) {
                             std::string n;
                             for (const char *p = info.param.name; *p; ++p)
                                 n += isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                             return n;
                         });

// An unprivileged user asking for another owner: a warning naming the uid;
// the set-user-id bit is then dropped with its own warning.
TEST(DiskWriterMetadata, UnprivilegedOwnerRestoreWarns)
{
    Scratch s;
    ASSERT_EQ(chmod(s.root.c_str(), 0777), 0);
    int rc = in_child(
        [] {
            DiskWriter w(SECURE | RAVLO_DISK_OWNER | RAVLO_DISK_PERM);
            Entry e("theirs");
            e.file(04755).owner(0, 0);
            if (w.put(e, "x") != RAVLO_OK)
                return 1;
            if (w.finish_status != RAVLO_WARN)
                return 2;
            struct stat st;
            if (lstat("theirs", &st) != 0 || (st.st_mode & 07777) != 0755)
                return 3;
            return 0;
        },
        true);
    EXPECT_EQ(rc, 0);
}

TEST(DiskWriterMetadata, OwnerIsRestoredThroughTheLookups)
{
    Scratch s;
    struct passwd *nobody = getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    DiskWriter w(SECURE | RAVLO_DISK_OWNER);
    ravlo_write_disk_set_standard_lookup(w.get());
    // The name wins over the number when the system knows it.
    Entry e("owned");
    e.owner(12345, 54321);
    ravlo_entry_copy_uname(e.get(), "nobody");
    ASSERT_EQ(w.put(e, "x"), RAVLO_OK);
    EXPECT_EQ(w.finish_status, RAVLO_OK) << w.error();
    EXPECT_EQ(lstat_of("owned").st_uid, nobody->pw_uid);
    EXPECT_EQ(lstat_of("owned").st_gid, 54321U);
    // An unknown name falls back to the number.
    Entry u("numeric");
    u.owner(23456, 65432);
    ravlo_entry_copy_uname(u.get(), "no-such-user-here");
    ravlo_entry_copy_gname(u.get(), "no-such-group-here");
    ASSERT_EQ(w.put(u, "x"), RAVLO_OK);
    EXPECT_EQ(lstat_of("numeric").st_uid, 23456U);
    EXPECT_EQ(lstat_of("numeric").st_gid, 65432U);
    // Symbolic links get their own owner, not their target's.
    Entry l("link");
    l.symlink("owned").owner(777, 888);
    ASSERT_EQ(w.put(l), RAVLO_OK);
    EXPECT_EQ(lstat_of("link").st_uid, 777U);
    EXPECT_EQ(lstat_of("owned").st_uid, nobody->pw_uid);
}

// A new file takes its group from a set-group-ID directory; the owner
// given by the archive must still be applied, whatever the writer knows of
// the directories it made.
TEST(DiskWriterMetadata, OwnerOfFilesInSetGroupIdDirectories)
{
    Scratch s;
    // The writer sets a directory's own mode only at close: this one is
    // set-group-ID before the writer comes.
    ASSERT_EQ(mkdir("sg", 0755), 0);
    ASSERT_EQ(chown("sg", 0, 4343), 0);
    ASSERT_EQ(chmod("sg", 02775), 0);
    DiskWriter w(SECURE | RAVLO_DISK_OWNER | RAVLO_DISK_PERM);
    Entry sg("sg");
    sg.dir(02775).owner(0, 4343);
    ASSERT_EQ(w.put(sg), RAVLO_OK);
    Entry f("sg/f");
    f.owner(0, 0);
    ASSERT_EQ(w.put(f, "x"), RAVLO_OK);
    EXPECT_EQ(w.finish_status, RAVLO_OK) << w.error();
    Entry plain("sg/plain");
    plain.dir(0755).owner(0, 0);
    ASSERT_EQ(w.put(plain), RAVLO_OK);
    Entry g("sg/plain/g");
    g.owner(0, 0);
    ASSERT_EQ(w.put(g, "x"), RAVLO_OK);
    Entry h("sg/plain/h");
    h.owner(0, 4343);
    ASSERT_EQ(w.put(h, "x"), RAVLO_OK);
    // The directory made to hold a file has the set-group-ID parent's group.
    Entry deep("sg/implied/i");
    deep.owner(0, 0);
    ASSERT_EQ(w.put(deep, "x"), RAVLO_OK);
    EXPECT_EQ(w.close(), RAVLO_OK);
    EXPECT_EQ(lstat_of("sg").st_gid, 4343U);
    EXPECT_EQ(lstat_of("sg/f").st_gid, 0U);
    EXPECT_EQ(lstat_of("sg/plain").st_gid, 0U);
    EXPECT_EQ(lstat_of("sg/plain/g").st_gid, 0U);
    EXPECT_EQ(lstat_of("sg/plain/h").st_gid, 4343U);
    EXPECT_EQ(lstat_of("sg/implied/i").st_gid, 0U);
}

// The lookup interface: the installed function sees the name and the id,
// and its clean-up runs once when the handle is finished.
int lookups_called = 0;
int cleanups_called = 0;
int64_t counting_lookup(void *data, const char *name, int64_t id)
{
    ++lookups_called;
    EXPECT_EQ(data, &lookups_called);
    return name != nullptr && std::string(name) == "special" ? 4444 : id;
}
void counting_cleanup(void *data)
{
    EXPECT_EQ(data, &lookups_called);
    ++cleanups_called;
}

TEST(DiskWriterLookup, CustomLookupAndCleanup)
{
    Scratch s;
    lookups_called = cleanups_called = 0;
    {
        DiskWriter w(SECURE | RAVLO_DISK_OWNER);
        ravlo_write_disk_set_user_lookup(w.get(), &lookups_called, counting_lookup,
                                         counting_cleanup);
        Entry e("f");
        e.owner(1, 2);
        ravlo_entry_copy_uname(e.get(), "special");
        ASSERT_EQ(w.put(e, "x"), RAVLO_OK);
        EXPECT_EQ(lstat_of("f").st_uid, 4444U);
        EXPECT_EQ(lookups_called, 1);
        // No owner work, no lookup.
        ravlo_write_disk_set_options(w.get(), SECURE);
        Entry g("g");
        ASSERT_EQ(w.put(g, "x"), RAVLO_OK);
        EXPECT_EQ(lookups_called, 1);
    }
    EXPECT_EQ(cleanups_called, 1);
}

TEST(DiskWriterLookup, StandardLookupCachesByName)
{
    // A group file of our own would need nss tweaks; instead check the
    // observable contract: the same name gives the same id, repeatedly, and
    // names sharing a bucket evict each other without confusion.
    Scratch s;
    DiskWriter w(SECURE | RAVLO_DISK_OWNER);
    ravlo_write_disk_set_standard_lookup(w.get());
    struct group *root_group = getgrgid(0);
    ASSERT_NE(root_group, nullptr);
    const std::string root_name = root_group->gr_name;
    for (int i = 0; i < 3; ++i) {
        Entry e("g" + std::to_string(i));
        e.owner(0, 999);
        ravlo_entry_copy_gname(e.get(), root_name.c_str());
        ASSERT_EQ(w.put(e, "x"), RAVLO_OK);
        EXPECT_EQ(lstat_of("g" + std::to_string(i)).st_gid, 0U);
    }
    // Many distinct unknown names: each falls back to its own number.
    for (int i = 0; i < 300; ++i) {
        Entry e("u" + std::to_string(i));
        e.owner(static_cast<uid_t>(20000 + i), 0);
        ravlo_entry_copy_uname(e.get(), ("ghost" + std::to_string(i)).c_str());
        ASSERT_EQ(w.put(e, "x"), RAVLO_OK);
        ASSERT_EQ(lstat_of("u" + std::to_string(i)).st_uid, static_cast<uid_t>(20000 + i));
    }
}

} // namespace
