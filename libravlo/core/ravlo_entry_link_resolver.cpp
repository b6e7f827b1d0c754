// The hard-link resolver: recognises the names of one multiply-linked file by
// device and inode and rewrites (or holds back) entries the way the output
// format stores hard links.
//
// tar stores later names as links without data; mtree names the first path
// but keeps the size; new ASCII cpio puts the data on the last name only; the
// portable cpio format stores every name in full.
#include <cstdint>
#include <cstdlib>

#include "core/ravlo_entry_private.h"
#include "core/ravlo_private.h"

namespace {

constexpr int LINK_STRATEGY_TAR = 0;
constexpr int LINK_STRATEGY_MTREE = 1;
constexpr int LINK_STRATEGY_OLD_CPIO = 2;
constexpr int LINK_STRATEGY_NEW_CPIO = 3;

constexpr unsigned INITIAL_BUCKETS = 1024;

} // namespace

struct ravlo_link_node {
    ravlo_link_node *next;
    ravlo_link_node *previous;
    int64_t links_left; // names of the file not yet seen
    uint32_t hash;
    ravlo_entry *first_seen; // its path name is the target of later links
    ravlo_entry *held;
};

struct ravlo_entry_linkresolver {
    ravlo_link_node **buckets;
    ravlo_link_node *retired; // what the previous call returned stays readable
    unsigned node_count;
    unsigned bucket_count;
    int strategy;
};

namespace {

uint32_t link_hash(const ravlo_entry *entry)
{
    // Fold the whole 64-bit device number in: only the bucket depends on it,
    // identity is decided by the full numbers.
    uint64_t dev = static_cast<uint64_t>(ravlo_entry_dev(entry));
    uint32_t dev32 = static_cast<uint32_t>(dev ^ (dev >> 32));
    return dev32 ^ static_cast<uint32_t>(static_cast<uint64_t>(ravlo_entry_ino64(entry)));
}

bool same_file(const ravlo_link_node *node, const ravlo_entry *entry, uint32_t hash)
{
    return node->hash == hash && ravlo_entry_dev(node->first_seen) == ravlo_entry_dev(entry) &&
           ravlo_entry_ino64(node->first_seen) == ravlo_entry_ino64(entry);
}

void unlink_node(ravlo_entry_linkresolver *res, ravlo_link_node *node)
{
    if (node->previous != nullptr)
        node->previous->next = node->next;
    else
        res->buckets[node->hash % res->bucket_count] = node->next;
    if (node->next != nullptr)
        node->next->previous = node->previous;
    node->next = node->previous = nullptr;
    --res->node_count;
}

void push_node(ravlo_link_node **buckets, unsigned bucket_count, ravlo_link_node *node)
{
    ravlo_link_node **head = &buckets[node->hash % bucket_count];
    node->previous = nullptr;
    node->next = *head;
    if (*head != nullptr)
        (*head)->previous = node;
    *head = node;
}

void free_retired(ravlo_entry_linkresolver *res, bool with_held)
{
    ravlo_link_node *node = res->retired;
    if (node == nullptr)
        return;
    ravlo_entry_free(node->first_seen);
    if (with_held)
        ravlo_entry_free(node->held);
    free(node);
    res->retired = nullptr;
}

ravlo_link_node *find_entry(ravlo_entry_linkresolver *res, const ravlo_entry *entry)
{
    free_retired(res, true);
    uint32_t hash = link_hash(entry);
    for (ravlo_link_node *node = res->buckets[hash % res->bucket_count]; node != nullptr;
         node = node->next) {
        if (!same_file(node, entry, hash))
            continue;
        if (--node->links_left > 0)
            return node;
        unlink_node(res, node);
        res->retired = node;
        return node;
    }
    return nullptr;
}

// Doubling keeps chains short; when memory is short the table simply keeps
// its size and works on with longer chains.
void grow_table(ravlo_entry_linkresolver *res)
{
    unsigned new_count;
    if (__builtin_mul_overflow(res->bucket_count, 2u, &new_count))
        return;
    auto **grown = static_cast<ravlo_link_node **>(calloc(new_count, sizeof(ravlo_link_node *)));
    if (grown == nullptr)
        return;
    for (unsigned i = 0; i < res->bucket_count; ++i) {
        ravlo_link_node *node = res->buckets[i];
        while (node != nullptr) {
            ravlo_link_node *next = node->next;
            push_node(grown, new_count, node);
            node = next;
        }
    }
    free(res->buckets);
    res->buckets = grown;
    res->bucket_count = new_count;
}

ravlo_link_node *insert_entry(ravlo_entry_linkresolver *res, const ravlo_entry *entry)
{
    auto *node = static_cast<ravlo_link_node *>(calloc(1, sizeof(ravlo_link_node)));
    if (node == nullptr)
        return nullptr;
    node->first_seen = ravlo_entry_clone(entry);
    if (node->first_seen == nullptr) {
        free(node);
        return nullptr;
    }
    if (res->node_count > 2 * res->bucket_count)
        grow_table(res);
    node->hash = link_hash(entry);
    node->links_left = static_cast<int64_t>(ravlo_entry_nlink(entry)) - 1;
    push_node(res->buckets, res->bucket_count, node);
    ++res->node_count;
    return node;
}

// Takes the first node of the table out and retires it. Its held entry is
// not freed with the previous retired node: the previous call handed it out.
ravlo_link_node *next_node(ravlo_entry_linkresolver *res)
{
    free_retired(res, false);
    for (unsigned i = 0; i < res->bucket_count; ++i) {
        ravlo_link_node *node = res->buckets[i];
        if (node == nullptr)
            continue;
        unlink_node(res, node);
        res->retired = node;
        return node;
    }
    return nullptr;
}

void make_link_without_data(ravlo_entry *entry, ravlo_link_node *node)
{
    ravlo_entry_unset_size(entry);
    ravlo_entry_copy_hardlink(entry, ravlo_entry_pathname(node->first_seen));
}

bool passes_unchanged(const ravlo_entry *entry)
{
    // A link count of 0 says the count is unknown (many archive formats do
    // not record one, nor an inode): treating such entries as links would
    // turn every file with the same zero identity into a link to the first.
    unsigned nlink = ravlo_entry_nlink(entry);
    if (nlink <= 1)
        return true;
    mode_t type = ravlo_entry_filetype(entry);
    return type == RAVLO_IFDIR || type == RAVLO_IFBLK || type == RAVLO_IFCHR;
}

} // namespace

