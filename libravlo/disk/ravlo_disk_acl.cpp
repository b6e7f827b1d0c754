// POSIX ACLs between entries and the file system: libacl's entries turned
// into entry nodes and back.
#include <acl/libacl.h>
#include <cstdint>
#include <sys/acl.h>

#include "disk/ravlo_disk_acl.h"
#include "libravlo/ravlo.h"
#include "libravlo/ravlo_entry.h"

namespace {

// A Linux ACL is stored in one attribute of at most 64 KiB, 8 bytes an
// entry after a 4-byte header. Larger ones cannot be set, and libacl takes
// time that grows with the square of the count to build them.
constexpr int ACL_ENTRIES_MAX = (65536 - 4) / 8;

struct tag_pair {
    acl_tag_t system;
    int entry;
};

// Searched in both directions, by entry_tag and by system_tag, so a new tag needs just one row
// here.
constexpr tag_pair tags[] = {
    {ACL_USER_OBJ, RAVLO_ACL_USER_OBJ}, {ACL_USER, RAVLO_ACL_USER},
    {ACL_GROUP_OBJ, RAVLO_ACL_GROUP_OBJ}, {ACL_GROUP, RAVLO_ACL_GROUP},
    {ACL_MASK, RAVLO_ACL_MASK},         {ACL_OTHER, RAVLO_ACL_OTHER},
};

int entry_tag(acl_tag_t system)
{
    for (const tag_pair &t : tags)
        if (t.system == system)
            return t.entry;
    // __ravlo_acl_to_entry skips an entry whose tag comes back as 0.
    return 0;
}

acl_tag_t system_tag(int entry)
{
    for (const tag_pair &t : tags)
        if (t.entry == entry)
            return t.system;
    // Makes __ravlo_acl_from_entry refuse the whole ACL, where the other direction merely skips
    // the entry.
    return ACL_UNDEFINED_TAG;
}

struct perm_pair {
    acl_perm_t system;
    int entry;
};

constexpr perm_pair perms[] = {
    {ACL_READ, RAVLO_ACL_READ}, {ACL_WRITE, RAVLO_ACL_WRITE}, {ACL_EXECUTE, RAVLO_ACL_EXECUTE}};

int entry_perms(acl_entry_t e)
{
    acl_permset_t set;
    // A permission set that cannot be read grants nothing.
    if (acl_get_permset(e, &set) != 0)
        return 0;
    int bits = 0;
    for (const perm_pair &p : perms)
        if (acl_get_perm(set, p.system) == 1)
            bits |= p.entry;
    return bits;
}

// The uid or gid of a named entry; -1 when it has none.
int64_t entry_qualifier(acl_entry_t e)
{
    c_owner<void, acl_free> q(acl_get_qualifier(e));
    if (q == nullptr)
        return -1;
    // The number is copied out before q frees libacl's copy. id_t is unsigned on Linux, so even
    // the largest id stays positive in 64 bits and cannot be mistaken for the -1 above.
    return static_cast<int64_t>(*static_cast<const id_t *>(q.get()));
}

// Calls `visit(entry)` for every entry of the ACL.
template <typename Visit>
void for_each_entry(acl_t acl, Visit visit)
{
    acl_entry_t e;
    // acl_get_entry gives 1 for an entry, 0 at the end and -1 on error, so an error ends the walk
    // like the end does.
    for (int r = acl_get_entry(acl, ACL_FIRST_ENTRY, &e); r == 1;
         r = acl_get_entry(acl, ACL_NEXT_ENTRY, &e))
        visit(e);
}

bool add_acl_entry(acl_t *acl, acl_tag_t tag, int bits, const id_t *qualifier)
{
    acl_entry_t e;
    acl_permset_t set;
    // The order matters: libacl accepts a qualifier only on an entry already tagged as a named
    // user or group. The permissions are cleared before the wanted ones are added.
    if (acl_create_entry(acl, &e) != 0 || acl_set_tag_type(e, tag) != 0 ||
        (qualifier != nullptr && acl_set_qualifier(e, qualifier) != 0) ||
        acl_get_permset(e, &set) != 0 || acl_clear_perms(set) != 0)
        return false;
    for (const perm_pair &p : perms)
        if ((bits & p.entry) != 0 && acl_add_perm(set, p.system) != 0)
            return false;
    return acl_set_permset(e, set) == 0;
}

} // namespace

int __ravlo_acl_mask(acl_t acl)
{
    // -1 means that there is no mask, which differs from a mask of 0 that denies everything.
    int mask = -1;
    for_each_entry(acl, [&](acl_entry_t e) {
        acl_tag_t tag;
        if (acl_get_tag_type(e, &tag) == 0 && tag == ACL_MASK)
            mask = entry_perms(e);
    });
    return mask;
}

