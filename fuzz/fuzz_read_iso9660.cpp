// Fuzz target for the ISO 9660 reader: volume descriptors, directory
// records, Joliet names, Rock Ridge and SUSP continuation areas, relocation,
// multi-extent files and zisofs. The first input byte picks the read size
// (low four bits) and turns Joliet or Rock Ridge off (bits 4 and 5).
#include <cstddef>
#include <cstdint>

#include "libravlo/ravlo.h"
#include "libravlo/ravlo_entry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    size_t read_size = data[0] % 16 == 0 ? size : data[0] % 16;
    bool no_joliet = (data[0] & 0x10) != 0;
    bool no_rockridge = (data[0] & 0x20) != 0;
    ++data;
    --size;

    struct ravlo *a = ravlo_read_new();
    if (a == nullptr)
        return 0;
    ravlo_read_support_format_iso9660(a);
    if (no_joliet)
        ravlo_read_set_format_options(a, "iso9660:!joliet");
    if (no_rockridge)
        ravlo_read_set_format_options(a, "iso9660:!rockridge");
    if (ravlo_read_open_memory2(a, data, size, read_size) == RAVLO_OK) {
        struct ravlo_entry *entry;
        // Every entry comes from a directory record of at least 34 bytes,
        // so the count is bounded by the input; the cap only keeps a slow
        // run short.
        for (int entries = 0; entries < 100000; ++entries) {
            int r = ravlo_read_next_header(a, &entry);
            if (r != RAVLO_OK && r != RAVLO_WARN)
                break;
            (void)ravlo_entry_pathname(entry);
            (void)ravlo_entry_hardlink(entry);
            (void)ravlo_entry_symlink(entry);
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
