// The file-name source: opens the named file, or reads standard input when
// no name is given. A pipe is drained at close so the writer at the other
// end never sees a broken pipe.
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/ravlo_owners.h"
#include "read/ravlo_read_private.h"
#include "read/ravlo_read_source.h"
#include "read/ravlo_read_source_ahead.h"

namespace {

// A regular file named by the caller is read in pieces of up to this size:
// its block size matters only to tapes and pipes, and every read costs a
// system call, as does every write of the data it carries. The pieces grow
// from one block while reading goes on and start small again after a seek,
// so a listing that seeks from header to header reads little.
constexpr size_t FILE_READ_SIZE = 1024 * 1024;

// Read ahead of a decoder, a file is read in pieces of about this size: few
// enough system calls, and the pieces in flight (a few) stay small.
constexpr size_t READ_AHEAD_PIECE = 256 * 1024;

struct file_source {
    unique_fd fd;           // none for standard input, which is not ours to close
    size_t read_size = 0;   // the largest piece; the buffer's size
    size_t next_read = 0;   // the size of the next piece
    size_t skip_block = 0;  // the caller's block size
    malloc_ptr<char[]> buffer;
    mode_t object_mode = 0;
    bool seekable = false;
    ravlo_source_cursor cursor; // where a regular file stands
    std::string source_name;    // empty for stdin
    // While a decoder reads the file in order: the pieces read ahead of it.
    // (After the descriptor, so it stops before the descriptor closes.)
    std::unique_ptr<file_read_ahead> ahead;

    int descriptor() const { return fd ? fd.get() : 0; }
};

ssize_t fail_reading(struct ravlo *a, const file_source *source, int error_number)
{
    if (!source->source_name.empty())
        ravlo_set_error(a, error_number, "Error reading '%s'", source->source_name.c_str());
    else
        ravlo_set_error(a, error_number, "Error reading stdin");
    return -1;
}

ssize_t fail_shrank(struct ravlo *a, const file_source *source)
{
    if (!source->source_name.empty())
        return ravlo_fail(a, RAVLO_FATAL, RAVLO_ERRNO_MISC,
                          "Error reading '%s': it shrank while it was read",
                          source->source_name.c_str());
    return ravlo_fail(a, RAVLO_FATAL, RAVLO_ERRNO_MISC,
                      "Error reading stdin: it shrank while it was read");
}

ssize_t read_ahead_piece(struct ravlo *a, file_source *source, const void **buffer)
{
    const file_read_ahead::piece p = source->ahead->next();
    switch (p.what) {
    case file_read_ahead::outcome::data:
        *buffer = p.bytes;
        return static_cast<ssize_t>(p.length);
    case file_read_ahead::outcome::end: return 0;
    case file_read_ahead::outcome::read_error: return fail_reading(a, source, p.error_number);
    case file_read_ahead::outcome::shrank: break;
    }
    return fail_shrank(a, source);
}

// Back to reading on the caller's thread, from where the reader stands.
void stop_reading_ahead(file_source *source)
{
    if (source->ahead == nullptr)
        return;
    source->cursor = source->ahead->taken();
    source->ahead.reset();
    source->next_read = source->skip_block;
}

// Called once decoding has its own thread: the decoders read this file in
// order to its end from now on.
void start_reading_ahead(void *client_data)
{
    auto *source = static_cast<file_source *>(client_data);
    if (!source->seekable || source->ahead != nullptr)
        return;
    const size_t block = source->skip_block;
    const size_t piece = block >= READ_AHEAD_PIECE ? block : READ_AHEAD_PIECE / block * block;
    source->ahead.reset(new (std::nothrow) file_read_ahead);
    if (source->ahead != nullptr && !source->ahead->start(source->descriptor(), source->cursor, piece))
        source->ahead.reset();
}

ssize_t file_read(struct ravlo *a, void *client_data, const void **buffer)
{
    auto *source = static_cast<file_source *>(client_data);
    if (source->ahead != nullptr)
        return read_ahead_piece(a, source, buffer);
    *buffer = source->buffer.get();
    const size_t length =
        source->seekable ? source->cursor.read_length(source->next_read) : source->next_read;
    ssize_t n = ravlo_source_read(source->descriptor(), source->buffer.get(), length);
    if (source->next_read < source->read_size)
        source->next_read = std::min(source->next_read * 2, source->read_size);
    if (n < 0)
        return fail_reading(a, source, errno);
    source->cursor.advance(n);
    if (n == 0 && source->seekable && ravlo_source_shrank(source->descriptor(), source->cursor))
        return fail_shrank(a, source);
    return n;
}

int64_t file_skip(struct ravlo *a, void *client_data, int64_t request)
{
    auto *source = static_cast<file_source *>(client_data);
    // Read ahead, the bytes are on their way already: the reader reads them.
    if (!source->seekable || source->ahead != nullptr)
        return 0;
    ravlo_source_seek seek = ravlo_source_skip(source->descriptor(), source->cursor, request);
    if (!seek.failed) {
        if (seek.skipped > 0)
            source->next_read = source->skip_block;
        return seek.skipped;
    }
    source->seekable = false;
    if (errno == ESPIPE)
        return 0;
    if (!source->source_name.empty())
        ravlo_set_error(a, errno, "Error seeking in '%s'", source->source_name.c_str());
    else
        ravlo_set_error(a, errno, "Error seeking in stdin");
    return -1;
}

int64_t file_seek(struct ravlo *a, void *client_data, int64_t offset, int whence)
{
    auto *source = static_cast<file_source *>(client_data);
    stop_reading_ahead(source);
    int64_t position =
        ravlo_source_seek_to(source->descriptor(), source->cursor.start, offset, whence);
    if (position < 0) {
        if (!source->source_name.empty())
            ravlo_set_error(a, errno, "Error seeking in '%s'", source->source_name.c_str());
        else
            ravlo_set_error(a, errno, "Error seeking in stdin");
        return -1;
    }
    source->cursor.offset = source->cursor.start + position;
    source->next_read = source->skip_block;
    return position;
}

bool needs_draining(mode_t mode) { return !S_ISREG(mode) && !S_ISCHR(mode) && !S_ISBLK(mode); }

int file_close(struct ravlo *, void *client_data)
{
    auto *source = static_cast<file_source *>(client_data);
    if (needs_draining(source->object_mode)) {
        while (ravlo_source_read(source->descriptor(), source->buffer.get(), source->read_size) > 0) {
        }
    }
    delete source;
    return RAVLO_OK;
}

} // namespace

