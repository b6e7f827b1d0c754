// The entry record: life cycle, clone and the accessor family.
#include <climits>
#include <cstdlib>
#include <cstring>
#include <sys/sysmacros.h>
#include <type_traits>

#include "core/ravlo_entry_private.h"
#include "core/ravlo_private.h"

// Holds the metadata of one archive entry in a flat record and implements its creation, clearing,
// copying and field access. Most accessors come from macros, one expansion per field. Three pieces
// of state tie them together: set_flags records which optional fields are present, stat_valid is
// zeroed by the setters of status fields, and the text fields go through the aes_ functions. An
// all-zero record is the valid empty state, which creation and clearing both rely on, so the type
// has to stay trivially copyable.
static_assert(std::is_trivially_copyable_v<ravlo_entry>,
              "ravlo_entry is zero-filled and cleared as a plain record");

namespace {

constexpr long NANOS_PER_SECOND = 1000000000L;

// The entry keeps nanoseconds in 32 bits, so a value outside one second is
// carried into the seconds instead of being cut (and the sum saturates
// rather than wraps).
void store_time(int64_t *seconds_out, uint32_t *nanos_out, time_t seconds, long nanos)
{
    int64_t s = static_cast<int64_t>(seconds);
    // Division truncates toward zero, so the remainder takes the sign of nanos. 1500000000 splits
    // into carry 1 and rest 500000000, while -1 splits into carry 0 and rest -1.
    long carry = nanos / NANOS_PER_SECOND;
    long rest = nanos % NANOS_PER_SECOND;
    // A negative rest borrows one second, which keeps the stored nanoseconds within 0 to
    // 999999999. For 5 seconds and -1 nanoseconds the carry becomes -1 and the rest 999999999, so
    // 4 seconds and 999999999 are stored.
    if (rest < 0) {
        rest += NANOS_PER_SECOND;
        --carry;
    }
    // Only a nonzero carry can overflow here, so its sign tells which end of the range was passed.
    if (__builtin_add_overflow(s, static_cast<int64_t>(carry), &s)) {
        s = carry < 0 ? INT64_MIN : INT64_MAX;
        // The nanoseconds are pinned along with the seconds, so the result is the earliest or the
        // latest time the pair can express.
        rest = carry < 0 ? 0 : NANOS_PER_SECOND - 1;
    }
    *seconds_out = s;
    *nanos_out = static_cast<uint32_t>(rest);
}

// Copies the plain status values only. The presence bits in set_flags are not among them, so a
// caller that wants unset times or an unset size to stay unset must copy set_flags too, as
// ravlo_entry_clone does.
void copy_status_block(ravlo_entry *dest, const ravlo_entry *src)
{
    dest->atime = src->atime;
    dest->atime_nsec = src->atime_nsec;
    dest->ctime = src->ctime;
    dest->ctime_nsec = src->ctime_nsec;
    dest->mtime = src->mtime;
    dest->mtime_nsec = src->mtime_nsec;
    dest->birthtime = src->birthtime;
    dest->birthtime_nsec = src->birthtime_nsec;
    dest->gid = src->gid;
    dest->ino = src->ino;
    dest->mode = src->mode;
    dest->nlink = src->nlink;
    dest->size = src->size;
    dest->uid = src->uid;
    // The split flag says which form of the device number is current, the combined one or the
    // major and minor pair. It travels with both forms, so the copy reads back the same numbers
    // without a conversion.
    dest->dev_is_split = src->dev_is_split;
    dest->dev = src->dev;
    dest->devmajor = src->devmajor;
    dest->devminor = src->devminor;
    dest->rdev_is_split = src->rdev_is_split;
    dest->rdev = src->rdev;
    dest->rdevmajor = src->rdevmajor;
    dest->rdevminor = src->rdevminor;
}

// Changes the presence bit only and leaves the stored text alone. The link accessors call it with
// whether the given string was non-null, so a null string makes the link read as absent.
void mark_link(ravlo_entry *entry, int flag, bool present)
{
    if (present)
        entry->set_flags |= flag;
    else
        entry->set_flags &= ~flag;
}

// Picks the text that the generic link functions write to. The symlink wins whenever its bit is
// set, even if the hardlink bit is set as well; with neither bit set the choice is the hardlink.
// The presence bits themselves are only read here.
ravlo_entry_text *link_field(ravlo_entry *entry)
{
    return (entry->set_flags & ENTRY_HAS_SYMLINK) ? &entry->symlink : &entry->hardlink;
}

} // namespace

