// The read() of a test's LD_PRELOAD interposer, which looks at the file
// behind every read: the interposer's own source defines
//     static int before_read(const char *path);
// first (it may change the file, or return an errno for the read to fail
// with; 0 lets it go on), and this follows it. The headers it needs are
// its own, so it may follow anything.
#ifndef RAVLO_TEST_READ_INTERPOSER_H
#define RAVLO_TEST_READ_INTERPOSER_H

namespace ravlo_test {

inline constexpr const char read_interposer_source[] = R"C(
#include <dlfcn.h>
#include <errno.h>
#include <stdio.h>
#include <unistd.h>

ssize_t read(int fd, void *buf, size_t n)
{
    static ssize_t (*next)(int, void *, size_t);
    if (!next)
        next = (ssize_t (*)(int, void *, size_t))dlsym(RTLD_NEXT, "read");
    char link[64], target[4096];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t len = readlink(link, target, sizeof target - 1);
    if (len > 0) {
        target[len] = 0;
        int error = before_read(target);
        if (error != 0) {
            errno = error;
            return -1;
        }
    }
    return next(fd, buf, n);
}
)C";

} // namespace ravlo_test

#endif
