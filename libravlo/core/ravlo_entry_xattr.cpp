// Extended attributes of an entry: a list with the newest attribute first.
#include <cstdlib>
#include <cstring>

#include "core/ravlo_entry_private.h"
#include "core/ravlo_private.h"

void ravlo_entry_xattr_clear(struct ravlo_entry *entry)
{
    ravlo_xattr_node *node = entry->xattr_list;
    while (node != nullptr) {
        ravlo_xattr_node *next = node->next;
        free(node->name);
        free(node->value);
        free(node);
        node = next;
    }
    entry->xattr_list = nullptr;
    // The cursor may still point at a freed node, so it is cleared with the list.
    entry->xattr_cursor = nullptr;
}

// Names are not compared, so adding one twice keeps two nodes. Without memory for the node or its
// name the list stays as it was.
void ravlo_entry_xattr_add_entry(struct ravlo_entry *entry, const char *name, const void *value,
                                 size_t size)
{
    auto *node = static_cast<ravlo_xattr_node *>(calloc(1, sizeof(ravlo_xattr_node)));
    if (node == nullptr)
        return;
    node->name = strdup(name != nullptr ? name : "");
    if (node->name == nullptr) {
        free(node);
        return;
    }
    // calloc left value null and size 0; size is set only after the copy, so it never claims bytes
    // that value does not hold.
    if (value != nullptr && size > 0) {
        node->value = malloc(size);
        if (node->value != nullptr) {
            memcpy(node->value, value, size);
            node->size = size;
        }
    }
    node->next = entry->xattr_list;
    entry->xattr_list = node;
}

int ravlo_entry_xattr_count(const struct ravlo_entry *entry)
{
    int count = 0;
    for (const ravlo_xattr_node *n = entry->xattr_list; n != nullptr; n = n->next)
        ++count;
    return count;
}

// Starts a walk with ravlo_entry_xattr_next. Attributes added later go in at the head, so that
// walk misses them.
int ravlo_entry_xattr_reset(struct ravlo_entry *entry)
{
    entry->xattr_cursor = entry->xattr_list;
    return ravlo_entry_xattr_count(entry);
}

// Hands out the node's own pointers, which ravlo_entry_xattr_clear frees. After adding a, then b,
// and a reset, the calls give b, a, then RAVLO_WARN with null outputs.
int ravlo_entry_xattr_next(struct ravlo_entry *entry, const char **name, const void **value,
                           size_t *size)
{
    ravlo_xattr_node *node = entry->xattr_cursor;
    if (node == nullptr) {
        *name = nullptr;
        *value = nullptr;
        *size = 0;
        return RAVLO_WARN;
    }
    *name = node->name;
    *value = node->value;
    *size = node->size;
    entry->xattr_cursor = node->next;
    return RAVLO_OK;
}
