// POSIX.1e access-control lists of an entry: the node list, iteration, and
// the text form in both directions.
//
// The owner, owning-group and other access entries are never nodes: they are
// the permission bits of the mode, so an entry whose ACL says no more than
// its mode has no nodes and no ACL text.
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string_view>

#include "core/ravlo_endian.h"
#include "core/ravlo_entry_private.h"
#include "core/ravlo_private.h"

namespace {

// Keeps an entry's ACL as a linked list in insertion order, plus a hash index over the same nodes
// once the list is long. Callers' adds and parsed text meet in acl_add_node, which rewrites three
// mode bits or finds or appends a node; the public adders then set its name. Iteration needs a
// reset first and yields the mode entries before the nodes, its position held in the entry. The
// text writer uses the same order and leaves its result in acl_text_cache, freed by the next
// write, node add or clear.
bool is_mode_tag(int tag)
{
    return tag == RAVLO_ACL_USER_OBJ || tag == RAVLO_ACL_GROUP_OBJ || tag == RAVLO_ACL_OTHER;
}

// Leaves acl_cursor alone, so a caller must reset it as ravlo_entry_acl_clear does, or it would
// point at a freed node.
void free_acl_nodes(ravlo_entry *entry)
{
    ravlo_acl_node *node = entry->acl_list;
    while (node != nullptr) {
        // The link is read before the node is freed, and the name's own storage is released while
        // the node still exists.
        ravlo_acl_node *next = node->next;
        aes_clean(&node->name);
        free(node);
        node = next;
    }
    entry->acl_list = nullptr;
    entry->acl_tail = nullptr;
    entry->acl_node_count = 0;
    free(entry->acl_buckets);
    entry->acl_buckets = nullptr;
    entry->acl_bucket_count = 0;
}

// Short lists are searched directly; the index pays off only beyond this.
constexpr size_t ACL_INDEX_THRESHOLD = 32;

// Mixes the three key parts in a fixed order; find_acl_node and index_node must both hash this
// way, or an indexed node would not be found. The id is widened through uint32_t so that -1 hashes
// as 0xffffffff rather than sign-extending.
size_t acl_key_hash(int type, int tag, int id)
{
    uint64_t h = static_cast<uint32_t>(id);
    h = h * 0x9e3779b97f4a7c15ULL + static_cast<uint32_t>(tag);
    h = h * 0x9e3779b97f4a7c15ULL + static_cast<uint32_t>(type);
    return static_cast<size_t>(h ^ (h >> 29));
}

// Pushes the node at the head of its chain. The chain runs through the node's own bucket_next, so
// a node can be in one index at a time.
void index_node(ravlo_acl_node **buckets, size_t bucket_count, ravlo_acl_node *node)
{
    size_t slot = acl_key_hash(node->type, node->tag, node->id) % bucket_count;
    node->bucket_next = buckets[slot];
    buckets[slot] = node;
}

// Builds (or doubles) the index; when memory is short the entry keeps what
// it has and lookups get slower, never wrong.
void grow_acl_index(ravlo_entry *entry)
{
    // The first index has 64 buckets; later calls double it to 128, 256 and so on.
    size_t count = entry->acl_bucket_count == 0 ? 2 * ACL_INDEX_THRESHOLD : 2 * entry->acl_bucket_count;
    auto **buckets = static_cast<ravlo_acl_node **>(calloc(count, sizeof(ravlo_acl_node *)));
    if (buckets == nullptr)
        return;
    // Indexing rewrites the bucket_next of each node, which ruins the old chains. The new table
    // must therefore be allocated before this point, and the old one cannot be kept afterwards.
    for (ravlo_acl_node *n = entry->acl_list; n != nullptr; n = n->next)
        index_node(buckets, count, n);
    free(entry->acl_buckets);
    entry->acl_buckets = buckets;
    entry->acl_bucket_count = count;
}

// Once an index exists it is the only place searched, so a node missing from it would be taken as
// absent and its key added twice.
ravlo_acl_node *find_acl_node(const ravlo_entry *entry, int type, int tag, int id)
{
    if (entry->acl_buckets != nullptr) {
        size_t slot = acl_key_hash(type, tag, id) % entry->acl_bucket_count;
        for (ravlo_acl_node *n = entry->acl_buckets[slot]; n != nullptr; n = n->bucket_next)
            if (n->type == type && n->tag == tag && n->id == id)
                return n;
        return nullptr;
    }
    for (ravlo_acl_node *n = entry->acl_list; n != nullptr; n = n->next)
        if (n->type == type && n->tag == tag && n->id == id)
            return n;
    return nullptr;
}

// A new zero-filled node at the tail of the list; none when memory is short.
ravlo_acl_node *append_acl_node(ravlo_entry *entry, int type, int tag, int id)
{
    // Zero-filling gives the node null links and an empty name, which the callers rely on when
    // they set the name afterwards.
    auto *node = static_cast<ravlo_acl_node *>(calloc(1, sizeof(ravlo_acl_node)));
    if (node == nullptr)
        return nullptr;
    node->type = type;
    node->tag = tag;
    node->id = id;
    // An empty tail means an empty list, so the node becomes the head as well.
    if (entry->acl_tail == nullptr)
        entry->acl_list = node;
    else
        entry->acl_tail->next = node;
    entry->acl_tail = node;
    ++entry->acl_node_count;
    // Indexed before any growth: if the larger table cannot be allocated, the node is still
    // reachable through the present one.
    if (entry->acl_buckets != nullptr)
        index_node(entry->acl_buckets, entry->acl_bucket_count, node);
    // Without an index the limit is 32 nodes, so the 33rd builds 64 buckets. The limit then
    // becomes 128 nodes, and the 129th doubles the table. After a failed allocation the next
    // append tries again.
    size_t limit = entry->acl_buckets != nullptr ? 2 * entry->acl_bucket_count : ACL_INDEX_THRESHOLD;
    if (entry->acl_node_count > limit)
        grow_acl_index(entry);
    return node;
}

// The node the name of an added entry goes to: none when the entry lives in
// the mode bits, its type is unknown or memory is short. Nodes are keyed by
// (type, tag, id), so a second add with the same key updates the first.
ravlo_acl_node *acl_add_node(ravlo_entry *entry, int type, int perms, int tag, int id)
{
    // Only access entries live in the mode; a default entry for the owner, owning group or others
    // falls through and becomes a node.
    if (type == RAVLO_ACL_TYPE_ACCESS && is_mode_tag(tag)) {
        mode_t bits = static_cast<mode_t>(perms & 07);
        switch (tag) {
        case RAVLO_ACL_USER_OBJ:
            // Clears the three bits of one class before setting them, leaving the rest of the mode
            // as it was: 0644 with owner permissions 7 becomes 0044 | 0700 = 0744.
            entry->mode = (entry->mode & ~static_cast<mode_t>(0700)) | (bits << 6);
            break;
        case RAVLO_ACL_GROUP_OBJ:
            entry->mode = (entry->mode & ~static_cast<mode_t>(0070)) | (bits << 3);
            break;
        default:
            entry->mode = (entry->mode & ~static_cast<mode_t>(0007)) | bits;
            break;
        }
        entry->stat_valid = 0; // the mode changed under the status record
        return nullptr;
    }
    // Compared for equality, not as a mask, so a combination of both types is refused and each
    // node has exactly one type.
    if (type != RAVLO_ACL_TYPE_ACCESS && type != RAVLO_ACL_TYPE_DEFAULT)
        return nullptr;

    // The cached text no longer describes the list once a node is added or updated. A pointer
    // handed out earlier by ravlo_entry_acl_text_w dies here.
    free(entry->acl_text_cache);
    entry->acl_text_cache = nullptr;

    ravlo_acl_node *node = find_acl_node(entry, type, tag, id);
    if (node == nullptr)
        node = append_acl_node(entry, type, tag, id);
    // The permissions are stored unmasked, which is why __ravlo_entry_acl_mask reduces them to
    // three bits when reading.
    if (node != nullptr)
        node->perms = perms;
    return node;
}

/* ---- Text output --------------------------------------------------------- */

constexpr const char *ACL_TEXT_NO_MEMORY = "No memory to generate the text version of the ACL";

// A wide-character buffer that grows as the text is written; running out of
// memory here ends the process, as the text cannot be given up half-built.
class wide_text_builder {
  public:
    wide_text_builder() = default;
    // Copying is disabled because two builders would free the same buffer.
    wide_text_builder(const wide_text_builder &) = delete;
    wide_text_builder &operator=(const wide_text_builder &) = delete;
    ~wide_text_builder() { free(buffer_); }

