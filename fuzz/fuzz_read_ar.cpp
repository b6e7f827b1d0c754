// Fuzz target for the ar reader: member headers of both dialects, the long-name
// table and its references, BSD names in the data, padding and the end of the
// archive. The first input byte picks the read size, so the reader also sees
// the input handed out in small pieces, and whether data is read or skipped.
#include <cstddef>
#include <cstdint>

#include "libravlo/ravlo.h"
#include "libravlo/ravlo_entry.h"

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
        struct ravlo_entry *entry;
        // Every member consumes a header, so the count is bounded by the
        // input.
        for (;;) {
            int r = ravlo_read_next_header(a, &entry);
            if (r != RAVLO_OK && r != RAVLO_WARN)
                break;
            (void)ravlo_entry_pathname(entry);
            if (skip_data)
                continue;
            const void *block;
            size_t length;
            int64_t offset;
            while ((r = ravlo_read_data_block(a, &block, &length, &offset)) == RAVLO_OK) {
            }
            if (r != RAVLO_EOF)
                break;
        }
    }
    ravlo_read_finish(a);
    return 0;
}
