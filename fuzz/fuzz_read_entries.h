// The loop the single-format fuzz targets share: every header, the entry's
// texts, and every data block, going on after warnings and retries as a
// caller would.
#ifndef RAVLO_FUZZ_READ_ENTRIES_H
#define RAVLO_FUZZ_READ_ENTRIES_H

#include <cstddef>
#include <cstdint>

#include "libravlo/ravlo.h"
#include "libravlo/ravlo_entry.h"

inline void fuzz_read_entries(struct ravlo *a)
{
    struct ravlo_entry *entry;
    // Every entry consumes at least one header, so the count is bounded by
    // the input; the cap only keeps a slow run short.
    for (int entries = 0; entries < 100000; ++entries) {
        int r = ravlo_read_next_header(a, &entry);
        if (r == RAVLO_RETRY)
            continue;
        if (r != RAVLO_OK && r != RAVLO_WARN)
            break;
        (void)ravlo_entry_pathname(entry);
        (void)ravlo_entry_hardlink(entry);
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

#endif
