// Fuzz target for the decoders of the read chain (gzip, bzip2, xz, lzma)
// alone: the decoded stream is drained through the look-ahead interface, so
// nesting, member boundaries and trailers are exercised without a format
// reader. The first byte picks the read size; output is capped so that a
// bomb costs time only up to a bound.
#include <cstddef>
#include <cstdint>

#include "read/ravlo_read_private.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    size_t read_size = data[0] % 16 == 0 ? size : data[0] % 16 * 37;
    ++data;
    --size;

    struct ravlo *a = ravlo_read_new();
    if (a == nullptr)
        return 0;
    ravlo_read_support_compression_all(a);
    if (ravlo_read_open_memory2(a, data, size, read_size) == RAVLO_OK) {
        ravlo_read *r = ravlo_read_cast(a);
        int64_t total = 0;
        while (total < (int64_t{64} << 20)) {
            ssize_t avail = 0;
            if (__ravlo_read_ahead(r, 1, &avail) == nullptr)
                break;
            total += avail;
            __ravlo_read_consume(r, avail);
        }
    }
    ravlo_read_finish(a);
    return 0;
}
