// Name and id lookups of the disk reader and writer: installing one in place
// of another.
#ifndef RAVLO_DISK_LOOKUP_H_INCLUDED
#define RAVLO_DISK_LOOKUP_H_INCLUDED

// The lookup replaced gives up its private data now, so a caller can swap
// lookups without leaking their caches; data that the new lookup goes on
// using is kept.
template <typename Lookup, typename Cleanup>
void __ravlo_disk_replace_lookup(Lookup **lookup, Cleanup **cleanup, void **data,
                                 Lookup *new_lookup, Cleanup *new_cleanup, void *new_data)
{
    if (*cleanup != nullptr && *data != nullptr && *data != new_data)
        (*cleanup)(*data);
    *lookup = new_lookup;
    *cleanup = new_cleanup;
    *data = new_data;
}

#endif
