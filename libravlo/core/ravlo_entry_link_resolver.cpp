// The hard-link resolver: recognises the names of one multiply-linked file by
// device and inode and rewrites (or holds back) entries the way the output
// format stores hard links.
//
// tar stores later names as links without data; mtree names the first path
// but keeps the size; new ASCII cpio puts the data on the last name only; the
// portable cpio format stores every name in full.
#include <cstdint>
#include <memory>
#include <new>
#include <unordered_map>

#include "core/ravlo_entry_private.h"
#include "core/ravlo_file_identity.h"
#include "core/ravlo_owners.h"
#include "core/ravlo_private.h"

namespace {

constexpr int LINK_STRATEGY_TAR = 0;
constexpr int LINK_STRATEGY_MTREE = 1;
constexpr int LINK_STRATEGY_OLD_CPIO = 2;
constexpr int LINK_STRATEGY_NEW_CPIO = 3;

} // namespace

struct ravlo_link_node {
    int64_t links_left;      // names of the file not yet seen
    unique_entry first_seen; // its path name is the target of later links
    unique_entry held;       // the name held back (new ASCII cpio)
};

struct ravlo_entry_linkresolver {
    // The files with names still to come, by device and inode.
    std::unordered_map<ravlo_file_identity, std::unique_ptr<ravlo_link_node>,
                       ravlo_file_identity_hash>
        nodes;
    // What the previous call returned stays readable until the next one.
    std::unique_ptr<ravlo_link_node> retired;
    int strategy = LINK_STRATEGY_TAR;
};

namespace {

ravlo_file_identity identity_of(const ravlo_entry *entry)
{
    return {ravlo_entry_dev(entry), ravlo_entry_ino64(entry)};
}

// The node of the file `entry` names, when an earlier name of it was seen;
// it is retired (taken out of the table, readable until the next call)
// once this was its last name.
ravlo_link_node *find_entry(ravlo_entry_linkresolver *res, const ravlo_entry *entry)
{
    res->retired.reset();
    auto found = res->nodes.find(identity_of(entry));
    if (found == res->nodes.end())
        return nullptr;
    ravlo_link_node *node = found->second.get();
    if (--node->links_left > 0)
        return node;
    res->retired = std::move(found->second);
    res->nodes.erase(found);
    return node;
}

ravlo_link_node *insert_entry(ravlo_entry_linkresolver *res, const ravlo_entry *entry)
{
    unique_entry first(ravlo_entry_clone(entry));
    if (first == nullptr)
        return nullptr;
    auto node = std::unique_ptr<ravlo_link_node>(new (std::nothrow) ravlo_link_node{
        static_cast<int64_t>(ravlo_entry_nlink(entry)) - 1, std::move(first), nullptr});
    if (node == nullptr)
        return nullptr;
    ravlo_link_node *p = node.get();
    res->nodes.emplace(identity_of(entry), std::move(node));
    return p;
}

// Takes some node out of the table and retires it; none when it is empty.
ravlo_link_node *next_node(ravlo_entry_linkresolver *res)
{
    res->retired.reset();
    if (res->nodes.empty())
        return nullptr;
    auto it = res->nodes.begin();
    res->retired = std::move(it->second);
    res->nodes.erase(it);
    return res->retired.get();
}

void make_link_without_data(ravlo_entry *entry, ravlo_link_node *node)
{
    ravlo_entry_unset_size(entry);
    ravlo_entry_copy_hardlink(entry, ravlo_entry_pathname(node->first_seen.get()));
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
    return new (std::nothrow) ravlo_entry_linkresolver;
}

void ravlo_entry_linkresolver_set_strategy(struct ravlo_entry_linkresolver *res, int format_code)
{
    switch (format_code & RAVLO_FORMAT_BASE_MASK) {
    case RAVLO_FORMAT_MTREE:
        res->strategy = LINK_STRATEGY_MTREE;
        break;
    // ar and zip have no hard links: every name of a file is a member with
    // its data.
    case RAVLO_FORMAT_AR:
    case RAVLO_FORMAT_ZIP:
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
        if (node != nullptr)
            *entry = node->held.release();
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
            ravlo_entry_copy_hardlink(*entry, ravlo_entry_pathname(node->first_seen.get()));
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
                node->held.reset(*entry);
                *entry = nullptr;
            }
            return;
        }
        // The name held so far goes out without data; the incoming one
        // takes its place and, if it is the last name, carries the data.
        ravlo_entry *earlier = node->held.release();
        node->held.reset(*entry);
        *entry = earlier;
        if (earlier != nullptr)
            make_link_without_data(earlier, node);
        if (node->links_left <= 0)
            *spare = node->held.release();
        return;
    }
    case LINK_STRATEGY_OLD_CPIO:
    default:
        return;
    }
}

void ravlo_entry_linkresolver_free(struct ravlo_entry_linkresolver *res) { delete res; }
