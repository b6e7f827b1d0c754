// Finding a scratch directory where user attributes and ACLs work.
#include "support/xattr_scratch.h"

#include <cstdlib>
#include <exception>
#include <fcntl.h>
#include <sys/acl.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <vector>

namespace ravlo_test {

namespace {

// Takes the candidate base directories in order, makes a temporary directory in each writable one
// and keeps the first that passes the probe. The probe finds out by doing: it sets a user
// attribute and an ACL on a real file, then removes that file so the directory is handed over
// empty. The caller owns the result; a rejected directory object is destroyed before the next base
// is tried.
bool keeps_xattrs_and_acls(const std::string &dir)
{
    const std::string probe = dir + "/probe";
    int fd = open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    if (fd < 0)
        return false;
    close(fd);
    bool ok = setxattr(probe.c_str(), "user.probe", "1", 1, 0) == 0;
    if (ok) {
        // The named user entry u:1 makes the mask entry m:: mandatory; without it the ACL is
        // invalid and setting it would fail everywhere.
        acl_t acl = acl_from_text("u::rw-,u:1:r--,g::r--,m::r--,o::---");
        ok = acl != nullptr && acl_set_file(probe.c_str(), ACL_TYPE_ACCESS, acl) == 0;
        if (acl != nullptr)
            acl_free(acl);
    }
    unlink(probe.c_str());
    return ok;
}

} // namespace

std::unique_ptr<TempDir> xattr_scratch()
{
    const char *tmpdir = getenv("TMPDIR");
    std::vector<std::string> bases = {tmpdir != nullptr && *tmpdir != '\0' ? tmpdir : "/tmp",
                                      "/var/tmp", "/dev/shm"};
    if (char *cwd = getcwd(nullptr, 0)) {
        bases.emplace_back(cwd);
        free(cwd);
    }
    for (const std::string &base : bases) {
        if (access(base.c_str(), W_OK) != 0)
            continue;
        std::unique_ptr<TempDir> dir;
        // A base that passes access() may still refuse a new directory, which only rules out that
        // base.
        try {
            dir = std::make_unique<TempDir>(base);
        } catch (const std::exception &) {
            continue;
        }
        if (keeps_xattrs_and_acls(dir->path()))
            return dir;
    }
    return nullptr;
}

} // namespace ravlo_test
