// What the decoder fuzz targets share: the first byte picks the read size,
// the rest goes through the registered decoders and is drained through the
// look-ahead interface (no format reader involved), with the output capped
// so that a bomb costs time only up to a bound.
#ifndef RAVLO_FUZZ_DECODER_H
#define RAVLO_FUZZ_DECODER_H

#include <cstddef>
#include <cstdint>

#include "read/ravlo_read_private.h"

inline int fuzz_decoders(const uint8_t *data, size_t size, int (*register_decoders)(struct ravlo *))
{
    if (size < 1)
        return 0;
    size_t read_size = data[0] % 16 == 0 ? size : data[0] % 16 * 37;
    ++data;
    --size;

    struct ravlo *a = ravlo_read_new();
    if (a == nullptr)
        return 0;
    register_decoders(a);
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

#endif
