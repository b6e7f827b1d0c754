// Fuzz target for the whole read pipeline: arbitrary bytes through a read
// handle with every registered filter and format, reading all data. The
// first byte picks the read size, so every stage also sees its input in
// small pieces.
#include <cstddef>
#include <cstdint>

#include "libravlo/ravlo.h"
#include "libravlo/ravlo_entry.h"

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
        struct ravlo_entry *entry;
        char buffer[4096];
        // Compressed input can expand a lot; the caps keep one run short
        // without hiding anything that a smaller input would not show.
        int64_t budget = int64_t{64} << 20;
        for (int members = 0; members < 10000 && budget > 0; ++members) {
            int r = ravlo_read_next_header(a, &entry);
            if (r == RAVLO_RETRY)
                continue;
            if (r != RAVLO_OK && r != RAVLO_WARN)
                break;
            (void)ravlo_entry_pathname(entry);
            (void)ravlo_entry_hardlink(entry);
            (void)ravlo_entry_symlink(entry);
            (void)ravlo_entry_uname(entry);
            (void)ravlo_entry_strmode(entry);
            (void)ravlo_entry_acl_text_w(entry, RAVLO_ACL_TYPE_ACCESS);
            // Alternate between the copying reader, which fills holes, and
            // plain skipping of the data.
            if (members % 2 == 0) {
                ssize_t n;
                while (budget > 0 && (n = ravlo_read_data(a, buffer, sizeof buffer)) > 0)
                    budget -= n;
                if (budget <= 0)
                    break;
            }
        }
    }
    ravlo_read_finish(a);
    return 0;
}
