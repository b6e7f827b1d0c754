// Fuzz target for the cpio reader: every header variant, names, link bodies,
// padding and the resynchronisation scan. The first input byte picks the
// read size, so the reader also sees the input handed out in small pieces.
#include <cstddef>
#include <cstdint>

#include "fuzz_read_entries.h"
#include "libravlo/ravlo.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    size_t read_size = data[0] % 16 == 0 ? size : data[0] % 16;
    ++data;
    --size;

    struct ravlo *a = ravlo_read_new();
    if (a == nullptr)
        return 0;
    ravlo_read_support_format_cpio(a);
    if (ravlo_read_open_memory2(a, data, size, read_size) == RAVLO_OK)
        fuzz_read_entries(a);
    ravlo_read_finish(a);
    return 0;
}
