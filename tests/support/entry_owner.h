// An entry that frees itself, for tests that hold entries the way a C
// caller does.
#ifndef RAVLO_TEST_ENTRY_OWNER_H
#define RAVLO_TEST_ENTRY_OWNER_H

#include "libravlo/ravlo_entry.h"

namespace ravlo_test {

struct EntryOwner {
    struct ravlo_entry *e = ravlo_entry_new();

    EntryOwner() = default;
    EntryOwner(const EntryOwner &) = delete;
    EntryOwner &operator=(const EntryOwner &) = delete;
    ~EntryOwner() { ravlo_entry_free(e); }
};

} // namespace ravlo_test

#endif