extern "C" {

int ravlo_read_open_filename(struct ravlo *a, const char *source_name, size_t read_size)
{
    __ravlo_check_magic(a, RAVLO_READ_MAGIC, RAVLO_STATE_NEW, "ravlo_read_open_filename");
    ravlo_clear_error(a);
    if (source_name == nullptr)
        source_name = "";
    ravlo_read_cast(a)->source_name = source_name[0] != '\0' ? source_name : "stdin";
    std::unique_ptr<file_source> source(new (std::nothrow) file_source);
    if (source == nullptr)
        return ravlo_fail(a, RAVLO_FATAL, ENOMEM, "No memory");
    source->source_name = source_name;
    if (source_name[0] != '\0') {
        source->fd.reset(open(source_name, O_RDONLY | O_CLOEXEC));
        if (!source->fd)
            return ravlo_fail(a, RAVLO_FATAL, errno, "Failed to open '%s'", source_name);
    }
    struct stat st;
    if (fstat(source->descriptor(), &st) != 0)
        return ravlo_fail(a, RAVLO_FATAL, errno, "Can't stat '%s'", source_name);

    read_size = ravlo_source_read_size(read_size);
    const size_t skip_block = read_size;
    // Standard input may be shared with what comes after the archive, so
    // it is never read further ahead than the block size.
    if (S_ISREG(st.st_mode) && source_name[0] != '\0' && read_size < FILE_READ_SIZE)
        read_size = FILE_READ_SIZE / read_size * read_size;
    source->buffer = malloc_array<char>(read_size);
    if (source->buffer == nullptr)
        return ravlo_fail(a, RAVLO_FATAL, ENOMEM, "No memory");
    source->read_size = read_size;
    source->skip_block = skip_block;
    source->next_read = skip_block;
    source->object_mode = st.st_mode;
    ravlo_seek_callback *seeker = nullptr;
    if (S_ISREG(st.st_mode)) {
        ravlo_read_extract_set_skip_file(a, st.st_dev, static_cast<int64_t>(st.st_ino));
        off_t start = lseek(source->descriptor(), 0, SEEK_CUR);
        source->seekable = start >= 0;
        source->cursor = ravlo_source_cursor{start, start, st.st_size, skip_block};
        if (start >= 0)
            seeker = file_seek;
    }
    ravlo_read_set_seek_callback(a, seeker);
    // Its callbacks may run on the decoding thread, and a file it names may
    // be read ahead of the decoders.
    ravlo_read_cast(a)->source_any_thread = true;
    if (S_ISREG(st.st_mode) && source_name[0] != '\0')
        ravlo_read_cast(a)->source_read_ahead = start_reading_ahead;
    // The closer owns the source from here on, whatever the open returns.
    return ravlo_read_open2(a, source.release(), nullptr, file_read, file_skip, file_close);
}

int ravlo_read_open_file(struct ravlo *a, const char *source_name, size_t read_size)
{
    return ravlo_read_open_filename(a, source_name, read_size);
}

} // extern "C"
