// The disk reader: entries from files on disk, link policies, link targets
// and the cached user and group name lookups.
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "libravlo/ravlo.h"
#include "libravlo/ravlo_entry.h"
#include "support/entry_owner.h"
#include "support/harness.h"

using ravlo_test::TempDir;
using ravlo_test::write_file;

namespace {

// The destructor finishes the handle, so a failed ASSERT that returns from a test early still
// releases it. The lookup tests at the end also use the destructor as the moment when installed
// lookups are cleaned up. A copy would finish the same handle twice, so hand on `a` and not the
// struct.
struct disk_reader {
    struct ravlo *a = ravlo_read_disk_new();
    ~disk_reader() { ravlo_read_finish(a); }
};

using entry_owner = ravlo_test::EntryOwner;

// With the defaults, -1 and null, the reader has to find the status through the path alone. A
// descriptor or a status passed in replaces that step, which is how the tests tell the three
// sources apart.
int fill(struct ravlo *a, struct ravlo_entry *e, const std::string &path, int fd = -1,
         const struct stat *st = nullptr)
{
    ravlo_entry_copy_pathname(e, path.c_str());
    return ravlo_read_disk_entry_from_file(a, e, fd, st);
}

// An id without a record gives "", which is also what the slot test makes of a null name, so the
// two sides compare equal. The name is copied because a later getpwuid() may overwrite its static
// record.
std::string passwd_name(uid_t uid)
{
    struct passwd *pw = getpwuid(uid);
    return pw != nullptr ? pw->pw_name : "";
}

// An id that no record of the system databases names.
uid_t unused_uid()
{
    // Both databases must lack the number, since the test uses it as user id and as group id.
    for (uid_t id = 54321;; ++id)
        if (getpwuid(id) == nullptr && getgrgid(id) == nullptr)
            return id;
}

} // namespace

TEST(ReadDisk, LinkPolicyDecidesBetweenLinkAndTarget)
{
    TempDir dir;
    write_file(dir / "target", "twelve bytes");
    // The target is relative to the link's own directory, so it resolves there while the stored
    // text stays just "target".
    ASSERT_EQ(symlink("target", (dir / "link").c_str()), 0);
    disk_reader r;

    ravlo_read_disk_set_symlink_physical(r.a);
    entry_owner physical;
    ASSERT_EQ(fill(r.a, physical.e, dir / "link"), RAVLO_OK);
    EXPECT_EQ(ravlo_entry_filetype(physical.e), RAVLO_IFLNK);
    ASSERT_NE(ravlo_entry_symlink(physical.e), nullptr);
    EXPECT_STREQ(ravlo_entry_symlink(physical.e), "target");

    // Both setters act on the handle that has already read the link physically, so the policy has
    // to be changeable between entries. Size 12 is the length of "twelve bytes"; the link itself
    // would give 6, the length of "target".
    for (auto set : {ravlo_read_disk_set_symlink_logical, ravlo_read_disk_set_symlink_hybrid}) {
        set(r.a);
        entry_owner logical;
        ASSERT_EQ(fill(r.a, logical.e, dir / "link"), RAVLO_OK);
        EXPECT_EQ(ravlo_entry_filetype(logical.e), RAVLO_IFREG);
        EXPECT_EQ(ravlo_entry_size(logical.e), 12);
        EXPECT_EQ(ravlo_entry_symlink(logical.e), nullptr);
    }
}

TEST(ReadDisk, NoModeSetMeansNoFollowing)
{
    TempDir dir;
    // Following this link would fail because its target does not exist, so RAVLO_OK alone already
    // shows that the link itself was examined.
    ASSERT_EQ(symlink("nowhere", (dir / "dangling").c_str()), 0);
    disk_reader r;
    entry_owner e;
    ASSERT_EQ(fill(r.a, e.e, dir / "dangling"), RAVLO_OK);
    EXPECT_EQ(ravlo_entry_filetype(e.e), RAVLO_IFLNK);
}