void __ravlo_acl_to_entry(struct ravlo *names_from, acl_t acl, int type, struct ravlo_entry *entry)
{
    const bool access = type == RAVLO_ACL_TYPE_ACCESS;
    // acl_equiv_mode gives 0 when the ACL says no more than the file mode does, so there is
    // nothing to add to the entry.
    if (access && acl_equiv_mode(acl, nullptr) == 0)
        return;
    const int mask = __ravlo_acl_mask(acl);
    for_each_entry(acl, [&](acl_entry_t e) {
        acl_tag_t system;
        if (acl_get_tag_type(e, &system) != 0)
            return;
        const int tag = entry_tag(system);
        int bits = entry_perms(e);
        // In an access ACL the owner and other permissions are already in the file mode. A default
        // ACL has no mode to carry them, so there they are kept.
        if (tag == 0 || (access && (tag == RAVLO_ACL_USER_OBJ || tag == RAVLO_ACL_OTHER)))
            return;
        // Beside a mask, the mode's group bits show the mask and not the owning group's own
        // permissions. The entry gets what is in force: rwx under a mask of r-x gives 7 & 5 = 5.
        if (access && tag == RAVLO_ACL_GROUP_OBJ && mask >= 0)
            bits &= mask;
        int64_t id = -1;
        const char *name = nullptr;
        if (tag == RAVLO_ACL_USER || tag == RAVLO_ACL_GROUP) {
            id = entry_qualifier(e);
            // A named entry without its id would apply to nobody in particular, so it is left out.
            if (id < 0)
                return;
            name = tag == RAVLO_ACL_USER ? ravlo_read_disk_uname(names_from, id)
                                         : ravlo_read_disk_gname(names_from, id);
        }
        ravlo_entry_acl_add_entry(entry, type, bits, tag, static_cast<int>(id), name);
    });
}

// Returns the ACL with *problem null, or an empty owner with *problem set to a fixed text that the
// caller need not free.
unique_acl __ravlo_acl_from_entry(struct ravlo_entry *entry, int type, mode_t mode,
                                  const acl_id_lookups &ids, const char **problem)
{
    const bool access = type == RAVLO_ACL_TYPE_ACCESS;
    // An access ACL gets three more entries, made from the mode. The limit is 65532 / 8 = 8191, so
    // 8188 listed entries still pass and 8189 do not.
    const int count = ravlo_entry_acl_count(entry, type) + (access ? 0 : 3);
    if (count > ACL_ENTRIES_MAX) {
        *problem = "ACL too large";
        return nullptr;
    }
    *problem = "Out of memory";
    unique_acl owner(acl_init(count));
    if (owner == nullptr)
        return nullptr;
    // libacl may move the ACL when it grows; the owner follows it.
    auto grow = [&](auto op) {
        // Released first, because op may replace the handle and the owner would then free the old
        // one. The handle goes back even when op fails, so it is not leaked.
        acl_t acl = owner.release();
        bool ok = op(&acl);
        owner.reset(acl);
        return ok;
    };
    auto add = [&](acl_tag_t tag, int bits, const id_t *qualifier) {
        return grow([&](acl_t *acl) { return add_acl_entry(acl, tag, bits, qualifier); });
    };
    auto fail = [&](const char *why) {
        *problem = why;
        return unique_acl();
    };

    bool named = false, has_mask = false;
    // Mode 0754 gives the owner 7, the group 5 and others 4.
    if (access && (!add(ACL_USER_OBJ, (mode >> 6) & 07, nullptr) ||
                   !add(ACL_GROUP_OBJ, (mode >> 3) & 07, nullptr) ||
                   !add(ACL_OTHER, mode & 07, nullptr)))
        return fail("Out of memory");
    // Rewinds the entry's list, which the loop below then reads to its end; an earlier walk may
    // have left it partway.
    ravlo_entry_acl_reset(entry, type);
    int node_type, bits, tag, id;
    const char *name;
    while (ravlo_entry_acl_next(entry, type, &node_type, &bits, &tag, &id, &name) == RAVLO_OK) {
        if (access && (tag == RAVLO_ACL_USER_OBJ || tag == RAVLO_ACL_GROUP_OBJ ||
                       tag == RAVLO_ACL_OTHER))
            continue; // given by the mode above
        const acl_tag_t system = system_tag(tag);
        if (system == ACL_UNDEFINED_TAG)
            return fail("Invalid ACL entry");
        id_t qualifier = 0;
        const id_t *q = nullptr;
        if (tag == RAVLO_ACL_USER || tag == RAVLO_ACL_GROUP) {
            // The lookup turns the archive's name and id into a local id. One unknown name refuses
            // the whole ACL, since dropping the entry would change who has access.
            const int64_t local = tag == RAVLO_ACL_USER ? ids.user(ids.user_data, name, id)
                                                        : ids.group(ids.group_data, name, id);
            if (local < 0 || local > INT32_MAX)
                return fail(tag == RAVLO_ACL_USER ? "ACL names an unknown user"
                                                  : "ACL names an unknown group");
            // Declared inside the loop but outside this block, so q still points to a live value
            // when add reads it.
            qualifier = static_cast<id_t>(local);
            q = &qualifier;
            named = true;
        }
        has_mask = has_mask || tag == RAVLO_ACL_MASK;
        if (!add(system, bits, q))
            return fail("Out of memory");
    }
    // A mask is required beside named entries; one an archive left out is
    // the union of the group class, as setfacl would compute it.
    if (named && !has_mask && !grow([](acl_t *acl) { return acl_calc_mask(acl) == 0; }))
        return fail("Invalid ACL");
    // Catches what single additions do not, such as two entries for the same user or a default ACL
    // lacking its owner entry.
    if (acl_valid(owner.get()) != 0)
        return fail("Invalid ACL");
    *problem = nullptr;
    return owner;
}
