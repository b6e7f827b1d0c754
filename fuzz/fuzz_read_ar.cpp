// Fuzz target for the ar reader: member headers of both dialects, the long-name
// table and its references, BSD names in the data, padding and the end of the
// archive. The first input byte picks the read size, so the reader also sees
// the input handed out in small pieces, and whether data is read or skipped.
#include <cstddef>
#include <cstdint>

#include "libravlo/ravlo.h"
#include "libravlo/ravlo_entry.h"

#include "fuzz_read_entries.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    size_t read_size = data[0] % 16 == 0 ? size : data[0] % 16;
    bool skip_data = (data[0] & 0x80) != 0;
    ++data;
    --size;

    struct ravlo *a = ravlo_read_new();
    if (a == nullptr)
        return 0;
    ravlo_read_support_format_ar(a);
    if (ravlo_read_open_memory2(a, data, size, read_size) == RAVLO_OK) {
        fuzz_read_plan plan;
        plan.skip_every = skip_data ? 1 : 0;
        fuzz_read_entries(a, plan);
    }
    ravlo_read_finish(a);
    return 0;
}