TEST(ReadDisk, SourcePathIsUsedInPlaceOfPathName)
{
    TempDir dir;
    write_file(dir / "real", "abc");
    disk_reader r;
    entry_owner e;
    // Only the source path leads to the file made here, and the path name must survive the call
    // unchanged.
    ravlo_entry_copy_pathname(e.e, "archived/name");
    ravlo_entry_copy_sourcepath(e.e, (dir / "real").c_str());
    ASSERT_EQ(ravlo_read_disk_entry_from_file(r.a, e.e, -1, nullptr), RAVLO_OK);
    EXPECT_EQ(ravlo_entry_size(e.e), 3);
    EXPECT_STREQ(ravlo_entry_pathname(e.e), "archived/name");
}

// Link targets are read whole, whatever their length; the old fixed
// 1024-byte buffer cut longer ones silently.
class LongLinkTarget : public ::testing::TestWithParam<size_t> {};

TEST_P(LongLinkTarget, IsStoredWhole)
{
    TempDir dir;
    std::string target;
    // Whole pieces are added until the length is reached, then the excess is cut: for 1025, 103
    // rounds make 1030 characters and resize() drops 5.
    while (target.size() < GetParam())
        target += "component/";
    target.resize(GetParam());
    ASSERT_EQ(symlink(target.c_str(), (dir / "l").c_str()), 0);
    disk_reader r;
    ravlo_read_disk_set_symlink_physical(r.a);
    entry_owner e;
    ASSERT_EQ(fill(r.a, e.e, dir / "l"), RAVLO_OK);
    ASSERT_NE(ravlo_entry_symlink(e.e), nullptr);
    EXPECT_EQ(std::string(ravlo_entry_symlink(e.e)), target);
}

// 1023, 1024 and 1025 straddle the old buffer's size, and 4095 is the longest target Linux
// accepts, 4096 with the terminating null.
INSTANTIATE_TEST_SUITE_P(Lengths, LongLinkTarget, ::testing::Values(1, 1023, 1024, 1025, 4095));

TEST(ReadDisk, LinkTargetFromSuppliedStatusWithWrongSizeIsStillWhole)
{
    // A status that understates the length (as some file systems report 0)
    // must not shorten the target.
    TempDir dir;
    std::string target(3000, 'x');
    ASSERT_EQ(symlink(target.c_str(), (dir / "l").c_str()), 0);
    // A real status is taken first so that everything but the size is true, above all the link
    // type that makes the reader fetch a target.
    struct stat st;
    ASSERT_EQ(lstat((dir / "l").c_str(), &st), 0);
    for (off_t size : {off_t{0}, off_t{10}}) {
        st.st_size = size;
        disk_reader r;
        entry_owner e;
        ASSERT_EQ(fill(r.a, e.e, dir / "l", -1, &st), RAVLO_OK);
        EXPECT_EQ(std::string(ravlo_entry_symlink(e.e)), target);
    }
}

TEST(ReadDisk, FailuresCarryTheirMessages)
{
    TempDir dir;
    write_file(dir / "plain", "x");
    disk_reader r;

    entry_owner missing;
    EXPECT_EQ(fill(r.a, missing.e, dir / "missing"), RAVLO_FAILED);
    EXPECT_EQ(ravlo_errno(r.a), ENOENT);
    EXPECT_EQ(std::string(ravlo_error_string(r.a)), "Can't lstat " + (dir / "missing"));

    entry_owner badfd;
    // The path exists, so falling back to it would succeed; the failure shows that a given
    // descriptor is not silently passed over. Descriptor 1000 must not be open in the test
    // process.
    EXPECT_EQ(fill(r.a, badfd.e, dir / "plain", 1000), RAVLO_FAILED);
    EXPECT_EQ(ravlo_errno(r.a), EBADF);
    EXPECT_STREQ(ravlo_error_string(r.a), "Can't fstat");

    // The status says link, but the file is not one (it was replaced).
    struct stat st;
    ASSERT_EQ(lstat((dir / "plain").c_str(), &st), 0);
    // The changed type sends the reader to readlink(), which answers EINVAL for a file that is not
    // a link.
    st.st_mode = S_IFLNK | 0777;
    entry_owner notlink;
    EXPECT_EQ(fill(r.a, notlink.e, dir / "plain", -1, &st), RAVLO_FAILED);
    EXPECT_EQ(ravlo_errno(r.a), EINVAL);
    EXPECT_STREQ(ravlo_error_string(r.a), "Couldn't read link data");

    // The next call starts with a clear error.
    entry_owner good;
    EXPECT_EQ(fill(r.a, good.e, dir / "plain"), RAVLO_OK);
    EXPECT_STREQ(ravlo_error_string(r.a), "(Empty error message)");
}

