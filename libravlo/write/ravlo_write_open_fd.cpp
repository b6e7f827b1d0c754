// The descriptor sink: writes the archive to a descriptor the caller opened
// (and closes, so closing the handle leaves it open).
#include <cerrno>
#include <fcntl.h>
#include <new>
#include <sys/stat.h>
#include <unistd.h>

#include "write/ravlo_write_private.h"
#include "write/ravlo_write_sink.h"

namespace {

struct fd_sink {
    int fd;
};

int file_open(struct ravlo *_a, void *client_data)
{
    ravlo_write *a = ravlo_write_cast(_a);
    fd_sink *sink = static_cast<fd_sink *>(client_data);
    struct stat st;
    if (fstat(sink->fd, &st) != 0)
        return ravlo_fail(_a, RAVLO_FATAL, errno, "Couldn't stat fd %d", sink->fd);
    if (S_ISREG(st.st_mode))
        ravlo_write_set_skip_file(_a, st.st_dev, static_cast<int64_t>(st.st_ino));
    a->sink_takes_many_blocks = __ravlo_sink_takes_many_blocks(sink->fd, st.st_mode);
    if (a->bytes_in_last_block < 0) {
        // Devices, pipes and standard output get a whole last block (tape
        // drives and the readers at the other end expect whole records); a
        // regular file ends right after the archive.
        bool whole = S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode) || S_ISFIFO(st.st_mode) ||
                     sink->fd == 1;
        ravlo_write_set_bytes_in_last_block(_a, whole ? 0 : 1);
    }
    return RAVLO_OK;
}

ssize_t file_write(struct ravlo *_a, void *client_data, const void *buffer, size_t length)
{
    return __ravlo_sink_write(_a, static_cast<fd_sink *>(client_data)->fd, buffer, length);
}

int file_close(struct ravlo *, void *client_data)
{
    delete static_cast<fd_sink *>(client_data);
    return RAVLO_OK;
}

} // namespace

ssize_t __ravlo_sink_write(struct ravlo *a, int fd, const void *buffer, size_t length)
{
    ssize_t n;
    // A signal (the progress report of the front ends) must not end the
    // archive with a write error.
    do {
        n = write(fd, buffer, length);
    } while (n < 0 && errno == EINTR);
    if (n > 0)
        return n;
    return ravlo_fail(a, RAVLO_FATAL, n < 0 ? errno : EIO, "Write error");
}

extern "C" int ravlo_write_open_fd(struct ravlo *a, int fd)
{
    fd_sink *sink = new (std::nothrow) fd_sink{fd};
    if (sink == nullptr)
        return ravlo_fail(a, RAVLO_FATAL, ENOMEM, "No memory");
    // Its callbacks may run on the compression thread.
    ravlo_write_cast(a)->sink_any_thread = true;
    return ravlo_write_open(a, sink, file_open, file_write, file_close);
}

namespace {

// What a pipe sink asks the kernel to hold (the most an unprivileged
// process may set by default), and the least with which it gathers.
constexpr int WIDE_PIPE_BYTES = 1024 * 1024;
constexpr int GATHERING_PIPE_BYTES = 2 * static_cast<int>(RAVLO_SINK_GATHER_BYTES);

} // namespace

int __ravlo_sink_takes_many_blocks(int fd, mode_t mode)
{
    if (S_ISCHR(mode) || S_ISBLK(mode))
        return 0;
    if (!S_ISFIFO(mode))
        return 1;
    int size = fcntl(fd, F_GETPIPE_SZ);
    if (size >= 0 && size < WIDE_PIPE_BYTES) {
        int widened = fcntl(fd, F_SETPIPE_SZ, WIDE_PIPE_BYTES);
        if (widened > 0)
            size = widened;
    }
    return size >= GATHERING_PIPE_BYTES ? 1 : 0;
}