    void append(const wchar_t *text, size_t count)
    {
        // Reserving comes first since it may move buffer_; the write position is worked out only
        // afterwards.
        reserve(count);
        wmemcpy(buffer_ + length_, text, count);
        length_ += count;
    }
    void append(const wchar_t *text) { append(text, wcslen(text)); }
    void append(wchar_t c) { append(&c, 1); }
    void append_decimal(long long value)
    {
        wchar_t digits[24];
        size_t n = 0;
        // Negating in unsigned arithmetic also handles the most negative value, whose magnitude
        // does not fit in a long long.
        unsigned long long v = value < 0 ? 0ULL - static_cast<unsigned long long>(value)
                                         : static_cast<unsigned long long>(value);
        do {
            // Digits are filled from the end of the array: 405 puts 5 at index 23, 0 at 22 and 4
            // at 21, and three characters from index 21 are then appended. The loop runs at least
            // once, so 0 gives "0".
            digits[sizeof digits / sizeof digits[0] - 1 - n++] = static_cast<wchar_t>(L'0' + v % 10);
            v /= 10;
        } while (v != 0);
        if (value < 0)
            append(L'-');
        append(digits + sizeof digits / sizeof digits[0] - n, n);
    }
    bool empty() const { return length_ == 0; }
    // Hands over the terminated text.
    wchar_t *release()
    {
        // Makes room for the terminator and guarantees a buffer even if nothing was appended, so
        // the result is not null.
        reserve(1);
        buffer_[length_] = L'\0';
        wchar_t *text = buffer_;
        // Ownership passes to the caller, who must release the text with free(). Clearing the
        // members keeps the destructor from freeing it too.
        buffer_ = nullptr;
        length_ = capacity_ = 0;
        return text;
    }

