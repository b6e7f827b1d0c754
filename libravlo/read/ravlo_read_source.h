// Helpers shared by the descriptor and file-name read sources: reads, the
// position they keep in a regular file, and the seek that skips to the byte.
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

// Where a source on a regular file stands. The source keeps it itself, so
// that a skip costs one lseek() and no question to the kernel about where
// the file is or how long it is: its size is taken once, at open.
struct ravlo_source_cursor {
    int64_t offset = 0; // of the next read, in the file
    int64_t start = 0;  // where the archive begins in the file
    int64_t size = 0;   // the file's size at open
    size_t block = RAVLO_SOURCE_DEFAULT_READ_SIZE; // the caller's block size

    // The length of the next read of up to `wanted` bytes (a multiple of
    // the block): after a seek to the byte, reads end on the archive's block
    // boundaries again, so that a descriptor shared with what follows the
    // archive is left where a block-by-block reader would leave it.
    size_t read_length(size_t wanted) const
    {
        return wanted - static_cast<size_t>((offset - start) % static_cast<int64_t>(block));
    }
    void advance(ssize_t n)
    {
        if (n > 0)
            offset += n;
    }
};

// Outcome of a skip.
struct ravlo_source_seek {
    int64_t skipped; // bytes passed over; 0 when nothing could be skipped
    bool failed;     // the seek failed; errno tells why
};

// Seeks forward over `request` bytes, to the byte, but not past what the
// file held at open: lseek() happily moves past the end of a regular file,
// and a skip that "succeeds" there would hide a truncated archive. Whatever
// is not skipped here the reader core reads, so the end of the file is found
// by reading.
inline ravlo_source_seek ravlo_source_skip(int fd, ravlo_source_cursor &cursor, int64_t request)
{
    ravlo_source_seek result{0, false};
    const int64_t left = cursor.size > cursor.offset ? cursor.size - cursor.offset : 0;
    if (request > left)
        request = left;
    if (request <= 0)
        return result;
    if (lseek(fd, static_cast<off_t>(cursor.offset + request), SEEK_SET) < 0) {
        result.failed = true;
        return result;
    }
    cursor.offset += request;
    result.skipped = request;
    return result;
}

// At the end of the file: true when the file now ends before the place the
// source reached, that is, it shrank after the open below bytes a skip
// passed over (which then were never there to be read). One fstat() per
// archive, at its end.
inline bool ravlo_source_shrank(int fd, const ravlo_source_cursor &cursor)
{
    struct stat st;
    return fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size < cursor.offset;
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
