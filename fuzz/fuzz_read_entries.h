// The loop the reading fuzz targets share: every header, the entry's texts,
// and the data of every member (read by blocks or through the copying
// reader, or skipped), going on after warnings and retries as a caller
// would.
#ifndef RAVLO_FUZZ_READ_ENTRIES_H
#define RAVLO_FUZZ_READ_ENTRIES_H

#include <cstddef>
#include <cstdint>

#include "libravlo/ravlo.h"
#include "libravlo/ravlo_entry.h"

struct fuzz_read_plan {
    // Bytes of member data read at most: decoded input can expand a lot,
    // and the cap keeps one run short without hiding what a smaller input
    // would show.
    int64_t data_budget = int64_t{64} << 20;
    // 0: every member's data is read; N: every Nth member's is skipped
    // instead (1: all of them).
    int skip_every = 0;
    // The data is read through the copying reader (which fills holes)
    // instead of block by block.
    bool copy_data = false;
};

inline void fuzz_read_entries(struct ravlo *a, const fuzz_read_plan &plan = {})
{
    struct ravlo_entry *entry;
    int64_t budget = plan.data_budget;
    // Every entry consumes at least one header, so the count is bounded by
    // the input; the cap only keeps a slow run short.
    for (int entries = 0; entries < 100000 && budget > 0; ++entries) {
        int r = ravlo_read_next_header(a, &entry);
        if (r == RAVLO_RETRY)
            continue;
        if (r != RAVLO_OK && r != RAVLO_WARN)
            break;
        (void)ravlo_entry_pathname(entry);
        (void)ravlo_entry_hardlink(entry);
        (void)ravlo_entry_symlink(entry);
        (void)ravlo_entry_uname(entry);
        (void)ravlo_entry_gname(entry);
        (void)ravlo_entry_strmode(entry);
        (void)ravlo_entry_fflags_text(entry);
        (void)ravlo_entry_acl_text_w(entry, RAVLO_ACL_TYPE_ACCESS);
        if (plan.skip_every > 0 && entries % plan.skip_every == plan.skip_every - 1)
            continue;
        if (plan.copy_data) {
            char buffer[4096];
            ssize_t n = 0;
            while (budget > 0 && (n = ravlo_read_data(a, buffer, sizeof buffer)) > 0)
                budget -= n;
            if (n == RAVLO_FATAL)
                break;
            continue;
        }
        const void *block;
        size_t length;
        int64_t offset;
        // An empty block costs a byte, so that a run of them ends too.
        while (budget > 0 && (r = ravlo_read_data_block(a, &block, &length, &offset)) == RAVLO_OK)
            budget -= static_cast<int64_t>(length) + 1;
        if (r == RAVLO_FATAL)
            break;
    }
}

#endif