TEST(ReadDisk, SuppliedStatusIsUsedAsGiven)
{
    struct stat st {};
    st.st_mode = S_IFREG | 0640;
    // Cut to 32 bits, this size would read 705032704 and the inode number below 0x23456789, so
    // either loss shows in the checks.
    st.st_size = 5'000'000'000LL; // past 32 bits
    st.st_ino = 0x1'2345'6789ULL;
    st.st_nlink = 3;
    st.st_mtim.tv_sec = 1'700'000'000;
    st.st_mtim.tv_nsec = 42;
    disk_reader r;
    entry_owner e;
    // Without attributes and ACLs to read, neither the path nor the
    // descriptor is touched.
    ravlo_read_disk_set_options(r.a, RAVLO_READ_DISK_NO_ACL | RAVLO_READ_DISK_NO_XATTR);
    ASSERT_EQ(fill(r.a, e.e, "/does/not/exist", 12345, &st), RAVLO_OK);
    EXPECT_EQ(ravlo_entry_size(e.e), 5'000'000'000LL);
    EXPECT_EQ(ravlo_entry_ino64(e.e), 0x123456789LL);
    EXPECT_EQ(ravlo_entry_nlink(e.e), 3u);
    EXPECT_EQ(ravlo_entry_mode(e.e), static_cast<mode_t>(RAVLO_IFREG | 0640));
    EXPECT_EQ(ravlo_entry_mtime(e.e), 1'700'000'000);
    EXPECT_EQ(ravlo_entry_mtime_nsec(e.e), 42);
}

TEST(ReadDisk, DescriptorStatusIsUsedWhenNoStatusIsGiven)
{
    TempDir dir;
    write_file(dir / "f", "four");
    int fd = open((dir / "f").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    disk_reader r;
    entry_owner e;
    // The path names nothing: only the descriptor can have been used.
    ASSERT_EQ(fill(r.a, e.e, "/does/not/exist", fd), RAVLO_OK);
    EXPECT_EQ(ravlo_entry_size(e.e), 4);
    // fcntl() returns -1 for a closed descriptor, so any other value shows that the reader did not
    // take it over.
    EXPECT_NE(fcntl(fd, F_GETFD), -1) << "the caller's descriptor stays open";
    close(fd);
}

TEST(ReadDisk, NamesComeOnlyFromInstalledLookups)
{
    TempDir dir;
    write_file(dir / "f", "");
    // Giving a file to id 0 needs root privileges, so the test ends here for an ordinary user.
    ASSERT_EQ(chown((dir / "f").c_str(), 0, 0), 0);

    disk_reader bare;
    entry_owner without;
    ASSERT_EQ(fill(bare.a, without.e, dir / "f"), RAVLO_OK);
    EXPECT_EQ(ravlo_entry_uname(without.e), nullptr);
    EXPECT_EQ(ravlo_entry_gname(without.e), nullptr);

    disk_reader standard;
    ASSERT_EQ(ravlo_read_disk_set_standard_lookup(standard.a), RAVLO_OK);
    entry_owner with;
    ASSERT_EQ(fill(standard.a, with.e, dir / "f"), RAVLO_OK);
    ASSERT_NE(ravlo_entry_uname(with.e), nullptr);
    EXPECT_EQ(std::string(ravlo_entry_uname(with.e)), passwd_name(0));
    ASSERT_NE(ravlo_entry_gname(with.e), nullptr);
    EXPECT_EQ(std::string(ravlo_entry_gname(with.e)), getgrgid(0)->gr_name);
}

TEST(ReadDisk, IdWithoutRecordGivesNoNameAndNoError)
{
    TempDir dir;
    write_file(dir / "f", "");
    uid_t id = unused_uid();
    ASSERT_EQ(chown((dir / "f").c_str(), id, id), 0);
    disk_reader r;
    ASSERT_EQ(ravlo_read_disk_set_standard_lookup(r.a), RAVLO_OK);
    // The second round repeats the ids on the same handle, where the cache may answer: a
    // remembered miss must again give null names and RAVLO_OK.
    for (int round = 0; round < 2; ++round) {
        entry_owner e;
        ASSERT_EQ(fill(r.a, e.e, dir / "f"), RAVLO_OK);
        EXPECT_EQ(ravlo_entry_uid(e.e), id);
        EXPECT_EQ(ravlo_entry_uname(e.e), nullptr);
        EXPECT_EQ(ravlo_entry_gname(e.e), nullptr);
    }
}

TEST(ReadDisk, IdsSharingACacheSlotBothGetTheirNames)
{
    disk_reader r;
    ASSERT_EQ(ravlo_read_disk_set_standard_lookup(r.a), RAVLO_OK);
    // 0 and 127 fall in the same slot, as do 1 and 128.
    for (uid_t pair : {0u, 1u}) {
        // Alternating between the two ids lets each push the other out of the shared slot, and
        // later rounds ask for an id just displaced. A slot that did not compare ids would return
        // the neighbour's name.
        for (int round = 0; round < 3; ++round) {
            for (uid_t id : {pair, pair + 127}) {
                const char *name = ravlo_read_disk_uname(r.a, id);
                std::string expected = passwd_name(id);
                EXPECT_EQ(name != nullptr ? std::string(name) : "", expected) << id;
                const char *group = ravlo_read_disk_gname(r.a, id);
                struct group *gr = getgrgid(id);
                EXPECT_EQ(group != nullptr ? std::string(group) : "",
                          gr != nullptr ? gr->gr_name : "")
                    << id;
            }
        }
    }
}

namespace {

struct counting_lookup {
    int lookups = 0;
    int cleanups = 0;
};

// The id is ignored, and the literal returned needs no release, so the cleanup below has nothing
// to free and only counts.
const char *counting_name(void *data, int64_t)
{
    ++static_cast<counting_lookup *>(data)->lookups;
    return "counted";
}

void counting_cleanup(void *data) { ++static_cast<counting_lookup *>(data)->cleanups; }

} // namespace

TEST(ReadDisk, ReplacingALookupCleansUpTheOldOneOnce)
{
    // The counters live outside the inner block because the reader's destructor still calls the
    // cleanup on them, and the counts are read after that.
    counting_lookup first, second;
    {
        disk_reader r;
        ravlo_read_disk_set_gname_lookup(r.a, &first, counting_name, counting_cleanup);
        EXPECT_STREQ(ravlo_read_disk_gname(r.a, 5), "counted");
        EXPECT_EQ(first.lookups, 1);
        ravlo_read_disk_set_gname_lookup(r.a, &second, counting_name, counting_cleanup);
        EXPECT_EQ(first.cleanups, 1);
        EXPECT_EQ(second.cleanups, 0);
        // Id 5 is asked for again on purpose: an answer kept from the first lookup would leave
        // `second.lookups` at 0.
        ravlo_read_disk_gname(r.a, 5);
        EXPECT_EQ(second.lookups, 1);
        EXPECT_EQ(first.lookups, 1);
        // The user lookup is separate and still the trivial one.
        EXPECT_EQ(ravlo_read_disk_uname(r.a, 0), nullptr);
    }
    EXPECT_EQ(first.cleanups, 1);
    EXPECT_EQ(second.cleanups, 1) << "finishing the handle cleans up the installed lookup";
}

TEST(ReadDisk, InstallingTheSameDataAgainKeepsIt)
{
    counting_lookup data;
    {
        disk_reader r;
        ravlo_read_disk_set_uname_lookup(r.a, &data, counting_name, counting_cleanup);
        // Cleaning up on every replacement would release the very pointer being installed, and
        // finishing the handle would then do so a second time.
        ravlo_read_disk_set_uname_lookup(r.a, &data, counting_name, counting_cleanup);
        EXPECT_EQ(data.cleanups, 0) << "data still in use is not released";
    }
    EXPECT_EQ(data.cleanups, 1);
}