/* ---- Life cycle ---------------------------------------------------------- */

struct ravlo_entry *ravlo_entry_new(void)
{
    // Zeroed memory is already a complete empty entry, with no presence bits and no stat_cache, so
    // no further setup is needed. Null is returned when memory runs out.
    return static_cast<ravlo_entry *>(calloc(1, sizeof(ravlo_entry)));
}

// Returns the entry to the state ravlo_entry_new gives it, keeping the allocation so that the same
// handle can be used for the next entry. Null is accepted and returned.
struct ravlo_entry *ravlo_entry_clear(struct ravlo_entry *entry)
{
    if (entry == nullptr)
        return nullptr;
    // Everything the record refers to has to be released before the memset below, which wipes the
    // only pointers to it. A new field that owns memory needs its release here too.
    aes_clean(&entry->fflags_text);
    aes_clean(&entry->gname);
    aes_clean(&entry->hardlink);
    aes_clean(&entry->pathname);
    aes_clean(&entry->sourcepath);
    aes_clean(&entry->symlink);
    aes_clean(&entry->uname);
    ravlo_entry_acl_clear(entry);
    ravlo_entry_xattr_clear(entry);
    // The cache is a separate heap block belonging to this entry; free accepts null, so an entry
    // that never had one needs no test.
    free(entry->stat_cache);
    // Zeroing also resets set_flags and stat_valid, so no old value still counts as present. The
    // cast to void * tells the compiler that the raw overwrite of a struct is intended.
    memset(static_cast<void *>(entry), 0, sizeof(*entry));
    return entry;
}

// Null is allowed: ravlo_entry_clear returns at once for it and free ignores it.
void ravlo_entry_free(struct ravlo_entry *entry)
{
    ravlo_entry_clear(entry);
    free(entry);
}

// Builds an independent entry that the caller releases with ravlo_entry_free. The source must not
// be null, as it is read without a test; null comes back when the new record cannot be allocated.
struct ravlo_entry *ravlo_entry_clone(const struct ravlo_entry *entry)
{
    ravlo_entry *copy = ravlo_entry_new();
    if (copy == nullptr)
        return nullptr;
    // The block leaves out stat_cache and stat_valid, which stay zero in the new record. Copying
    // the cache pointer would make both entries free the same memory.
    copy_status_block(copy, entry);
    copy->fflags_set = entry->fflags_set;
    copy->fflags_clear = entry->fflags_clear;

    aes_copy(&copy->fflags_text, &entry->fflags_text);
    aes_copy(&copy->gname, &entry->gname);
    aes_copy(&copy->hardlink, &entry->hardlink);
    aes_copy(&copy->pathname, &entry->pathname);
    aes_copy(&copy->sourcepath, &entry->sourcepath);
    aes_copy(&copy->symlink, &entry->symlink);
    // The bits are taken over as a whole, so times, size, sparseness and links are present in the
    // clone exactly where they are in the source. A link text hidden by a cleared bit stays
    // hidden.
    copy->set_flags = entry->set_flags;
    aes_copy(&copy->uname, &entry->uname);

    // The ACL is copied by its own function, since plain assignment of the fields would not give
    // the clone lists of its own to clear.
    __ravlo_entry_acl_copy(copy, entry);

    // Adding puts an attribute at the head, so the clone's order is the
    // reverse of the source's.
    for (const ravlo_xattr_node *x = entry->xattr_list; x != nullptr; x = x->next)
        ravlo_entry_xattr_add_entry(copy, x->name, x->value, x->size);
    return copy;
}

/* ---- Times --------------------------------------------------------------- */

