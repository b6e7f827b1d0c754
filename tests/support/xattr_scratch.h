// A scratch directory on a file system that keeps user extended attributes
// and POSIX ACLs, for the tests of both: the usual temporary directory may
// be on one that does not (an older tmpfs, some overlays).
#ifndef RAVLO_TEST_XATTR_SCRATCH_H
#define RAVLO_TEST_XATTR_SCRATCH_H

#include <memory>
#include <string>

#include "support/harness.h"

namespace ravlo_test {

// The first of $TMPDIR (or /tmp), /var/tmp, /dev/shm and the current
// directory where a file takes a user attribute and an ACL entry for
// another user; none when no place does (the caller skips, saying why).
std::unique_ptr<TempDir> xattr_scratch();

// The reason to give when xattr_scratch() finds no place.
constexpr const char *NO_XATTR_SCRATCH =
    "no scratch file system here keeps user extended attributes and ACLs";

} // namespace ravlo_test

#endif
