// The descriptor source: reads an archive from a descriptor that the caller
// opened and closes; seeks over data when the descriptor is a regular file.
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <new>
#include <sys/stat.h>
#include <unistd.h>

#include "core/ravlo_owners.h"
#include "read/ravlo_read_private.h"
#include "read/ravlo_read_source.h"

namespace {

// Feeds the reader from a descriptor through callbacks that share one heap record, passed to each
// of them as client data. Opening fills the record and hands it over; reads then refill its single
// buffer, so a block lasts only until the next read. For a regular file the cursor follows the
// offset through reads, skips and seeks, while other descriptors are simply read in order.
struct fd_source {
    int fd = -1;
    size_t read_size = 0;
    malloc_ptr<char[]> buffer;
    bool seekable = false;
    ravlo_source_cursor cursor; // where a regular file stands
};

ssize_t file_read(struct ravlo *a, void *client_data, const void **buffer)
{
    auto *source = static_cast<fd_source *>(client_data);
    *buffer = source->buffer.get();
    const size_t length =
        source->seekable ? source->cursor.read_length(source->read_size) : source->read_size;
    ssize_t n = ravlo_source_read(source->fd, source->buffer.get(), length);
    if (n < 0)
        ravlo_set_error(a, errno, "Error reading fd %d", source->fd);
    source->cursor.advance(n);
    // Zero bytes normally means the end, but a regular file is checked against its cursor first,
    // so a truncated one ends in a fatal error instead of a short archive.
    if (n == 0 && source->seekable && ravlo_source_shrank(source->fd, source->cursor))
        return ravlo_fail(a, RAVLO_FATAL, RAVLO_ERRNO_MISC,
                          "Error reading fd %d: it shrank while it was read", source->fd);
    return n;
}

int64_t file_skip(struct ravlo *a, void *client_data, int64_t request)
{
    auto *source = static_cast<fd_source *>(client_data);
    if (!source->seekable)
        return 0;
    ravlo_source_seek seek = ravlo_source_skip(source->fd, source->cursor, request);
    if (!seek.failed)
        return seek.skipped;
    // One failed seek turns skipping off for good: later calls return 0 at once. ESPIPE counts as
    // nothing skipped, not as an error.
    source->seekable = false;
    if (errno == ESPIPE)
        return 0;
    ravlo_set_error(a, errno, "Error seeking");
    return -1;
}

int64_t file_seek(struct ravlo *a, void *client_data, int64_t offset, int whence)
{
    auto *source = static_cast<fd_source *>(client_data);
    // Positions given to the reader count from where the descriptor stood at opening, while the
    // cursor holds file offsets: with a start of 512, position 100 is stored as 612.
    int64_t position = ravlo_source_seek_to(source->fd, source->cursor.start, offset, whence);
    if (position < 0)
        ravlo_set_error(a, errno, "Error seeking");
    else
        source->cursor.offset = source->cursor.start + position;
    return position;
}

int file_close(struct ravlo *, void *client_data)
{
    // Frees the record and its buffer; the descriptor stays open for the caller.
    delete static_cast<fd_source *>(client_data);
    return RAVLO_OK;
}

} // namespace

extern "C" int ravlo_read_open_fd(struct ravlo *a, int fd, size_t read_size)
{
    ravlo_clear_error(a);
    struct stat st;
    if (fstat(fd, &st) != 0)
        return ravlo_fail(a, RAVLO_FATAL, errno, "Can't stat fd %d", fd);

    // Adjusted before the allocation, because file_read relies on the buffer holding read_size
    // bytes.
    read_size = ravlo_source_read_size(read_size);
    std::unique_ptr<fd_source> source(new (std::nothrow) fd_source);
    if (source != nullptr)
        source->buffer = malloc_array<char>(read_size);
    if (source == nullptr || source->buffer == nullptr)
        return ravlo_fail(a, RAVLO_FATAL, ENOMEM, "No memory");
    source->fd = fd;
    source->read_size = read_size;
    ravlo_seek_callback *seeker = nullptr;
    if (S_ISREG(st.st_mode)) {
        ravlo_read_extract_set_skip_file(a, st.st_dev, static_cast<int64_t>(st.st_ino));
        off_t start = lseek(fd, 0, SEEK_CUR);
        source->seekable = start >= 0;
        // The archive begins at the descriptor's current offset, which need not be 0.
        source->cursor = ravlo_source_cursor{start, start, st.st_size, read_size};
        if (start >= 0)
            seeker = file_seek;
    }
    ravlo_read_set_seek_callback(a, seeker);
    // Its callbacks may run on the decoding thread.
    ravlo_read_cast(a)->source_any_thread = true;
    // The closer owns the source from here on, whatever the open returns.
    return ravlo_read_open2(a, source.release(), nullptr, file_read, file_skip, file_close);
}
