// The standard user and group name lookups of the disk writer: the system
// databases behind a small cache of 127 buckets per kind. A bucket remembers
// the id found for a name, or that the system knows no such name; never an
// archive's id for one, which belongs to one entry alone.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <grp.h>
#include <pwd.h>

#include "disk/ravlo_write_disk_private.h"

namespace {

constexpr size_t cache_size = 127;

// The buffer for one database record starts small and doubles on ERANGE;
// past this the record is taken as not found rather than grown forever.
constexpr size_t lookup_buffer_limit = size_t{1} << 20;

struct bucket {
    char *name;
    unsigned int hash;
    bool found; // the system knows the name; `id` is its id
    int64_t id;
};

unsigned int hash(const char *p)
{
    // The classic ELF string hash, on bytes taken as signed chars.
    unsigned int h = 0;
    for (; *p != '\0'; ++p) {
        h = (h << 4) + static_cast<unsigned int>(static_cast<int>(static_cast<signed char>(*p)));
        const unsigned int g = h & 0xF0000000U;
        if (g != 0) {
            h ^= g >> 24;
            h &= 0x0FFFFFFFU;
        }
    }
    return h;
}

// Whether the database knows `name`; its id goes to *id. "Not found" in
// any of its spellings (0 with no record, ENOENT, ESRCH, ...) is no error.
template <typename Record, typename Getter, typename IdOf>
bool query_database(const char *name, Getter getter, IdOf id_of, int64_t *id)
{
    size_t size = 128;
    for (;;) {
        char *buffer = static_cast<char *>(malloc(size));
        if (buffer == nullptr)
            return false;
        Record record;
        Record *result = nullptr;
        const int r = getter(name, &record, buffer, size, &result);
        if (r == 0 && result != nullptr) {
            *id = id_of(*result);
            free(buffer);
            return true;
        }
        free(buffer);
        if (r != ERANGE || size >= lookup_buffer_limit)
            return false;
        size *= 2;
    }
}

bool system_uid(const char *name, int64_t *id)
{
    return query_database<passwd>(name, getpwnam_r, [](const passwd &p) { return int64_t{p.pw_uid}; },
                                  id);
}

bool system_gid(const char *name, int64_t *id)
{
    return query_database<group>(name, getgrnam_r, [](const group &g) { return int64_t{g.gr_gid}; },
                                 id);
}

int64_t cached_lookup(void *private_data, const char *name, int64_t archive_id,
                      bool (*query)(const char *, int64_t *))
{
    if (name == nullptr || *name == '\0')
        return archive_id;
    auto *cache = static_cast<bucket *>(private_data);
    const unsigned int h = hash(name);
    bucket *b = &cache[h % cache_size];
    if (b->name != nullptr && b->hash == h && strcmp(name, b->name) == 0)
        return b->found ? b->id : archive_id;
    int64_t id = 0;
    const bool found = query(name, &id);
    free(b->name);
    b->name = strdup(name); // on failure this lookup is simply not cached
    b->hash = h;
    b->found = found;
    b->id = id;
    // A name the system does not know leaves each entry its own id.
    return found ? id : archive_id;
}

int64_t lookup_uid(void *private_data, const char *name, int64_t uid)
{
    return cached_lookup(private_data, name, uid, system_uid);
}

int64_t lookup_gid(void *private_data, const char *name, int64_t gid)
{
    return cached_lookup(private_data, name, gid, system_gid);
}

void cleanup(void *private_data)
{
    auto *cache = static_cast<bucket *>(private_data);
    for (size_t i = 0; i < cache_size; ++i)
        free(cache[i].name);
    free(cache);
}

} // namespace

extern "C" int ravlo_write_disk_set_standard_lookup(struct ravlo *a)
{
    auto *gcache = static_cast<bucket *>(calloc(cache_size, sizeof(bucket)));
    auto *ucache = static_cast<bucket *>(calloc(cache_size, sizeof(bucket)));
    if (gcache == nullptr || ucache == nullptr) {
        // Without the tables the trivial lookups stay: numeric ids are used.
        free(gcache);
        free(ucache);
        return disk_fail(ravlo_write_disk_cast(a), RAVLO_FATAL, ENOMEM,
                         "Can't allocate uname/gname lookup cache");
    }
    ravlo_write_disk_set_group_lookup(a, gcache, lookup_gid, cleanup);
    ravlo_write_disk_set_user_lookup(a, ucache, lookup_uid, cleanup);
    return RAVLO_OK;
}