  private:
    void reserve(size_t extra)
    {
        size_t needed;
        // One extra character is always counted for the terminator, and both additions are checked
        // so that a wrapped sum cannot pass as a small request.
        if (__builtin_add_overflow(length_, extra, &needed) ||
            __builtin_add_overflow(needed, 1, &needed))
            __ravlo_errx(1, ACL_TEXT_NO_MEMORY);
        if (needed <= capacity_)
            return;
        size_t capacity = capacity_ < 64 ? 64 : capacity_;
        // Doubling keeps repeated one-character appends cheap. With 60 characters held and 10 more
        // wanted, 71 are needed and the capacity goes from 64 to 128.
        while (capacity < needed) {
            if (__builtin_mul_overflow(capacity, 2, &capacity))
                __ravlo_errx(1, ACL_TEXT_NO_MEMORY);
        }
        size_t bytes;
        if (ravlo_mul_overflows(capacity, sizeof(wchar_t), &bytes))
            __ravlo_errx(1, ACL_TEXT_NO_MEMORY);
        // The old buffer remains valid if this fails, but the process ends in that case, so it is
        // not restored.
        auto *grown = static_cast<wchar_t *>(realloc(buffer_, bytes));
        if (grown == nullptr)
            __ravlo_errx(1, ACL_TEXT_NO_MEMORY);
        buffer_ = grown;
        capacity_ = capacity;
    }

