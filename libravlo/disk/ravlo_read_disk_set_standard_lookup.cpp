// User and group names for the disk reader from the system databases, with a
// small direct-mapped cache so that archiving many files of few owners costs
// almost no database queries.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <grp.h>
#include <pwd.h>

#include "disk/ravlo_read_disk_private.h"

namespace {

// Supplies the disk reader's user and group names from the system databases. Two callbacks each
// hand their own cache and query helper to lookup_name, which answers from a slot or runs the
// query and stores what it gave. A helper reads the database through the cache's scratch buffer,
// enlarging it on ERANGE, and puts a failed query's error on the reader handle. Once installed,
// the caches belong to that handle, which releases them through cleanup.
constexpr size_t name_cache_slots = 127;
constexpr size_t first_buffer_size = 256;
// getpwuid_r/getgrgid_r records are small; past this the database is broken.
constexpr size_t max_buffer_size = size_t{1} << 20;

// Shared text that marks an id known to have no record (a cached negative
// answer); compared by address, never freed.
constexpr char no_name_marker[] = "(noname)";

struct name_cache_entry {
    int64_t id;
    const char *name; // owned copy, none (empty slot) or no_name_marker
};

struct name_cache {
    // Borrowed for error reporting; cleanup does not free it.
    struct ravlo *owner_handle;
    // Scratch space kept between queries, so the cost of growing it is not paid again for each id.
    char *buffer;
    size_t buffer_size;
    int lookups;
    int cache_hits;
    size_t slots;
    name_cache_entry entries[name_cache_slots];
};

using query_function = char *(*)(name_cache *, int64_t id);

name_cache *new_cache(struct ravlo *owner)
{
    auto *cache = static_cast<name_cache *>(calloc(1, sizeof(name_cache)));
    if (cache != nullptr) {
        cache->owner_handle = owner;
        cache->slots = name_cache_slots;
    }
    return cache;
}

void cleanup(void *data)
{
    auto *cache = static_cast<name_cache *>(data);
    for (auto &e : cache->entries)
        if (e.name != nullptr && e.name != no_name_marker)
            free(const_cast<char *>(e.name));
    free(cache->buffer);
    free(cache);
}

// The returned name belongs to the cache and lasts until another id takes its slot: 1000 and 1127
// both fall in slot 111, so looking up one frees the other's name. Callers that keep a name must
// copy it.
const char *lookup_name(name_cache *cache, query_function query, int64_t id)
{
    ++cache->lookups;
    // Taking the id as unsigned keeps the index within 0 to 126 even for a negative id: -1 becomes
    // 2^64 - 1, which is slot 1.
    name_cache_entry &slot = cache->entries[static_cast<uint64_t>(id) % cache->slots];
    if (slot.name != nullptr) {
        if (slot.id == id) {
            ++cache->cache_hits;
            return slot.name == no_name_marker ? nullptr : slot.name;
        }
        if (slot.name != no_name_marker)
            free(const_cast<char *>(slot.name));
        slot.name = nullptr;
    }
    slot.id = id;
    char *fresh = query(cache, id);
    // The marker is needed because a null name means an empty slot; with it, asking again for an
    // id without a name is a cache hit.
    slot.name = fresh != nullptr ? fresh : no_name_marker;
    return fresh;
}

bool ensure_buffer(name_cache *cache)
{
    if (cache->buffer != nullptr)
        return true;
    cache->buffer = static_cast<char *>(malloc(first_buffer_size));
    if (cache->buffer == nullptr)
        return false;
    cache->buffer_size = first_buffer_size;
    return true;
}

// Doubling from 256 bytes reaches the 1 MiB limit exactly, after 12 steps, and then refuses.
bool grow_buffer(name_cache *cache)
{
    if (cache->buffer_size >= max_buffer_size)
        return false;
    // The result goes into a separate pointer because a failed realloc leaves the old buffer
    // allocated, and the cache must still own it.
    char *grown = static_cast<char *>(realloc(cache->buffer, cache->buffer_size * 2));
    if (grown == nullptr)
        return false;
    cache->buffer = grown;
    cache->buffer_size *= 2;
    return true;
}

char *lookup_uname_helper(name_cache *cache, int64_t id)
{
    if (!ensure_buffer(cache))
        return nullptr;
    struct passwd record, *result = nullptr;
    int r;
    for (;;) {
        r = getpwuid_r(static_cast<uid_t>(id), &record, cache->buffer, cache->buffer_size,
                       &result);
        // Only ERANGE is worth another try; if the buffer cannot grow, r stays ERANGE and is
        // reported below.
        if (r != ERANGE || !grow_buffer(cache))
            break;
    }
    if (r != 0) {
        ravlo_set_error(cache->owner_handle, r, "Can't lookup user for id %d",
                        static_cast<int>(id));
        return nullptr;
    }
    // A zero r with a null result means there is no such user, which sets no error. The name is
    // copied because it points into the buffer that the next query overwrites.
    return result != nullptr ? strdup(result->pw_name) : nullptr;
}

char *lookup_gname_helper(name_cache *cache, int64_t id)
{
    if (!ensure_buffer(cache))
        return nullptr;
    struct group record, *result = nullptr;
    int r;
    for (;;) {
        r = getgrgid_r(static_cast<gid_t>(id), &record, cache->buffer, cache->buffer_size,
                       &result);
        // A group record also carries its member list, so a short group name can still need a
        // large buffer.
        if (r != ERANGE || !grow_buffer(cache))
            break;
    }
    if (r != 0) {
        ravlo_set_error(cache->owner_handle, r, "Can't lookup group for id %d",
                        static_cast<int>(id));
        return nullptr;
    }
    return result != nullptr ? strdup(result->gr_name) : nullptr;
}

const char *lookup_uname(void *data, int64_t uid)
{
    return lookup_name(static_cast<name_cache *>(data), lookup_uname_helper, uid);
}

const char *lookup_gname(void *data, int64_t gid)
{
    return lookup_name(static_cast<name_cache *>(data), lookup_gname_helper, gid);
}

} // namespace

extern "C" int ravlo_read_disk_set_standard_lookup(struct ravlo *a)
{
    __ravlo_check_magic(a, RAVLO_READ_DISK_MAGIC, RAVLO_STATE_ANY,
                        "ravlo_read_disk_set_standard_lookup");
    name_cache *ucache = new_cache(a);
    name_cache *gcache = new_cache(a);
    if (ucache == nullptr || gcache == nullptr) {
        // Either allocation may have succeeded. Plain free is enough, since it accepts null and
        // new caches hold no names or buffer yet.
        free(ucache);
        free(gcache);
        return ravlo_fail(a, RAVLO_FATAL, ENOMEM, "Can't allocate uname/gname lookup cache");
    }
    // Users and groups need separate caches because the same number can be both a uid and a gid,
    // and slots are matched by id alone.
    ravlo_read_disk_set_gname_lookup(a, gcache, lookup_gname, cleanup);
    ravlo_read_disk_set_uname_lookup(a, ucache, lookup_uname, cleanup);
    return RAVLO_OK;
}
