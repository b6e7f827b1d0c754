// The file-name source: opens the named file, or reads standard input when
// no name is given. A pipe is drained at close so the writer at the other
// end never sees a broken pipe.
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "read/ravlo_read_private.h"
#include "read/ravlo_read_source.h"

namespace {

// A regular file named by the caller is read in pieces of up to this size:
// its block size matters only to tapes and pipes, and every read costs a
// system call, as does every write of the data it carries. The pieces grow
// from one block while reading goes on and start small again after a seek,
// so a listing that seeks from header to header reads little.
constexpr size_t FILE_READ_SIZE = 1024 * 1024;

struct file_source {
    int fd;
    size_t read_size;  // the largest piece; the buffer's size
    size_t next_read;  // the size of the next piece
    size_t skip_block; // the caller's block size; skips move in whole blocks
    void *buffer;
    mode_t object_mode;
    bool seekable;
    char source_name[1]; // the name and its terminator; empty for stdin
};

ssize_t file_read(struct ravlo *a, void *client_data, const void **buffer)
{
    auto *source = static_cast<file_source *>(client_data);
    *buffer = source->buffer;
    ssize_t n = ravlo_source_read(source->fd, source->buffer, source->next_read);
    if (source->next_read < source->read_size)
        source->next_read = std::min(source->next_read * 2, source->read_size);
    if (n < 0) {
        if (source->source_name[0] != '\0')
            ravlo_set_error(a, errno, "Error reading '%s'", source->source_name);
        else
            ravlo_set_error(a, errno, "Error reading stdin");
    }
    return n;
}

int64_t file_skip(struct ravlo *a, void *client_data, int64_t request)
{
    auto *source = static_cast<file_source *>(client_data);
    if (!source->seekable)
        return 0;
    ravlo_source_seek seek = ravlo_source_skip(source->fd, source->skip_block, request);
    if (!seek.failed) {
        if (seek.skipped > 0)
            source->next_read = source->skip_block;
        return seek.skipped;
    }
    source->seekable = false;
    if (errno == ESPIPE)
        return 0;
    if (source->source_name[0] != '\0')
        ravlo_set_error(a, errno, "Error seeking in '%s'", source->source_name);
    else
        ravlo_set_error(a, errno, "Error seeking in stdin");
    return -1;
}

bool needs_draining(mode_t mode) { return !S_ISREG(mode) && !S_ISCHR(mode) && !S_ISBLK(mode); }

int file_close(struct ravlo *, void *client_data)
{
    auto *source = static_cast<file_source *>(client_data);
    if (source->fd >= 0) {
        if (needs_draining(source->object_mode)) {
            while (ravlo_source_read(source->fd, source->buffer, source->read_size) > 0) {
            }
        }
        if (source->source_name[0] != '\0')
            close(source->fd);
    }
    free(source->buffer);
    free(source);
    return RAVLO_OK;
}

} // namespace

extern "C" {

int ravlo_read_open_filename(struct ravlo *a, const char *source_name, size_t read_size)
{
    ravlo_clear_error(a);
    if (source_name == nullptr)
        source_name = "";
    int fd = 0;
    if (source_name[0] != '\0') {
        fd = open(source_name, O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return ravlo_fail(a, RAVLO_FATAL, errno, "Failed to open '%s'", source_name);
    }
    // A descriptor this source opened is closed on every way out.
    auto give_up = [&](int status) {
        int saved = errno;
        if (source_name[0] != '\0')
            close(fd);
        errno = saved;
        return status;
    };
    struct stat st;
    if (fstat(fd, &st) != 0)
        return give_up(ravlo_fail(a, RAVLO_FATAL, errno, "Can't stat '%s'", source_name));

    read_size = ravlo_source_read_size(read_size);
    const size_t skip_block = read_size;
    // Standard input may be shared with what comes after the archive, so
    // it is never read further ahead than the block size.
    if (S_ISREG(st.st_mode) && source_name[0] != '\0' && read_size < FILE_READ_SIZE)
        read_size = FILE_READ_SIZE / read_size * read_size;
    size_t name_length = strlen(source_name);
    auto *source = static_cast<file_source *>(calloc(1, sizeof(file_source) + name_length));
    void *buffer = malloc(read_size);
    if (source == nullptr || buffer == nullptr) {
        free(source);
        free(buffer);
        return give_up(ravlo_fail(a, RAVLO_FATAL, ENOMEM, "No memory"));
    }
    memcpy(source->source_name, source_name, name_length + 1);
    source->read_size = read_size;
    source->skip_block = skip_block;
    source->next_read = skip_block;
    source->buffer = buffer;
    source->fd = fd;
    source->object_mode = st.st_mode;
    if (S_ISREG(st.st_mode)) {
        ravlo_read_extract_set_skip_file(a, st.st_dev, static_cast<int64_t>(st.st_ino));
        source->seekable = true;
    }
    return ravlo_read_open2(a, source, nullptr, file_read, file_skip, file_close);
}

int ravlo_read_open_file(struct ravlo *a, const char *source_name, size_t read_size)
{
    return ravlo_read_open_filename(a, source_name, read_size);
}

} // extern "C"