struct ravlo_entry_linkresolver *ravlo_entry_linkresolver_new(void)
{
    auto *res = static_cast<ravlo_entry_linkresolver *>(calloc(1, sizeof(ravlo_entry_linkresolver)));
    if (res == nullptr)
        return nullptr;
    res->buckets = static_cast<ravlo_link_node **>(calloc(INITIAL_BUCKETS, sizeof(ravlo_link_node *)));
    if (res->buckets == nullptr) {
        free(res);
        return nullptr;
    }
    res->bucket_count = INITIAL_BUCKETS;
    res->strategy = LINK_STRATEGY_TAR;
    return res;
}

void ravlo_entry_linkresolver_set_strategy(struct ravlo_entry_linkresolver *res, int format_code)
{
    switch (format_code & RAVLO_FORMAT_BASE_MASK) {
    case RAVLO_FORMAT_MTREE:
        res->strategy = LINK_STRATEGY_MTREE;
        break;
    // ar has no hard links: every name of a file is a member with its data.
    case RAVLO_FORMAT_AR:
        res->strategy = LINK_STRATEGY_OLD_CPIO;
        break;
    case RAVLO_FORMAT_CPIO:
        if (format_code == RAVLO_FORMAT_CPIO_SVR4_NOCRC || format_code == RAVLO_FORMAT_CPIO_SVR4_CRC)
            res->strategy = LINK_STRATEGY_NEW_CPIO;
        else
            res->strategy = LINK_STRATEGY_OLD_CPIO;
        break;
    default:
        res->strategy = LINK_STRATEGY_TAR;
        break;
    }
}

void ravlo_entry_linkify(struct ravlo_entry_linkresolver *res, struct ravlo_entry **entry,
                         struct ravlo_entry **spare)
{
    *spare = nullptr;
    if (res == nullptr)
        return;
    if (*entry == nullptr) {
        ravlo_link_node *node = next_node(res);
        if (node != nullptr) {
            *entry = node->held;
            node->held = nullptr;
        }
        return;
    }
    if (passes_unchanged(*entry))
        return;

    switch (res->strategy) {
    case LINK_STRATEGY_TAR:
    case LINK_STRATEGY_MTREE: {
        ravlo_link_node *node = find_entry(res, *entry);
        if (node != nullptr) {
            if (res->strategy == LINK_STRATEGY_TAR)
                ravlo_entry_unset_size(*entry);
            ravlo_entry_copy_hardlink(*entry, ravlo_entry_pathname(node->first_seen));
        } else {
            insert_entry(res, *entry);
        }
        return;
    }
    case LINK_STRATEGY_NEW_CPIO: {
        ravlo_link_node *node = find_entry(res, *entry);
        if (node == nullptr) {
            node = insert_entry(res, *entry);
            if (node != nullptr) {
                node->held = *entry;
                *entry = nullptr;
            }
            return;
        }
        // The name held so far goes out without data; the incoming one
        // takes its place and, if it is the last name, carries the data.
        ravlo_entry *earlier = node->held;
        node->held = *entry;
        *entry = earlier;
        if (earlier != nullptr)
            make_link_without_data(earlier, node);
        if (node->links_left <= 0) {
            *spare = node->held;
            node->held = nullptr;
        }
        return;
    }
    case LINK_STRATEGY_OLD_CPIO:
    default:
        return;
    }
}

void ravlo_entry_linkresolver_free(struct ravlo_entry_linkresolver *res)
{
    if (res == nullptr)
        return;
    ravlo_link_node *node;
    while ((node = next_node(res)) != nullptr) {
        ravlo_entry_free(node->held);
        node->held = nullptr;
    }
    free_retired(res, true);
    free(res->buckets);
    free(res);
}
