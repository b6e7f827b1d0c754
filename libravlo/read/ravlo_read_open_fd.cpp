// The descriptor source: reads an archive from a descriptor that the caller
// opened and closes; seeks over data when the descriptor is a regular file.
#include <cerrno>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

#include "read/ravlo_read_private.h"
#include "read/ravlo_read_source.h"

namespace {

struct fd_source {
    int fd;
    size_t read_size;
    void *buffer;
    bool seekable;
};

ssize_t file_read(struct ravlo *a, void *client_data, const void **buffer)
{
    auto *source = static_cast<fd_source *>(client_data);
    *buffer = source->buffer;
    ssize_t n = ravlo_source_read(source->fd, source->buffer, source->read_size);
    if (n < 0)
        ravlo_set_error(a, errno, "Error reading fd %d", source->fd);
    return n;
}

int64_t file_skip(struct ravlo *a, void *client_data, int64_t request)
{
    auto *source = static_cast<fd_source *>(client_data);
    if (!source->seekable)
        return 0;
    ravlo_source_seek seek = ravlo_source_skip(source->fd, source->read_size, request);
    if (!seek.failed)
        return seek.skipped;
    source->seekable = false;
    if (errno == ESPIPE)
        return 0;
    ravlo_set_error(a, errno, "Error seeking");
    return -1;
}

int file_close(struct ravlo *, void *client_data)
{
    auto *source = static_cast<fd_source *>(client_data);
    free(source->buffer);
    free(source);
    return RAVLO_OK;
}

} // namespace

extern "C" int ravlo_read_open_fd(struct ravlo *a, int fd, size_t read_size)
{
    ravlo_clear_error(a);
    struct stat st;
    if (fstat(fd, &st) != 0)
        return ravlo_fail(a, RAVLO_FATAL, errno, "Can't stat fd %d", fd);

    read_size = ravlo_source_read_size(read_size);
    auto *source = static_cast<fd_source *>(calloc(1, sizeof(fd_source)));
    void *buffer = malloc(read_size);
    if (source == nullptr || buffer == nullptr) {
        free(source);
        free(buffer);
        return ravlo_fail(a, RAVLO_FATAL, ENOMEM, "No memory");
    }
    source->fd = fd;
    source->read_size = read_size;
    source->buffer = buffer;
    if (S_ISREG(st.st_mode)) {
        ravlo_read_extract_set_skip_file(a, st.st_dev, static_cast<int64_t>(st.st_ino));
        source->seekable = true;
    }
    return ravlo_read_open2(a, source, nullptr, file_read, file_skip, file_close);
}
