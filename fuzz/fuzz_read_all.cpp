// Fuzz target for the whole read pipeline: arbitrary bytes through a read
// handle with every registered filter and format, reading all data. The
// first byte picks the read size, so every stage also sees its input in
// small pieces.
#include <cstddef>
#include <cstdint>

#include "libravlo/ravlo.h"
#include "libravlo/ravlo_entry.h"

#include "fuzz_read_entries.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    size_t read_size = data[0] % 32 == 0 ? size : data[0] % 32;
    ++data;
    --size;

    struct ravlo *a = ravlo_read_new();
    if (a == nullptr)
        return 0;
    ravlo_read_support_compression_all(a);
    ravlo_read_support_format_all(a);
    if (ravlo_read_open_memory2(a, data, size, read_size) == RAVLO_OK) {
        // Every other member's data goes through the copying reader, which
        // fills holes; the rest is skipped.
        fuzz_read_plan plan;
        plan.skip_every = 2;
        plan.copy_data = true;
        fuzz_read_entries(a, plan);
    }
    ravlo_read_finish(a);
    return 0;
}
