// Fuzz target for the tar reader alone: headers, numbers, long names, pax
// records, Solaris ACLs and every sparse map, data read block by block. The
// first byte picks the read size.
#include <cstddef>
#include <cstdint>

#include "libravlo/ravlo.h"
#include "libravlo/ravlo_entry.h"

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
    ravlo_read_support_format_tar(a);
    if (ravlo_read_open_memory2(a, data, size, read_size) == RAVLO_OK) {
        struct ravlo_entry *entry;
        for (int members = 0; members < 100000; ++members) {
            int r = ravlo_read_next_header(a, &entry);
            if (r == RAVLO_RETRY)
                continue;
            if (r != RAVLO_OK && r != RAVLO_WARN)
                break;
            (void)ravlo_entry_pathname(entry);
            (void)ravlo_entry_symlink(entry);
            (void)ravlo_entry_gname(entry);
            const void *block;
            size_t length;
            int64_t offset;
            while ((r = ravlo_read_data_block(a, &block, &length, &offset)) == RAVLO_OK) {
            }
            if (r != RAVLO_EOF && r != RAVLO_WARN)
                break;
        }
    }
    ravlo_read_finish(a);
    return 0;
}
