// Helpers shared by the descriptor and file-name read sources: whole-block
// reads and the seek that skips whole blocks of a regular file.
#ifndef RAVLO_READ_SOURCE_H_INCLUDED
#define RAVLO_READ_SOURCE_H_INCLUDED

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <sys/stat.h>
#include <unistd.h>

#include "libravlo/ravlo.h"

// A read size of 0 would never deliver a byte (and makes block rounding
// divide by zero); such a caller gets the usual tape block size instead.
constexpr size_t RAVLO_SOURCE_DEFAULT_READ_SIZE = RAVLO_DEFAULT_BYTES_PER_BLOCK;

inline size_t ravlo_source_read_size(size_t requested)
{
    return requested == 0 ? RAVLO_SOURCE_DEFAULT_READ_SIZE : requested;
}

// read() repeated across signals; the count, 0 at the end, or -1.
inline ssize_t ravlo_source_read(int fd, void *buffer, size_t size)
{
    ssize_t n;
    do {
        n = read(fd, buffer, size);
    } while (n < 0 && errno == EINTR);
    return n;
}

// Outcome of a seek over whole blocks.
struct ravlo_source_seek {
    int64_t skipped; // bytes passed over; 0 when nothing could be skipped
    bool failed;     // the seek failed; errno tells why
};

// Seeks forward over the largest whole number of blocks within `request`
// and within what the file still holds: lseek() happily moves past the end
// of a regular file, and a skip that "succeeds" there would hide a
// truncated archive. Whatever is not skipped here the reader core reads,
// so the end of the file is found by reading.
inline ravlo_source_seek ravlo_source_skip(int fd, size_t read_size, int64_t request)
{
    ravlo_source_seek result{0, false};
    int64_t block = static_cast<int64_t>(read_size);
    if (request < block)
        return result;
    off_t old_position = lseek(fd, 0, SEEK_CUR);
    if (old_position < 0) {
        result.failed = true;
        return result;
    }
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        int64_t left = st.st_size > old_position ? st.st_size - old_position : 0;
        if (request > left)
            request = left;
    }
    request -= request % block;
    if (request == 0)
        return result;
    off_t new_position = lseek(fd, static_cast<off_t>(request), SEEK_CUR);
    if (new_position < 0) {
        result.failed = true;
        return result;
    }
    result.skipped = new_position - old_position;
    return result;
}

// Seeks to `offset` from `start` (the descriptor's position when the source
// was opened: the archive may begin anywhere in standard input) or from the
// end. The new position counted from `start`, or -1 with errno set.
inline int64_t ravlo_source_seek_to(int fd, int64_t start, int64_t offset, int whence)
{
    off_t target = whence == SEEK_SET ? static_cast<off_t>(start + offset) : static_cast<off_t>(offset);
    off_t position = lseek(fd, target, whence == SEEK_SET ? SEEK_SET : SEEK_END);
    if (position < 0)
        return -1;
    if (position < start) {
        errno = EINVAL;
        return -1;
    }
    return static_cast<int64_t>(position) - start;
}

#endif