    wchar_t *buffer_ = nullptr;
    size_t length_ = 0;
    size_t capacity_ = 0;
};

// The owner and a named user share a word, as do the two group kinds; the qualifier tells them
// apart, "user::" against "user:bob:". A tag that is not listed gives an empty word.
const wchar_t *tag_word(int tag)
{
    switch (tag) {
    case RAVLO_ACL_USER:
    case RAVLO_ACL_USER_OBJ:
        return L"user";
    case RAVLO_ACL_GROUP:
    case RAVLO_ACL_GROUP_OBJ:
        return L"group";
    case RAVLO_ACL_MASK:
        return L"mask";
    case RAVLO_ACL_OTHER:
        return L"other";
    default:
        return L"";
    }
}

// One entry of the text. `perms` may be a node's 4/2/1 bits or the unshifted
// mode bits of a mode entry: testing 0444, 0222 and 0111 serves both.
// `shown_id` is -1 when no id is to be appended.
void write_acl_entry(wide_text_builder &out, const wchar_t *prefix, int tag, int perms,
                     int node_id, int shown_id, const wchar_t *name)
{
    // Fields are written in the order prefix, tag, qualifier, permissions and optional id. User
    // bob with id 1000 and permissions 5, marked default and with extra ids, gives
    // "default:user:bob:r-x:1000".
    if (prefix != nullptr)
        out.append(prefix);
    out.append(tag_word(tag));
    out.append(L':');
    bool named_kind = tag == RAVLO_ACL_USER || tag == RAVLO_ACL_GROUP;
    if (named_kind) {
        if (name != nullptr) {
            out.append(name);
        } else {
            // A nameless user or group is known only by its id, so the id is
            // the qualifier whether or not the extra-id style was asked for;
            // writing 0 instead would name the superuser.
            out.append_decimal(node_id < 0 ? 0 : node_id);
            // The id has just been written as the qualifier; without this, id 1000 would appear
            // twice, as "user:1000:rwx:1000".
            shown_id = -1;
        }
    }
    out.append(L':');
    // Owning-group bits 0050 work unshifted: 0050 & 0444 is 0040, 0050 & 0222 is 0 and 0050 & 0111
    // is 0010, giving "r-x".
    out.append((perms & 0444) ? L'r' : L'-');
    out.append((perms & 0222) ? L'w' : L'-');
    out.append((perms & 0111) ? L'x' : L'-');
    if (named_kind && shown_id != -1) {
        out.append(L':');
        out.append_decimal(shown_id);
    }
}

void write_acl_node(wide_text_builder &out, ravlo_acl_node *node, int flags, const wchar_t *prefix)
{
    int shown_id = (flags & RAVLO_ACL_STYLE_EXTRA_ID) ? node->id : -1;
    const wchar_t *name = (node->name.forms != 0) ? aes_get_wcs(&node->name) : nullptr;
    // An empty name counts as none, so the id is written in its place instead of an empty
    // qualifier, which would read back as the owner or owning group.
    if (name != nullptr && *name == L'\0')
        name = nullptr;
    write_acl_entry(out, prefix, node->tag, node->perms, node->id, shown_id, name);
}

/* ---- Text parsing -------------------------------------------------------- */

using wide_view = std::wstring_view;

bool is_acl_space(wchar_t c) { return c == L' ' || c == L'\t' || c == L'\n'; }

// Reads one field: leading and trailing white space trimmed, ended by NUL,
// ",", ":" or a line feed; the separator is consumed unless it is the NUL.
const wchar_t *read_acl_field(const wchar_t *p, wide_view *field, wchar_t *separator)
{
    // Line feeds count as white space here, so blank lines before a field are skipped, while a
    // line feed after the field's text ends it.
    while (is_acl_space(*p))
        ++p;
    const wchar_t *start = p;
    while (*p != L'\0' && *p != L',' && *p != L':' && *p != L'\n')
        ++p;
    const wchar_t *end = p;
    // Stops at start, so a field of white space alone becomes an empty view. The view points into
    // the caller's text and is not terminated.
    while (end > start && is_acl_space(end[-1]))
        --end;
    *field = wide_view(start, static_cast<size_t>(end - start));
    *separator = *p;
    // Staying on the NUL lets the parser's outer loop see the end of the text. From " user :rwx"
    // the field is "user", the separator ":" and the returned pointer is at "r".
    if (*p != L'\0')
        ++p;
    return p;
}

// A non-empty run of decimal digits; values beyond INT_MAX saturate.
bool parse_acl_id(wide_view field, int *id)
{
    if (field.empty())
        return false;
    long long value = 0;
    for (wchar_t c : field) {
        if (c < L'0' || c > L'9')
            return false;
        // Once past INT_MAX the value stops growing, so it cannot overflow a long long, but the
        // remaining characters are still checked to be digits. On failure *id is left untouched,
        // which the parser relies on to keep its -1.
        if (value <= INT_MAX)
            value = value * 10 + (c - L'0');
    }
    *id = value > INT_MAX ? INT_MAX : static_cast<int>(value);
    return true;
}

// Letters may come in any order or case and "-" adds nothing, so "r-x" and "XR" give the same
// bits. An empty field or another character fails and leaves *perms unchanged.
bool parse_acl_perms(wide_view field, int *perms)
{
    if (field.empty())
        return false;
    int bits = 0;
    for (wchar_t c : field) {
        switch (c) {
        case L'-':
            break;
        case L'r':
        case L'R':
            bits |= RAVLO_ACL_READ;
            break;
        case L'w':
        case L'W':
            bits |= RAVLO_ACL_WRITE;
            break;
        case L'x':
        case L'X':
            bits |= RAVLO_ACL_EXECUTE;
            break;
        default:
            return false;
        }
    }
    *perms = bits;
    return true;
}

// "u", "us", "use" and "user" all name the user keyword; "users" does not.
bool abbreviates(wide_view field, wide_view keyword)
{
    return !field.empty() && field.size() <= keyword.size() &&
           keyword.substr(0, field.size()) == field;
}

enum class acl_keyword { user, group, other, mask, none };

// The four keywords start with different letters, so even a one-letter abbreviation fits just one
// of them and the order of the tests does not matter.
acl_keyword classify_tag(wide_view field)
{
    if (abbreviates(field, L"user"))
        return acl_keyword::user;
    if (abbreviates(field, L"group"))
        return acl_keyword::group;
    if (abbreviates(field, L"other"))
        return acl_keyword::other;
    if (abbreviates(field, L"mask"))
        return acl_keyword::mask;
    return acl_keyword::none;
}

// "other" and "mask" take their permissions from field 1 (two fields) or,
// after an empty qualifier, from field 2 (three fields).
bool parse_unqualified_perms(const wide_view *fields, size_t count, int *perms)
{
    if (count == 2)
        return parse_acl_perms(fields[1], perms);
    if (count == 3 && fields[1].empty())
        return parse_acl_perms(fields[2], perms);
    // A filled qualifier or a fourth field is refused: "mask:5:rwx" fails, while "mask:rwx" and
    // "mask::rwx" agree.
    return false;
}

} // namespace

