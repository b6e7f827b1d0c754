// Fuzz target for the zip reader: the central directory and its end
// records on a seekable source, local headers, extra fields, data
// descriptors and inflate when read forward. The first input byte picks the
// way: its low bit seekable or not, the rest the read size.
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "libravlo/ravlo.h"
#include "libravlo/ravlo_entry.h"

#include "fuzz_read_entries.h"

namespace {

struct Stream {
    const uint8_t *data;
    size_t size;
    size_t position;
    size_t step;
};

ssize_t stream_read(struct ravlo *, void *client, const void **buffer)
{
    auto *s = static_cast<Stream *>(client);
    size_t n = std::min(s->step, s->size - s->position);
    *buffer = s->data + s->position;
    s->position += n;
    return static_cast<ssize_t>(n);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    const bool seekable = (data[0] & 1) == 0;
    const size_t chosen = (data[0] >> 1) % 16;
    const size_t read_size = chosen == 0 ? size : chosen;
    ++data;
    --size;

    struct ravlo *a = ravlo_read_new();
    if (a == nullptr)
        return 0;
    ravlo_read_support_format_zip(a);
    Stream stream{data, size, 0, read_size};
    int r = seekable ? ravlo_read_open_memory2(a, data, size, read_size)
                     : ravlo_read_open(a, &stream, nullptr, stream_read, nullptr);
    if (r == RAVLO_OK)
        fuzz_read_entries(a);
    ravlo_read_finish(a);
    return 0;
}
