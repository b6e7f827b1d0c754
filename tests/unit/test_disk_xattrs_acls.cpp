// Extended attributes and POSIX ACLs on disk: what the disk reader puts in
// entries, what the disk writer restores (and which names it leaves alone),
// and how a refusing file system is reported.
#include <algorithm>
#include <fcntl.h>
#include <optional>
#include <string>
#include <sys/acl.h>
#include <acl/libacl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "libravlo/ravlo.h"
#include "libravlo/ravlo_entry.h"
#include "support/entry_attributes.h"
#include "support/entry_owner.h"
#include "support/harness.h"
#include "support/xattr_scratch.h"

using namespace ravlo_test;

namespace {

using names = std::vector<std::string>;

// The scratch directory, made the current directory for the test.
class OnXattrDisk : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir_ = xattr_scratch();
        if (dir_ == nullptr)
            GTEST_SKIP() << NO_XATTR_SCRATCH;
        saved_cwd_ = open(".", O_RDONLY | O_DIRECTORY);
        ASSERT_EQ(chdir(dir_->path().c_str()), 0);
    }
    void TearDown() override
    {
        if (saved_cwd_ >= 0) {
            EXPECT_EQ(fchdir(saved_cwd_), 0);
            close(saved_cwd_);
        }
    }

private:
    std::unique_ptr<TempDir> dir_;
    int saved_cwd_ = -1;
};

void set_acl(const std::string &path, acl_type_t type, const char *text)
{
    acl_t acl = acl_from_text(text);
    ASSERT_NE(acl, nullptr) << text;
    EXPECT_EQ(acl_set_file(path.c_str(), type, acl), 0) << path << " " << text;
    acl_free(acl);
}

// The ACL of a file in the short form with numeric ids; empty for none.
std::string disk_acl(const std::string &path, acl_type_t type)
{
    acl_t acl = acl_get_file(path.c_str(), type);
    if (acl == nullptr)
        return "";
    std::string out;
    if (acl_entries(acl) > 0) {
        char *text = acl_to_any_text(acl, nullptr, ',', TEXT_NUMERIC_IDS | TEXT_ABBREVIATE);
        out = text;
        acl_free(text);
    }
    acl_free(acl);
    return out;
}

std::optional<std::string> disk_xattr(const std::string &path, const char *name)
{
    char value[256];
    ssize_t n = lgetxattr(path.c_str(), name, value, sizeof value);
    if (n < 0)
        return std::nullopt;
    return std::string(value, static_cast<size_t>(n));
}

names entry_xattr_names(struct ravlo_entry *e)
{
    names out;
    for (const auto &[name, value] : entry_xattrs(e))
        out.push_back(name);
    std::sort(out.begin(), out.end());
    return out;
}

struct DiskReader {
    struct ravlo *a = ravlo_read_disk_new();
    ~DiskReader() { ravlo_read_finish(a); }
    int fill(struct ravlo_entry *e, const std::string &path, int fd = -1)
    {
        ravlo_entry_copy_pathname(e, path.c_str());
        return ravlo_read_disk_entry_from_file(a, e, fd, nullptr);
    }
};

struct DiskWriter {
    struct ravlo *a = ravlo_write_disk_new();
    explicit DiskWriter(int options) { ravlo_write_disk_set_options(a, options); }
    ~DiskWriter() { ravlo_write_finish(a); }
    std::string error() { return ravlo_error_string(a); }
    // Header, data, finish; the finish status.
    int put(struct ravlo_entry *e, const std::string &data = "")
    {
        ravlo_entry_set_size(e, static_cast<int64_t>(data.size()));
        EXPECT_GE(ravlo_write_header(a, e), RAVLO_WARN) << error();
        if (!data.empty()) {
            EXPECT_EQ(ravlo_write_data(a, data.data(), data.size()),
                      static_cast<ssize_t>(data.size()));
        }
        return ravlo_write_finish_entry(a);
    }
};

// An entry to restore: its path and its mode, type included.
struct Made : EntryOwner {
    Made(const std::string &path, mode_t mode)
    {
        ravlo_entry_copy_pathname(e, path.c_str());
        ravlo_entry_set_mode(e, mode);
    }
};

void add_xattr(struct ravlo_entry *e, const char *name, const std::string &value)
{
    ravlo_entry_xattr_add_entry(e, name, value.data(), value.size());
}

// ---- Disk reader ----------------------------------------------------------------