/* ---- The list ------------------------------------------------------------ */

void ravlo_entry_acl_clear(struct ravlo_entry *entry)
{
    // The mode is not touched, so the owner, owning-group and other permissions survive a clear.
    free_acl_nodes(entry);
    free(entry->acl_text_cache);
    entry->acl_text_cache = nullptr;
    // The cursor may point at a node just freed; state 0 makes the next iteration call return
    // RAVLO_WARN until a new reset.
    entry->acl_cursor = nullptr;
    entry->acl_iter_state = 0;
}

void ravlo_entry_acl_add_entry(struct ravlo_entry *entry, int type, int permset, int tag, int id,
                               const char *name)
{
    ravlo_acl_node *node = acl_add_node(entry, type, permset, tag, id);
    if (node == nullptr)
        return;
    // The name is replaced even when none is given, because the node may be an existing one still
    // holding an earlier name.
    if (name != nullptr && *name != '\0')
        aes_copy_mbs(&node->name, name);
    else
        aes_copy_mbs(&node->name, nullptr);
}

// The name need not be terminated at length; the text parser passes views into the middle of its
// input.
void ravlo_entry_acl_add_entry_w_len(struct ravlo_entry *entry, int type, int permset, int tag,
                                     int id, const wchar_t *name, size_t length)
{
    ravlo_acl_node *node = acl_add_node(entry, type, permset, tag, id);
    if (node == nullptr)
        return;
    if (name != nullptr && *name != L'\0' && length != 0)
        aes_copy_wcs_len(&node->name, name, length);
    else
        aes_copy_wcs_len(&node->name, nullptr, 0);
}

