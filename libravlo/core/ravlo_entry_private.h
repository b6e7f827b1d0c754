// The layout of struct ravlo_entry, its multi-form text holder and the lists
// that hang off it. Only the library sees these; everyone else goes through
// the accessors of libravlo/ravlo_entry.h.
#ifndef RAVLO_ENTRY_PRIVATE_H_INCLUDED
#define RAVLO_ENTRY_PRIVATE_H_INCLUDED

#include <cstddef>
#include <cstdint>
#include <cwchar>
#include <sys/stat.h>
#include <sys/types.h>

#include "core/ravlo_string.h"
#include "libravlo/ravlo_entry.h"

// Which forms of a ravlo_entry_text hold the current value.
constexpr int TEXT_FORM_MBS = 1;
constexpr int TEXT_FORM_UTF8 = 2;
constexpr int TEXT_FORM_WCS = 4;

// One text field in the locale's multibyte encoding, UTF-8 and wide
// characters. Only the forms named in `forms` are current; the others may
// keep storage for reuse but are never handed out. forms == 0: unset.
struct ravlo_entry_text {
    ravlo_string mbs;
    ravlo_string utf8;
    wchar_t *wcs;
    int forms;
};

void aes_clean(ravlo_entry_text *);
void aes_copy(ravlo_entry_text *dest, const ravlo_entry_text *src);
int aes_copy_mbs(ravlo_entry_text *, const char *);
inline int aes_set_mbs(ravlo_entry_text *m, const char *s) { return aes_copy_mbs(m, s); }
int aes_copy_wcs(ravlo_entry_text *, const wchar_t *);
int aes_copy_wcs_len(ravlo_entry_text *, const wchar_t *, size_t length);
// 1 on success (also for none), 0 when a conversion failed; the forms that
// could be produced stay valid.
int aes_update_utf8(ravlo_entry_text *, const char *);
const char *aes_get_mbs(ravlo_entry_text *);
const char *aes_get_utf8(ravlo_entry_text *);
const wchar_t *aes_get_wcs(ravlo_entry_text *);

// Presence bits of ravlo_entry::set_flags.
constexpr int ENTRY_HAS_HARDLINK = 1;
constexpr int ENTRY_HAS_SYMLINK = 2;
constexpr int ENTRY_HAS_ATIME = 4;
constexpr int ENTRY_HAS_CTIME = 8;
constexpr int ENTRY_HAS_MTIME = 16;
constexpr int ENTRY_HAS_BIRTHTIME = 32;
constexpr int ENTRY_HAS_SIZE = 64;
constexpr int ENTRY_IS_SPARSE = 128;

// One POSIX.1e ACL entry beyond the three that live in the mode bits.
struct ravlo_acl_node {
    ravlo_acl_node *next;
    int type; // RAVLO_ACL_TYPE_ACCESS or RAVLO_ACL_TYPE_DEFAULT
    int tag;
    int perms;
    int id; // -1 for none
    ravlo_entry_text name;
    ravlo_acl_node *bucket_next; // chain of the entry's ACL index
};

struct ravlo_xattr_node {
    ravlo_xattr_node *next;
    char *name;
    void *value;
    size_t size;
};

struct ravlo_entry {
    struct stat *stat_cache;
    int stat_valid;

    // The status block: clone copies it as a unit.
    int64_t atime;
    uint32_t atime_nsec;
    int64_t ctime;
    uint32_t ctime_nsec;
    int64_t mtime;
    uint32_t mtime_nsec;
    int64_t birthtime;
    uint32_t birthtime_nsec;
    gid_t gid;
    int64_t ino;
    mode_t mode;
    uint32_t nlink;
    int64_t size;
    uid_t uid;
    int dev_is_split;
    dev_t dev;
    dev_t devmajor;
    dev_t devminor;
    int rdev_is_split;
    dev_t rdev;
    dev_t rdevmajor;
    dev_t rdevminor;

    int set_flags;
    ravlo_entry_text fflags_text;
    unsigned long fflags_set;
    unsigned long fflags_clear;
    ravlo_entry_text gname;
    ravlo_entry_text hardlink;
    ravlo_entry_text pathname;
    ravlo_entry_text symlink;
    ravlo_entry_text uname;
    ravlo_entry_text sourcepath;

    ravlo_acl_node *acl_list;
    ravlo_acl_node *acl_cursor;
    int acl_iter_state;
    wchar_t *acl_text_cache;
    // Lookup aids, so that an archive carrying many thousands of ACL
    // entries costs linear time: the tail, the node count, and a hash index
    // on (type, tag, id) built once the list grows long.
    ravlo_acl_node *acl_tail;
    size_t acl_node_count;
    ravlo_acl_node **acl_buckets;
    size_t acl_bucket_count;

    ravlo_xattr_node *xattr_list;
    ravlo_xattr_node *xattr_cursor;

    char mode_string[12];
};

// Adds the entries of an ACL text in the long or short form; entries that
// name no "default" type get `default_type`. RAVLO_OK, or RAVLO_WARN at the
// first malformed entry (those before it stay added).
// Appends copies of every ACL node of `src` to `dest`, in list order.
void __ravlo_entry_acl_copy(struct ravlo_entry *dest, const struct ravlo_entry *src);

int __ravlo_entry_acl_parse_w(struct ravlo_entry *, const wchar_t *text, int default_type);

// File-flag text conversions. The parsers return the first word that names
// no flag, or none; ae_fflagstostr returns a malloc'ed text or none.
const char *ae_strtofflags(const char *text, unsigned long *set, unsigned long *clear);
const wchar_t *ae_wcstofflags(const wchar_t *text, unsigned long *set, unsigned long *clear);
char *ae_fflagstostr(unsigned long set, unsigned long clear);

#endif