// A file with two user attributes and an ACL whose mask holds the owning
// group below its own entry; a directory with a default ACL.
void make_sources()
{
    write_file("f", "data");
    ASSERT_EQ(chmod("f", 0660), 0);
    ASSERT_EQ(setxattr("f", "user.a", "1", 1, 0), 0);
    ASSERT_EQ(setxattr("f", "user.b", "\0\n", 2, 0), 0);
    set_acl("f", ACL_TYPE_ACCESS, "u::rw-,u:65534:rwx,g::rw-,m::r--,o::---");
    ASSERT_EQ(mkdir("d", 0755), 0);
    set_acl("d", ACL_TYPE_DEFAULT, "u::rwx,u:65534:r-x,g::r-x,m::r-x,o::---");
}

constexpr const char *f_acl = "user::rw-,group::r--,other::---,user:65534:rwx,mask::r--";
constexpr const char *d_default_acl =
    "user::rwx,user:65534:r-x,group::r-x,mask::r-x,other::---";

TEST_F(OnXattrDisk, ReaderTakesAttributesAndAclsButNotTheAttributesHoldingTheAcls)
{
    make_sources();
    DiskReader r;
    EntryOwner f, d;
    ASSERT_EQ(r.fill(f.e, "f"), RAVLO_OK) << ravlo_error_string(r.a);
    EXPECT_EQ(entry_xattr_names(f.e), (names{"user.a", "user.b"}));
    EXPECT_EQ(entry_acl_text(f.e, RAVLO_ACL_TYPE_ACCESS), f_acl);
    // The group can do what its entry and the mask allow: r--, not rw-.
    EXPECT_EQ(ravlo_entry_mode(f.e) & 0777, 0640u);
    EXPECT_EQ(entry_acl_text(f.e, RAVLO_ACL_TYPE_DEFAULT), "");

    ASSERT_EQ(r.fill(d.e, "d"), RAVLO_OK) << ravlo_error_string(r.a);
    EXPECT_EQ(entry_acl_text(d.e, RAVLO_ACL_TYPE_ACCESS), "");
    EXPECT_EQ(entry_acl_text(d.e, RAVLO_ACL_TYPE_DEFAULT), d_default_acl);
    EXPECT_EQ(entry_xattr_names(d.e), names{});

    // Through the descriptor the same comes out.
    int fd = open("f", O_RDONLY);
    ASSERT_GE(fd, 0);
    EntryOwner by_fd;
    ASSERT_EQ(r.fill(by_fd.e, "/no/such/path", fd), RAVLO_OK) << ravlo_error_string(r.a);
    close(fd);
    EXPECT_EQ(entry_xattr_names(by_fd.e), (names{"user.a", "user.b"}));
    EXPECT_EQ(entry_acl_text(by_fd.e, RAVLO_ACL_TYPE_ACCESS), f_acl);

    // A link has no ACL of its own, whatever its target has.
    ASSERT_EQ(symlink("f", "l"), 0);
    ravlo_read_disk_set_symlink_physical(r.a);
    EntryOwner l;
    ASSERT_EQ(r.fill(l.e, "l"), RAVLO_OK);
    EXPECT_EQ(ravlo_entry_acl_count(l.e, RAVLO_ACL_TYPE_ACCESS), 0);
}

TEST_F(OnXattrDisk, ReaderOptionsAndPatternsChooseWhatIsTaken)
{
    make_sources();
    struct Case {
        int options;
        std::vector<std::pair<int, const char *>> patterns;
        names xattrs;
        bool acl;
    } cases[] = {
        {RAVLO_READ_DISK_NO_XATTR, {}, {}, true},
        {RAVLO_READ_DISK_NO_ACL, {}, {"user.a", "user.b"}, false},
        {0, {{RAVLO_XATTR_INCLUDE, "user.a"}}, {"user.a"}, true},
        {0, {{RAVLO_XATTR_EXCLUDE, "*.b"}}, {"user.a"}, true},
        {0, {{RAVLO_XATTR_INCLUDE, "trusted.*"}}, {}, true},
    };
    for (const Case &c : cases) {
        DiskReader r;
        ravlo_read_disk_set_options(r.a, c.options);
        for (const auto &[kind, pattern] : c.patterns)
            ASSERT_EQ(ravlo_read_disk_xattr_pattern(r.a, kind, pattern), RAVLO_OK);
        EntryOwner e;
        ASSERT_EQ(r.fill(e.e, "f"), RAVLO_OK);
        EXPECT_EQ(entry_xattr_names(e.e), c.xattrs) << c.options;
        EXPECT_EQ(entry_acl_text(e.e, RAVLO_ACL_TYPE_ACCESS), c.acl ? f_acl : "") << c.options;
    }
    DiskReader r;
    EXPECT_EQ(ravlo_read_disk_xattr_pattern(r.a, 7, "x"), RAVLO_FAILED);
    EXPECT_EQ(ravlo_read_disk_xattr_pattern(r.a, RAVLO_XATTR_INCLUDE, ""), RAVLO_FAILED);
}

// ---- Disk writer ---------------------------------------------------------------