void ravlo_entry_acl_add_entry_w(struct ravlo_entry *entry, int type, int permset, int tag, int id,
                                 const wchar_t *name)
{
    ravlo_entry_acl_add_entry_w_len(entry, type, permset, tag, id, name,
                                    name != nullptr ? wcslen(name) : 0);
}

// Nodes are appended without searching for their keys, so dest should not already hold any of
// them. The mode entries are not nodes and are not carried over here.
void __ravlo_entry_acl_copy(struct ravlo_entry *dest, const struct ravlo_entry *src)
{
    for (const ravlo_acl_node *n = src->acl_list; n != nullptr; n = n->next) {
        ravlo_acl_node *node = append_acl_node(dest, n->type, n->tag, n->id);
        // A node that cannot be allocated is skipped and the copy goes on; the caller is not told.
        if (node == nullptr)
            continue;
        node->perms = n->perms;
        aes_copy(&node->name, &n->name);
    }
}

int ravlo_entry_acl_count(const struct ravlo_entry *entry, int want_type)
{
    int count = 0;
    for (const ravlo_acl_node *n = entry->acl_list; n != nullptr; n = n->next)
        if (n->type & want_type)
            ++count;
    // The three mode entries count only when some node matches: one named access user gives 4, and
    // a plain mode gives 0. When both types are wanted, a single default node also gives 4.
    if (count > 0 && (want_type & RAVLO_ACL_TYPE_ACCESS))
        count += 3;
    return count;
}

// Returns -1 when there is no mask of this type, which keeps that case apart from a mask granting
// nothing, 0.
int __ravlo_entry_acl_mask(const struct ravlo_entry *entry, int type)
{
    for (const ravlo_acl_node *n = entry->acl_list; n != nullptr; n = n->next)
        if (n->type == type && n->tag == RAVLO_ACL_MASK)
            return n->perms & 07;
    return -1;
}

/* ---- Iteration ----------------------------------------------------------- */

int ravlo_entry_acl_reset(struct ravlo_entry *entry, int want_type)
{
    int count = ravlo_entry_acl_count(entry, want_type);
    // An access count is either 0 or at least 4, so a count above 3 means there is at least one
    // node to iterate over.
    int cutoff = (want_type & RAVLO_ACL_TYPE_ACCESS) ? 3 : 0;
    // The state holds the tag of the next mode entry to deliver, and 0 means there is nothing to
    // iterate.
    entry->acl_iter_state = count > cutoff ? RAVLO_ACL_USER_OBJ : 0;
    entry->acl_cursor = entry->acl_list;
    return count;
}

