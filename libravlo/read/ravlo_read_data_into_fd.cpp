// Copies the rest of the current entry's data to a descriptor. Gaps between
// blocks (sparse files) become seeks where the descriptor allows them and
// written zeros where it does not (a pipe, or a descriptor that appends), and
// the output always ends at the entry's size, even when the entry ends in a
// hole.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "libravlo/ravlo_entry.h"
#include "read/ravlo_read_private.h"

namespace {

constexpr size_t max_write = 1024 * 1024;
constexpr size_t zero_size = 64 * 1024;
const char zeros[zero_size] = {};

int write_all(struct ravlo *a, int fd, const char *p, size_t size)
{
    while (size > 0) {
        ssize_t n = write(fd, p, std::min(size, max_write));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return ravlo_fail(a, RAVLO_FATAL, errno, "Write error");
        }
        p += n;
        size -= static_cast<size_t>(n);
    }
    return RAVLO_OK;
}

int write_zeros(struct ravlo *a, int fd, int64_t count)
{
    while (count > 0) {
        const size_t n = static_cast<size_t>(std::min<int64_t>(count, zero_size));
        int r = write_all(a, fd, zeros, n);
        if (r != RAVLO_OK)
            return r;
        count -= static_cast<int64_t>(n);
    }
    return RAVLO_OK;
}

// Moves the output forward by `gap` bytes: a seek on a seekable descriptor
// (leaving a hole), zeros on anything else.
int skip_forward(struct ravlo *a, int fd, int64_t gap, bool *seekable)
{
    if (*seekable) {
        const off_t before = lseek(fd, 0, SEEK_CUR);
        if (before >= 0) {
            const off_t after = lseek(fd, gap, SEEK_CUR);
            if (after < 0 || after != before + gap)
                return ravlo_fail(a, RAVLO_FATAL, errno, "Seek error");
            return RAVLO_OK;
        }
        if (errno != ESPIPE)
            return ravlo_fail(a, RAVLO_FATAL, errno, "Seek error");
        *seekable = false;
    }
    return write_zeros(a, fd, gap);
}

// A descriptor opened for appending writes at its end whatever its offset, so
// a seek over a hole would pull the data after it forward: such a descriptor
// gets written zeros like a pipe.
bool seeks_leave_holes(int fd)
{
    const int flags = fcntl(fd, F_GETFL);
    return flags == -1 || (flags & O_APPEND) == 0;
}

} // namespace

extern "C" int ravlo_read_data_into_fd(struct ravlo *_a, int fd)
{
    __ravlo_check_magic(_a, RAVLO_READ_MAGIC, RAVLO_STATE_DATA, "ravlo_read_data_into_fd");
    ravlo_read *a = ravlo_read_cast(_a);
    int64_t position = 0;
    bool seekable = seeks_leave_holes(fd);
    for (;;) {
        const void *buff;
        size_t size;
        int64_t offset;
        int r = ravlo_read_data_block(_a, &buff, &size, &offset);
        if (r == RAVLO_EOF)
            break;
        if (r != RAVLO_OK)
            return r;
        if (offset > position) {
            r = skip_forward(_a, fd, offset - position, &seekable);
            if (r != RAVLO_OK)
                return r;
            position = offset;
        }
        r = write_all(_a, fd, static_cast<const char *>(buff), size);
        if (r != RAVLO_OK)
            return r;
        position += static_cast<int64_t>(size);
    }
    // A trailing hole still belongs to the entry's data.
    if (a->entry != nullptr && ravlo_entry_size_is_set(a->entry)) {
        const int64_t size = ravlo_entry_size(a->entry);
        if (size > position) {
            if (seekable && size - position > 1) {
                int r = skip_forward(_a, fd, size - position - 1, &seekable);
                if (r != RAVLO_OK)
                    return r;
                position = size - 1;
            }
            int r = write_zeros(_a, fd, size - position);
            if (r != RAVLO_OK)
                return r;
        }
    }
    return RAVLO_OK;
}