#define RAVLO_ENTRY_TIME_ACCESSORS(field, flag)                                                 \
    time_t ravlo_entry_##field(const struct ravlo_entry *e)                                     \
    {                                                                                            \
        return static_cast<time_t>(e->field);                                                    \
    }                                                                                            \
    long ravlo_entry_##field##_nsec(const struct ravlo_entry *e)                                \
    {                                                                                            \
        return static_cast<long>(e->field##_nsec);                                               \
    }                                                                                            \
    int ravlo_entry_##field##_is_set(const struct ravlo_entry *e) { return e->set_flags & flag; } \
    void ravlo_entry_set_##field(struct ravlo_entry *e, time_t seconds, long nanoseconds)       \
    {                                                                                            \
        e->stat_valid = 0;                                                                       \
        e->set_flags |= flag;                                                                    \
        store_time(&e->field, &e->field##_nsec, seconds, nanoseconds);                           \
    }                                                                                            \
    void ravlo_entry_unset_##field(struct ravlo_entry *e)                                       \
    {                                                                                            \
        e->stat_valid = 0;                                                                       \
        e->set_flags &= ~flag;                                                                   \
        e->field = 0;                                                                            \
        e->field##_nsec = 0;                                                                     \
    }

// Each line generates the getters, the presence test, the setter and the unsetter of one time. The
// setter runs its value through store_time, so setting mtime to 10 seconds and -1 nanoseconds
// reads back as 9 and 999999999. Unsetting zeroes both parts, so an absent time reads as 0 and
// only the _is_set function tells it from a real 0. That function returns the flag bit itself, so
// test it for nonzero, not for 1.
RAVLO_ENTRY_TIME_ACCESSORS(atime, ENTRY_HAS_ATIME)
RAVLO_ENTRY_TIME_ACCESSORS(birthtime, ENTRY_HAS_BIRTHTIME)
RAVLO_ENTRY_TIME_ACCESSORS(ctime, ENTRY_HAS_CTIME)
RAVLO_ENTRY_TIME_ACCESSORS(mtime, ENTRY_HAS_MTIME)
#undef RAVLO_ENTRY_TIME_ACCESSORS

/* ---- Device numbers ------------------------------------------------------ */

// Each form is stored as given; the other is computed only when read, so an
// archive's major and minor numbers survive exactly.
#define RAVLO_ENTRY_DEVICE_ACCESSORS(field)                                                     \
    dev_t ravlo_entry_##field(const struct ravlo_entry *e)                                      \
    {                                                                                            \
        if (e->field##_is_split)                                                                 \
            return makedev(e->field##major, e->field##minor);                                    \
        return e->field;                                                                         \
    }                                                                                            \
    dev_t ravlo_entry_##field##major(const struct ravlo_entry *e)                               \
    {                                                                                            \
        return e->field##_is_split ? e->field##major : static_cast<dev_t>(major(e->field));      \
    }                                                                                            \
    dev_t ravlo_entry_##field##minor(const struct ravlo_entry *e)                               \
    {                                                                                            \
        return e->field##_is_split ? e->field##minor : static_cast<dev_t>(minor(e->field));      \
    }                                                                                            \
    void ravlo_entry_set_##field(struct ravlo_entry *e, dev_t d)                                \
    {                                                                                            \
        e->stat_valid = 0;                                                                       \
        e->field##_is_split = 0;                                                                 \
        e->field = d;                                                                            \
    }                                                                                            \
    void ravlo_entry_set_##field##major(struct ravlo_entry *e, dev_t m)                         \
    {                                                                                            \
        e->stat_valid = 0;                                                                       \
        e->field##_is_split = 1;                                                                 \
        e->field##major = m;                                                                     \
    }                                                                                            \
    void ravlo_entry_set_##field##minor(struct ravlo_entry *e, dev_t m)                         \
    {                                                                                            \
        e->stat_valid = 0;                                                                       \
        e->field##_is_split = 1;                                                                 \
        e->field##minor = m;                                                                     \
    }

RAVLO_ENTRY_DEVICE_ACCESSORS(dev)
RAVLO_ENTRY_DEVICE_ACCESSORS(rdev)
#undef RAVLO_ENTRY_DEVICE_ACCESSORS

/* ---- Mode, size, inode, link count, owner -------------------------------- */

mode_t ravlo_entry_mode(const struct ravlo_entry *e) { return e->mode; }
mode_t ravlo_entry_filetype(const struct ravlo_entry *e) { return e->mode & RAVLO_IFMT; }

// Replaces the file type and the permission bits together; the two setters below each change one
// part and keep the other. There is no presence bit for the mode, so an entry whose mode was never
// set reads as 0.
void ravlo_entry_set_mode(struct ravlo_entry *e, mode_t mode)
{
    e->stat_valid = 0;
    e->mode = mode;
}

void ravlo_entry_set_filetype(struct ravlo_entry *e, unsigned int type)
{
    e->stat_valid = 0;
    // Both sides are masked: the old type bits are removed first, so that types do not mix, and
    // stray bits in the argument cannot reach the permissions.
    e->mode = (e->mode & ~static_cast<mode_t>(RAVLO_IFMT)) | (type & RAVLO_IFMT);
}

void ravlo_entry_set_perm(struct ravlo_entry *e, mode_t perm)
{
    e->stat_valid = 0;
    // The mirror image of ravlo_entry_set_filetype: the type survives, and every bit outside the
    // type mask is replaced. A full mode may be passed, as its type bits are dropped.
    e->mode = (e->mode & RAVLO_IFMT) | (perm & ~static_cast<mode_t>(RAVLO_IFMT));
}

int64_t ravlo_entry_size(const struct ravlo_entry *e) { return e->size; }
// Tells an empty file from one of unknown size, since ravlo_entry_size gives 0 for both. The
// result is the masked flag, so any nonzero value means set.
int ravlo_entry_size_is_set(const struct ravlo_entry *e) { return e->set_flags & ENTRY_HAS_SIZE; }

// The value is stored unchecked, negative ones included. Setting 0 still marks the size as
// present.
void ravlo_entry_set_size(struct ravlo_entry *e, int64_t size)
{
    e->stat_valid = 0;
    e->size = size;
    e->set_flags |= ENTRY_HAS_SIZE;
}

void ravlo_entry_unset_size(struct ravlo_entry *e)
{
    e->stat_valid = 0;
    // The value is cleared along with the bit because ravlo_entry_size does not look at the bit
    // and would otherwise go on returning the old size.
    e->size = 0;
    e->set_flags &= ~ENTRY_HAS_SIZE;
}

int ravlo_entry_is_sparse(const struct ravlo_entry *e)
{
    // The comparison reduces the flag to 0 or 1, unlike the _is_set functions.
    return (e->set_flags & ENTRY_IS_SPARSE) != 0;
}

// Sparseness lives only in set_flags and not among the status values, so stat_valid is left as it
// is.
void ravlo_entry_set_is_sparse(struct ravlo_entry *e, int sparse)
{
    if (sparse)
        e->set_flags |= ENTRY_IS_SPARSE;
    else
        e->set_flags &= ~ENTRY_IS_SPARSE;
}

int64_t ravlo_entry_ino(const struct ravlo_entry *e) { return e->ino; }
// Gives the same value as ravlo_entry_ino; the two names differ only in their setters, which take
// different argument types.
int64_t ravlo_entry_ino64(const struct ravlo_entry *e) { return e->ino; }

void ravlo_entry_set_ino(struct ravlo_entry *e, unsigned long ino)
{
    e->stat_valid = 0;
    // Going through uint64_t keeps a 32-bit unsigned long from being sign-extended. Where long has
    // 64 bits, a number above INT64_MAX comes out negative: the largest one reads back as -1.
    e->ino = static_cast<int64_t>(static_cast<uint64_t>(ino));
}

void ravlo_entry_set_ino64(struct ravlo_entry *e, int64_t ino)
{
    e->stat_valid = 0;
    e->ino = ino;
}

unsigned int ravlo_entry_nlink(const struct ravlo_entry *e) { return e->nlink; }

void ravlo_entry_set_nlink(struct ravlo_entry *e, unsigned int nlink)
{
    e->stat_valid = 0;
    // The count is kept in 32 bits and has no presence bit, so a count never set reads as 0.
    e->nlink = static_cast<uint32_t>(nlink);
}

uid_t ravlo_entry_uid(const struct ravlo_entry *e) { return e->uid; }
gid_t ravlo_entry_gid(const struct ravlo_entry *e) { return e->gid; }

// Like the group below, the owner has no presence bit. An id never set reads as 0, which is also
// the id of root, so callers cannot tell the two apart from the entry.
void ravlo_entry_set_uid(struct ravlo_entry *e, uid_t uid)
{
    e->stat_valid = 0;
    e->uid = uid;
}

void ravlo_entry_set_gid(struct ravlo_entry *e, gid_t gid)
{
    e->stat_valid = 0;
    e->gid = gid;
}

/* ---- Names ---------------------------------------------------------------
 * None of these belongs to the status record, so stat_valid stays. */

#define RAVLO_ENTRY_NAME_ACCESSORS(field)                                                       \
    const char *ravlo_entry_##field(struct ravlo_entry *e) { return aes_get_mbs(&e->field); }   \
    const wchar_t *ravlo_entry_##field##_w(struct ravlo_entry *e)                               \
    {                                                                                            \
        return aes_get_wcs(&e->field);                                                           \
    }                                                                                            \
    void ravlo_entry_set_##field(struct ravlo_entry *e, const char *s)                          \
    {                                                                                            \
        aes_set_mbs(&e->field, s);                                                               \
    }                                                                                            \
    void ravlo_entry_copy_##field(struct ravlo_entry *e, const char *s)                         \
    {                                                                                            \
        aes_copy_mbs(&e->field, s);                                                              \
    }                                                                                            \
    void ravlo_entry_copy_##field##_w(struct ravlo_entry *e, const wchar_t *w)                  \
    {                                                                                            \
        aes_copy_wcs(&e->field, w);                                                              \
    }                                                                                            \
    int ravlo_entry_update_##field##_utf8(struct ravlo_entry *e, const char *s)                 \
    {                                                                                            \
        return aes_update_utf8(&e->field, s);                                                    \
    }

// Each line generates the narrow, wide and UTF-8 accessors of one name. Unlike the link texts that
// follow, these names have no bit in set_flags, so the getters return whatever aes_get_mbs or
// aes_get_wcs yields for the stored text.
RAVLO_ENTRY_NAME_ACCESSORS(uname)
RAVLO_ENTRY_NAME_ACCESSORS(gname)
RAVLO_ENTRY_NAME_ACCESSORS(pathname)
#undef RAVLO_ENTRY_NAME_ACCESSORS

// A link text is visible only while its presence bit is set; storing none
// clears the bit and so hides the old text without freeing it.
#define RAVLO_ENTRY_LINK_ACCESSORS(field, flag)                                                 \
    const char *ravlo_entry_##field(struct ravlo_entry *e)                                      \
    {                                                                                            \
        return (e->set_flags & flag) ? aes_get_mbs(&e->field) : nullptr;                         \
    }                                                                                            \
    const wchar_t *ravlo_entry_##field##_w(struct ravlo_entry *e)                               \
    {                                                                                            \
        return (e->set_flags & flag) ? aes_get_wcs(&e->field) : nullptr;                         \
    }                                                                                            \
    void ravlo_entry_set_##field(struct ravlo_entry *e, const char *s)                          \
    {                                                                                            \
        aes_set_mbs(&e->field, s);                                                               \
        mark_link(e, flag, s != nullptr);                                                        \
    }                                                                                            \
    void ravlo_entry_copy_##field(struct ravlo_entry *e, const char *s)                         \
    {                                                                                            \
        aes_copy_mbs(&e->field, s);                                                              \
        mark_link(e, flag, s != nullptr);                                                        \
    }                                                                                            \
    void ravlo_entry_copy_##field##_w(struct ravlo_entry *e, const wchar_t *w)                  \
    {                                                                                            \
        aes_copy_wcs(&e->field, w);                                                              \
        mark_link(e, flag, w != nullptr);                                                        \
    }                                                                                            \
    int ravlo_entry_update_##field##_utf8(struct ravlo_entry *e, const char *s)                 \
    {                                                                                            \
        mark_link(e, flag, s != nullptr);                                                        \
        return aes_update_utf8(&e->field, s);                                                    \
    }

RAVLO_ENTRY_LINK_ACCESSORS(hardlink, ENTRY_HAS_HARDLINK)
RAVLO_ENTRY_LINK_ACCESSORS(symlink, ENTRY_HAS_SYMLINK)
#undef RAVLO_ENTRY_LINK_ACCESSORS

void ravlo_entry_set_link(struct ravlo_entry *e, const char *s) { aes_set_mbs(link_field(e), s); }
// The target is chosen at the time of the call. After ravlo_entry_copy_symlink with a text this
// replaces the symlink; after the same call with null the symlink bit is clear, so the text goes
// to the hardlink.
void ravlo_entry_copy_link(struct ravlo_entry *e, const char *s) { aes_copy_mbs(link_field(e), s); }

void ravlo_entry_copy_link_w(struct ravlo_entry *e, const wchar_t *w)
{
    // Takes the wide form of the text but follows the same choice of target, so an entry that is
    // to be a symlink needs its symlink set before this call.
    aes_copy_wcs(link_field(e), w);
}

int ravlo_entry_update_link_utf8(struct ravlo_entry *e, const char *s)
{
    // The result is passed through from aes_update_utf8 unchanged, and the presence bits are not
    // touched whatever it is.
    return aes_update_utf8(link_field(e), s);
}

// Has no presence bit and only this narrow form here, with no wide or UTF-8 variant. It is still
// released by ravlo_entry_clear and carried over by ravlo_entry_clone like the other texts.
const char *ravlo_entry_sourcepath(struct ravlo_entry *e) { return aes_get_mbs(&e->sourcepath); }

void ravlo_entry_copy_sourcepath(struct ravlo_entry *e, const char *s)
{
    aes_copy_mbs(&e->sourcepath, s);
}
