// The end of a write run: a hard-link resolver that holds entries back
// (until their last name is met) still has those whose other names were
// never archived. They are written all the same, with their data.
#include "libravlo/ravlo_entry.h"
#include "libravlo_fe/ravfe.h"

void ravfe_drain_link_resolver(struct ravlo_entry_linkresolver *resolver,
                               void (*write)(struct ravlo_entry *, void *), void *context)
{
    for (;;) {
        struct ravlo_entry *entry = nullptr;
        struct ravlo_entry *spare = nullptr;
        ravlo_entry_linkify(resolver, &entry, &spare);
        if (entry == nullptr)
            break;
        write(entry, context);
        ravlo_entry_free(entry);
    }
}