int ravlo_entry_acl_next(struct ravlo_entry *entry, int want_type, int *type, int *permset,
                         int *tag, int *id, const char **name)
{
    // Each output pointer may be null, in which case that value is left out.
    auto deliver = [&](int t, int p, int g, int i, const char *n) {
        if (type != nullptr)
            *type = t;
        if (permset != nullptr)
            *permset = p;
        if (tag != nullptr)
            *tag = g;
        if (id != nullptr)
            *id = i;
        if (name != nullptr)
            *name = n;
    };
    if (name != nullptr)
        *name = nullptr;
    if (id != nullptr)
        *id = -1;
    // Reached without a successful reset, after a reset that found nothing, or on a call after
    // RAVLO_EOF has been returned.
    if (entry->acl_iter_state == 0)
        return RAVLO_WARN;

    // A default-only iteration skips the mode entries although its state also starts at
    // RAVLO_ACL_USER_OBJ. Pass the same want_type as to the reset.
    if (want_type & RAVLO_ACL_TYPE_ACCESS) {
        int mode = static_cast<int>(entry->mode);
        switch (entry->acl_iter_state) {
        case RAVLO_ACL_USER_OBJ:
            deliver(RAVLO_ACL_TYPE_ACCESS, (mode >> 6) & 7, RAVLO_ACL_USER_OBJ, -1, nullptr);
            entry->acl_iter_state = RAVLO_ACL_GROUP_OBJ;
            return RAVLO_OK;
        case RAVLO_ACL_GROUP_OBJ:
            deliver(RAVLO_ACL_TYPE_ACCESS, (mode >> 3) & 7, RAVLO_ACL_GROUP_OBJ, -1, nullptr);
            entry->acl_iter_state = RAVLO_ACL_OTHER;
            return RAVLO_OK;
        case RAVLO_ACL_OTHER:
            deliver(RAVLO_ACL_TYPE_ACCESS, mode & 7, RAVLO_ACL_OTHER, -1, nullptr);
            // -1 means the mode entries are done and the nodes follow; 0 would end the iteration.
            entry->acl_iter_state = -1;
            entry->acl_cursor = entry->acl_list;
            return RAVLO_OK;
        default:
            break;
        }
    }

    // Nodes of both types share one list, so those of an unwanted type are passed over.
    while (entry->acl_cursor != nullptr && !(entry->acl_cursor->type & want_type))
        entry->acl_cursor = entry->acl_cursor->next;
    if (entry->acl_cursor != nullptr) {
        ravlo_acl_node *node = entry->acl_cursor;
        deliver(node->type, node->perms, node->tag, node->id, aes_get_mbs(&node->name));
        entry->acl_cursor = node->next;
        return RAVLO_OK;
    }

    // The end is reported once as RAVLO_EOF with neutral values; state 0 turns later calls into
    // RAVLO_WARN.
    entry->acl_iter_state = 0;
    deliver(0, 0, 0, -1, nullptr);
    return RAVLO_EOF;
}

/* ---- Text form ----------------------------------------------------------- */

const wchar_t *ravlo_entry_acl_text_w(struct ravlo_entry *entry, int flags)
{
    // The text is rebuilt on each call, so a pointer from an earlier call becomes invalid. The
    // entry owns the result and callers must not free it.
    free(entry->acl_text_cache);
    entry->acl_text_cache = nullptr;

    int wanted = flags & (RAVLO_ACL_TYPE_ACCESS | RAVLO_ACL_TYPE_DEFAULT);
    bool any = false;
    for (const ravlo_acl_node *n = entry->acl_list; n != nullptr && !any; n = n->next)
        any = (n->type & wanted) != 0;
    // Without a matching node the mode says everything, so no text is produced.
    if (!any)
        return nullptr;

    wide_text_builder out;
    if (flags & RAVLO_ACL_TYPE_ACCESS) {
        int mode = static_cast<int>(entry->mode);
        // The mask leaves one class's bits, since the writer's tests for r, w and x look at all
        // three classes at once. Mode 0640 gives "user::rw-,group::r--,other::---".
        write_acl_entry(out, nullptr, RAVLO_ACL_USER_OBJ, mode & 0700, -1, -1, nullptr);
        out.append(L',');
        write_acl_entry(out, nullptr, RAVLO_ACL_GROUP_OBJ, mode & 0070, -1, -1, nullptr);
        out.append(L',');
        write_acl_entry(out, nullptr, RAVLO_ACL_OTHER, mode & 0007, -1, -1, nullptr);
        for (ravlo_acl_node *n = entry->acl_list; n != nullptr; n = n->next) {
            if (n->type != RAVLO_ACL_TYPE_ACCESS)
                continue;
            out.append(L',');
            write_acl_node(out, n, flags, nullptr);
        }
    }
    if (flags & RAVLO_ACL_TYPE_DEFAULT) {
        // Without the mark style, default entries look just like access entries, and the reader
        // must know the type some other way.
        const wchar_t *prefix = (flags & RAVLO_ACL_STYLE_MARK_DEFAULT) ? L"default:" : nullptr;
        for (ravlo_acl_node *n = entry->acl_list; n != nullptr; n = n->next) {
            if (n->type != RAVLO_ACL_TYPE_DEFAULT)
                continue;
            // The comma is needed only if something precedes the entry; with default entries alone
            // the text must not start with one.
            if (!out.empty())
                out.append(L',');
            write_acl_node(out, n, flags, prefix);
        }
    }
    entry->acl_text_cache = out.release();
    return entry->acl_text_cache;
}