// By default only user.* is restored: an archive must not hand out file
// capabilities (security.capability) or trusted.* data to whoever extracts
// it as root. Naming the namespaces lets them through; naming replaces the
// default.
TEST_F(OnXattrDisk, WriterRestoresUserAttributesUnlessOthersAreNamed)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "trusted.* needs root";
    struct Case {
        std::vector<std::pair<int, const char *>> patterns;
        bool user, trusted, security;
    } cases[] = {
        {{}, true, false, false},
        {{{RAVLO_XATTR_INCLUDE, "trusted.*"}, {RAVLO_XATTR_INCLUDE, "security.*"}}, false, true,
         true},
        {{{RAVLO_XATTR_INCLUDE, "*"}, {RAVLO_XATTR_EXCLUDE, "trusted.*"}}, true, false, true},
        {{{RAVLO_XATTR_EXCLUDE, "user.*"}}, false, false, false},
    };
    int n = 0;
    for (const Case &c : cases) {
        DiskWriter w(RAVLO_DISK_XATTR);
        for (const auto &[kind, pattern] : c.patterns)
            ASSERT_EQ(ravlo_write_disk_xattr_pattern(w.a, kind, pattern), RAVLO_OK);
        for (const char *type : {"file", "dir"}) {
            const std::string path = type + std::to_string(n++);
            Made e(path, (type[0] == 'd' ? RAVLO_IFDIR : RAVLO_IFREG) | 0644);
            add_xattr(e.e, "user.u", "U");
            add_xattr(e.e, "trusted.t", "T");
            add_xattr(e.e, "security.s", "S");
            EXPECT_EQ(w.put(e.e), RAVLO_OK) << w.error();
            EXPECT_EQ(disk_xattr(path, "user.u").has_value(), c.user) << path;
            EXPECT_EQ(disk_xattr(path, "trusted.t").has_value(), c.trusted) << path;
            EXPECT_EQ(disk_xattr(path, "security.s").has_value(), c.security) << path;
        }
    }
    // Without the option nothing is restored.
    DiskWriter w(0);
    Made e("plain", RAVLO_IFREG | 0644);
    add_xattr(e.e, "user.u", "U");
    EXPECT_EQ(w.put(e.e, "x"), RAVLO_OK);
    EXPECT_FALSE(disk_xattr("plain", "user.u").has_value());
}

// Values are restored byte for byte, on files with data too.
TEST_F(OnXattrDisk, WriterRestoresBinaryValues)
{
    DiskWriter w(RAVLO_DISK_XATTR);
    Made e("f", RAVLO_IFREG | 0644);
    const std::string value("\0\xff\n", 3);
    add_xattr(e.e, "user.bin", value);
    add_xattr(e.e, "user.empty", "");
    EXPECT_EQ(w.put(e.e, "contents"), RAVLO_OK) << w.error();
    EXPECT_EQ(disk_xattr("f", "user.bin"), value);
    EXPECT_EQ(disk_xattr("f", "user.empty"), "");
    EXPECT_EQ(read_file("f"), "contents");
}

// The directory's mode is set at close, after its ACL: chmod sets the mask
// from the group bits, which must then be the ACL's mask, or the named
// user would lose what the ACL grants.
TEST_F(OnXattrDisk, WriterRestoresAccessAndDefaultAcls)
{
    {
        DiskWriter w(RAVLO_DISK_ACL | RAVLO_DISK_PERM);
        Made d("d", RAVLO_IFDIR | 0750);
        ravlo_entry_acl_add_entry(d.e, RAVLO_ACL_TYPE_ACCESS, 7, RAVLO_ACL_USER, 65534, nullptr);
        ravlo_entry_acl_add_entry(d.e, RAVLO_ACL_TYPE_ACCESS, 7, RAVLO_ACL_MASK, -1, nullptr);
        for (auto [tag, perms] : {std::pair{RAVLO_ACL_USER_OBJ, 7}, {RAVLO_ACL_GROUP_OBJ, 5},
                                  {RAVLO_ACL_OTHER, 0}, {RAVLO_ACL_GROUP, 5}})
            ravlo_entry_acl_add_entry(d.e, RAVLO_ACL_TYPE_DEFAULT, perms, tag,
                                      tag == RAVLO_ACL_GROUP ? 65534 : -1, nullptr);
        EXPECT_EQ(w.put(d.e), RAVLO_OK) << w.error();
        Made f("d/f", RAVLO_IFREG | 0640);
        ravlo_entry_acl_add_entry(f.e, RAVLO_ACL_TYPE_ACCESS, 6, RAVLO_ACL_USER, 65534, nullptr);
        EXPECT_EQ(w.put(f.e, "x"), RAVLO_OK) << w.error();
        EXPECT_EQ(ravlo_write_close(w.a), RAVLO_OK) << w.error();
    }
    EXPECT_EQ(disk_acl("d", ACL_TYPE_ACCESS), "u::rwx,u:65534:rwx,g::r-x,m::rwx,o::---");
    // No mask in the archive: the one setfacl would compute.
    EXPECT_EQ(disk_acl("d", ACL_TYPE_DEFAULT), "u::rwx,g::r-x,g:65534:r-x,m::r-x,o::---");
    EXPECT_EQ(disk_acl("d/f", ACL_TYPE_ACCESS), "u::rw-,u:65534:rw-,g::r--,m::rw-,o::---");
}

