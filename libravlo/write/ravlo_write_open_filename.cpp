// The file-name sink: creates (or truncates) the named file and writes the
// archive to it; no name or an empty one means standard output.
#include <cerrno>
#include <string>
#include <fcntl.h>
#include <new>
#include <sys/stat.h>
#include <unistd.h>

#include "core/ravlo_owners.h"
#include "write/ravlo_write_private.h"
#include "write/ravlo_write_sink.h"

namespace {

struct file_sink {
    unique_fd fd;
    std::string name;
};

int file_open(struct ravlo *_a, void *client_data)
{
    ravlo_write *a = ravlo_write_cast(_a);
    file_sink *sink = static_cast<file_sink *>(client_data);
    sink->fd.reset(open(sink->name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!sink->fd)
        return ravlo_fail(_a, RAVLO_FATAL, errno, "Failed to open '%s'", sink->name.c_str());
    struct stat st;
    if (fstat(sink->fd.get(), &st) != 0)
        return ravlo_fail(_a, RAVLO_FATAL, errno, "Couldn't stat '%s'", sink->name.c_str());
    if (a->bytes_in_last_block < 0) {
        bool whole = S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode) || S_ISFIFO(st.st_mode);
        ravlo_write_set_bytes_in_last_block(_a, whole ? 0 : 1);
    }
    if (S_ISREG(st.st_mode))
        ravlo_write_set_skip_file(_a, st.st_dev, static_cast<int64_t>(st.st_ino));
    a->sink_takes_many_blocks = __ravlo_sink_takes_many_blocks(sink->fd.get(), st.st_mode);
    return RAVLO_OK;
}

ssize_t file_write(struct ravlo *_a, void *client_data, const void *buffer, size_t length)
{
    return __ravlo_sink_write(_a, static_cast<file_sink *>(client_data)->fd.get(), buffer,
                              length);
}

int file_close(struct ravlo *_a, void *client_data)
{
    file_sink *sink = static_cast<file_sink *>(client_data);
    int r = RAVLO_OK;
    // A failed close can be the first sign that the data never reached the
    // disk (network file systems report late), so it is not ignored.
    if (sink->fd && close(sink->fd.release()) != 0 && errno != EINTR)
        r = ravlo_fail(_a, RAVLO_FATAL, errno, "Write error");
    delete sink;
    return r;
}

} // namespace

extern "C" {

int ravlo_write_open_filename(struct ravlo *a, const char *name)
{
    if (name == nullptr || *name == '\0')
        return ravlo_write_open_fd(a, 1);
    file_sink *sink = new (std::nothrow) file_sink;
    if (sink == nullptr)
        return ravlo_fail(a, RAVLO_FATAL, ENOMEM, "No memory");
    sink->name = name;
    // Its callbacks may run on the compression thread.
    ravlo_write_cast(a)->sink_any_thread = true;
    return ravlo_write_open(a, sink, file_open, file_write, file_close);
}

int ravlo_write_open_file(struct ravlo *a, const char *name)
{
    return ravlo_write_open_filename(a, name);
}

} // extern "C"