int __ravlo_entry_acl_parse_w(struct ravlo_entry *entry, const wchar_t *text, int default_type)
{
    if (text == nullptr)
        return RAVLO_OK;
    const wchar_t *p = text;
    while (*p != L'\0') {
        constexpr size_t MAX_FIELDS = 4;
        // The views start out empty, so a field absent from the text reads as empty below.
        wide_view fields[MAX_FIELDS];
        size_t count = 0;
        wchar_t separator;
        bool marked_default = false;
        do {
            wide_view field;
            p = read_acl_field(p, &field, &separator);
            // "default:user::rwx" is how default entries are written with
            // the mark-default style (and by most ACL tools); without this
            // the text this library writes would not read back.
            if (count == 0 && !marked_default && separator == L':' && field == L"default") {
                // The prefix is not counted, so the tag still lands in field 0. The continue jumps
                // to the loop condition, which holds because the separator was ":".
                marked_default = true;
                continue;
            }
            if (count < MAX_FIELDS)
                fields[count] = field;
            ++count; // extra fields are counted and ignored
        } while (separator == L':');

        // The id comes from the qualifier if that is numeric, as in "user:1000:rwx", and otherwise
        // from a fourth field, as in "user:bob:rwx:1000". If neither is a number it stays -1.
        int id = -1;
        if (!parse_acl_id(fields[1], &id) && count > 3)
            parse_acl_id(fields[3], &id);

        int type = marked_default ? RAVLO_ACL_TYPE_DEFAULT : default_type;
        wide_view tag_field = fields[0];
        // Also accepts the prefix joined to the tag: "defaultuser:bob:rwx" drops its first 7
        // characters and leaves "user".
        if (!marked_default && tag_field.size() > 7 && tag_field.substr(0, 7) == L"default") {
            type = RAVLO_ACL_TYPE_DEFAULT;
            tag_field.remove_prefix(7);
        }

        int perms = 0;
        int tag;
        wide_view name;
        switch (classify_tag(tag_field)) {
        case acl_keyword::user:
        case acl_keyword::group: {
            bool user = classify_tag(tag_field) == acl_keyword::user;
            if (!parse_acl_perms(fields[2], &perms))
                return RAVLO_WARN;
            // An id or a filled qualifier makes this a named entry, so "user::rwx" is the owner
            // while "user::rwx:5" is user 5 without a name.
            if (id != -1 || !fields[1].empty()) {
                tag = user ? RAVLO_ACL_USER : RAVLO_ACL_GROUP;
                name = fields[1];
            } else {
                tag = user ? RAVLO_ACL_USER_OBJ : RAVLO_ACL_GROUP_OBJ;
            }
            break;
        }
        case acl_keyword::other:
            if (!parse_unqualified_perms(fields, count, &perms))
                return RAVLO_WARN;
            tag = RAVLO_ACL_OTHER;
            break;
        case acl_keyword::mask:
            if (!parse_unqualified_perms(fields, count, &perms))
                return RAVLO_WARN;
            tag = RAVLO_ACL_MASK;
            break;
        default:
            // Entries before the malformed one have already been added and stay in place.
            return RAVLO_WARN;
        }
        // Going through the public adder means an access "user::rwx" changes the mode instead of
        // creating a node, and a repeated key updates the earlier entry.
        ravlo_entry_acl_add_entry_w_len(entry, type, perms, tag, id,
                                        name.empty() ? nullptr : name.data(), name.size());
    }
    return RAVLO_OK;
}
