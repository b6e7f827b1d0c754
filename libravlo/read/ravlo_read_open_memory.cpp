// The memory source: reads an archive held in the caller's buffer, handed
// out in blocks of a chosen size (one byte at a time is the hardest test a
// reader can face), and skipped or sought without reading.
#include <algorithm>
#include <cstdio>
#include <new>

#include "read/ravlo_read_private.h"

namespace {

struct memory_source {
    const unsigned char *start;
    size_t size;
    size_t position;
    size_t read_size;
};

ssize_t memory_read(struct ravlo *, void *client_data, const void **buffer)
{
    auto *source = static_cast<memory_source *>(client_data);
    size_t count = std::min(source->read_size, source->size - source->position);
    *buffer = source->start + source->position;
    source->position += count;
    return static_cast<ssize_t>(count);
}

int64_t memory_skip(struct ravlo *, void *client_data, int64_t request)
{
    auto *source = static_cast<memory_source *>(client_data);
    size_t left = source->size - source->position;
    size_t count = request > 0 ? std::min(static_cast<uint64_t>(request), uint64_t{left}) : 0;
    source->position += count;
    return static_cast<int64_t>(count);
}

int64_t memory_seek(struct ravlo *a, void *client_data, int64_t offset, int whence)
{
    auto *source = static_cast<memory_source *>(client_data);
    const int64_t size = static_cast<int64_t>(source->size);
    int64_t target = whence == SEEK_END ? size + offset : offset;
    if (target < 0 || target > size)
        return ravlo_fail(a, RAVLO_FATAL, EINVAL, "Seek out of range");
    source->position = static_cast<size_t>(target);
    return target;
}

int memory_close(struct ravlo *, void *client_data)
{
    delete static_cast<memory_source *>(client_data);
    return RAVLO_OK;
}

} // namespace

extern "C" {

int ravlo_read_open_memory2(struct ravlo *a, const void *buffer, size_t size, size_t read_size)
{
    ravlo_clear_error(a);
    auto *source = new (std::nothrow) memory_source{};
    if (source == nullptr)
        return ravlo_fail(a, RAVLO_FATAL, ENOMEM, "No memory");
    source->start = static_cast<const unsigned char *>(buffer);
    source->size = buffer != nullptr ? size : 0;
    source->read_size = read_size == 0 ? source->size : read_size;
    if (source->read_size == 0)
        source->read_size = 1;
    ravlo_read_set_seek_callback(a, memory_seek);
    // Its callbacks may run on the decoding thread.
    ravlo_read_cast(a)->source_any_thread = true;
    return ravlo_read_open2(a, source, nullptr, memory_read, memory_skip, memory_close);
}

int ravlo_read_open_memory(struct ravlo *a, const void *buffer, size_t size)
{
    return ravlo_read_open_memory2(a, buffer, size, size);
}

} // extern "C"