// Without ACLs restored, the group gets no more than the mask let it have.
TEST_F(OnXattrDisk, ModeWithoutTheAclGrantsTheGroupNoMoreThanTheMask)
{
    DiskWriter w(RAVLO_DISK_PERM);
    Made f("f", RAVLO_IFREG | 0660);
    ravlo_entry_acl_add_entry(f.e, RAVLO_ACL_TYPE_ACCESS, 7, RAVLO_ACL_USER, 65534, nullptr);
    ravlo_entry_acl_add_entry(f.e, RAVLO_ACL_TYPE_ACCESS, 4, RAVLO_ACL_MASK, -1, nullptr);
    EXPECT_EQ(w.put(f.e, "x"), RAVLO_OK) << w.error();
    struct stat st;
    ASSERT_EQ(stat("f", &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    EXPECT_EQ(disk_acl("f", ACL_TYPE_ACCESS), "u::rw-,g::r--,o::---");
}

TEST_F(OnXattrDisk, AclThatCannotBeBuiltWarns)
{
    DiskWriter w(RAVLO_DISK_ACL);
    Made d("d", RAVLO_IFDIR | 0755);
    // A default ACL needs the owner, group and other entries.
    ravlo_entry_acl_add_entry(d.e, RAVLO_ACL_TYPE_DEFAULT, 7, RAVLO_ACL_USER, 65534, nullptr);
    EXPECT_EQ(w.put(d.e), RAVLO_WARN);
    EXPECT_EQ(w.error(), "Can't restore default ACL of d: Invalid ACL");
    Made f("f", RAVLO_IFREG | 0644);
    ravlo_entry_acl_add_entry(f.e, RAVLO_ACL_TYPE_ACCESS, 7, RAVLO_ACL_USER, -1, "no-such-user");
    EXPECT_EQ(w.put(f.e, "x"), RAVLO_WARN);
    EXPECT_EQ(w.error(), "Can't restore ACL of f: ACL names an unknown user");
    EXPECT_EQ(read_file("f"), "x");
    // More entries than a Linux ACL holds (libacl would build them in
    // quadratic time first).
    Made big("big", RAVLO_IFREG | 0644);
    for (int id = 1; id <= 9000; ++id)
        ravlo_entry_acl_add_entry(big.e, RAVLO_ACL_TYPE_ACCESS, 4, RAVLO_ACL_USER, id, nullptr);
    EXPECT_EQ(w.put(big.e, "x"), RAVLO_WARN);
    EXPECT_EQ(w.error(), "Can't restore ACL of big: ACL too large");
}

// An attribute the system refuses outright (here: a namespace Linux does
// not have, refused as a file system without attributes refuses them) is
// reported for the first file only; other failures for every file.
TEST_F(OnXattrDisk, RefusedAttributesWarnOncePerHandle)
{
    DiskWriter w(RAVLO_DISK_XATTR);
    ASSERT_EQ(ravlo_write_disk_xattr_pattern(w.a, RAVLO_XATTR_INCLUDE, "*"), RAVLO_OK);
    std::vector<int> statuses;
    for (const char *path : {"a", "b", "c"}) {
        Made e(path, RAVLO_IFREG | 0644);
        add_xattr(e.e, "bogus.x", "1");
        add_xattr(e.e, "user.kept", "2");
        statuses.push_back(w.put(e.e, "x"));
        if (statuses.size() == 1) {
            EXPECT_EQ(w.error(), "Can't restore extended attribute bogus.x of a: " +
                                     std::string(strerror(ENOTSUP)));
        }
        EXPECT_EQ(disk_xattr(path, "user.kept"), "2");
    }
    EXPECT_EQ(statuses, (std::vector<int>{RAVLO_WARN, RAVLO_OK, RAVLO_OK}));
    // User attributes are for files and directories only: refused per file.
    for (const char *path : {"p1", "p2"}) {
        Made e(path, RAVLO_IFIFO | 0644);
        add_xattr(e.e, "user.x", "1");
        EXPECT_EQ(w.put(e.e), RAVLO_WARN) << path;
    }
}

} // namespace
