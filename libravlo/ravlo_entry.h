/*
 * libravlo: the entry record that describes one archive member, its ACLs,
 * file flags and extended attributes, and the hard-link resolver.
 *
 * Getters return pointers owned by the entry; they stay valid until the same
 * field changes or the entry is cleared or freed. Callers never free them.
 */
#ifndef RAVLO_ENTRY_H_INCLUDED
#define RAVLO_ENTRY_H_INCLUDED

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>
#include <time.h>
#include <wchar.h>

#ifdef __cplusplus
extern "C" {
#endif

struct stat;
struct ravlo_entry;
struct ravlo_entry_linkresolver;

/* File types, with the traditional Unix values whatever the platform uses.
 * A type of 0 means the type is absent (a hard link whose type is that of
 * its target). */
#define RAVLO_IFMT 0170000
#define RAVLO_IFREG 0100000
#define RAVLO_IFLNK 0120000
#define RAVLO_IFSOCK 0140000
#define RAVLO_IFCHR 0020000
#define RAVLO_IFBLK 0060000
#define RAVLO_IFDIR 0040000
#define RAVLO_IFIFO 0010000

/* ---- Life cycle --------------------------------------------------------- */
struct ravlo_entry *ravlo_entry_new(void);
struct ravlo_entry *ravlo_entry_clear(struct ravlo_entry *);
void ravlo_entry_free(struct ravlo_entry *);
struct ravlo_entry *ravlo_entry_clone(const struct ravlo_entry *);

/* ---- Numeric fields ----------------------------------------------------- */
time_t ravlo_entry_atime(const struct ravlo_entry *);
long ravlo_entry_atime_nsec(const struct ravlo_entry *);
int ravlo_entry_atime_is_set(const struct ravlo_entry *);
void ravlo_entry_set_atime(struct ravlo_entry *, time_t seconds, long nanoseconds);
void ravlo_entry_unset_atime(struct ravlo_entry *);

time_t ravlo_entry_birthtime(const struct ravlo_entry *);
long ravlo_entry_birthtime_nsec(const struct ravlo_entry *);
int ravlo_entry_birthtime_is_set(const struct ravlo_entry *);
void ravlo_entry_set_birthtime(struct ravlo_entry *, time_t seconds, long nanoseconds);
void ravlo_entry_unset_birthtime(struct ravlo_entry *);

time_t ravlo_entry_ctime(const struct ravlo_entry *);
long ravlo_entry_ctime_nsec(const struct ravlo_entry *);
int ravlo_entry_ctime_is_set(const struct ravlo_entry *);
void ravlo_entry_set_ctime(struct ravlo_entry *, time_t seconds, long nanoseconds);
void ravlo_entry_unset_ctime(struct ravlo_entry *);

time_t ravlo_entry_mtime(const struct ravlo_entry *);
long ravlo_entry_mtime_nsec(const struct ravlo_entry *);
int ravlo_entry_mtime_is_set(const struct ravlo_entry *);
void ravlo_entry_set_mtime(struct ravlo_entry *, time_t seconds, long nanoseconds);
void ravlo_entry_unset_mtime(struct ravlo_entry *);

/* Device numbers are kept whole or split, whichever form was set; the other
 * form is computed (makedev/major/minor) only when it is read. */
dev_t ravlo_entry_dev(const struct ravlo_entry *);
dev_t ravlo_entry_devmajor(const struct ravlo_entry *);
dev_t ravlo_entry_devminor(const struct ravlo_entry *);
void ravlo_entry_set_dev(struct ravlo_entry *, dev_t);
void ravlo_entry_set_devmajor(struct ravlo_entry *, dev_t);
void ravlo_entry_set_devminor(struct ravlo_entry *, dev_t);

dev_t ravlo_entry_rdev(const struct ravlo_entry *);
dev_t ravlo_entry_rdevmajor(const struct ravlo_entry *);
dev_t ravlo_entry_rdevminor(const struct ravlo_entry *);
void ravlo_entry_set_rdev(struct ravlo_entry *, dev_t);
void ravlo_entry_set_rdevmajor(struct ravlo_entry *, dev_t);
void ravlo_entry_set_rdevminor(struct ravlo_entry *, dev_t);

mode_t ravlo_entry_mode(const struct ravlo_entry *);
mode_t ravlo_entry_filetype(const struct ravlo_entry *);
void ravlo_entry_set_mode(struct ravlo_entry *, mode_t);
void ravlo_entry_set_filetype(struct ravlo_entry *, unsigned int type);
void ravlo_entry_set_perm(struct ravlo_entry *, mode_t perm);

int64_t ravlo_entry_size(const struct ravlo_entry *);
int ravlo_entry_size_is_set(const struct ravlo_entry *);
void ravlo_entry_set_size(struct ravlo_entry *, int64_t);
void ravlo_entry_unset_size(struct ravlo_entry *);
/* Whether the member was stored sparse: the archive carries only some
 * stretches of its data and the rest reads as zeros. Set by readers. */
int ravlo_entry_is_sparse(const struct ravlo_entry *);
void ravlo_entry_set_is_sparse(struct ravlo_entry *, int sparse);

int64_t ravlo_entry_ino(const struct ravlo_entry *);
int64_t ravlo_entry_ino64(const struct ravlo_entry *);
void ravlo_entry_set_ino(struct ravlo_entry *, unsigned long);
void ravlo_entry_set_ino64(struct ravlo_entry *, int64_t);

unsigned int ravlo_entry_nlink(const struct ravlo_entry *);
void ravlo_entry_set_nlink(struct ravlo_entry *, unsigned int);

uid_t ravlo_entry_uid(const struct ravlo_entry *);
gid_t ravlo_entry_gid(const struct ravlo_entry *);
void ravlo_entry_set_uid(struct ravlo_entry *, uid_t);
void ravlo_entry_set_gid(struct ravlo_entry *, gid_t);

/* ---- Text fields ---------------------------------------------------------
 * The plain getter returns the locale's multibyte form (or the UTF-8 form
 * when the text cannot be expressed in the locale), the _w getter the wide
 * form. set/copy store a multibyte text, copy_..._w a wide text, and
 * update_..._utf8 a UTF-8 text converted at once: 1 on success, 0 when a
 * conversion failed. None (NULL) unsets the field. */
const char *ravlo_entry_uname(struct ravlo_entry *);
const wchar_t *ravlo_entry_uname_w(struct ravlo_entry *);
void ravlo_entry_set_uname(struct ravlo_entry *, const char *);
void ravlo_entry_copy_uname(struct ravlo_entry *, const char *);
void ravlo_entry_copy_uname_w(struct ravlo_entry *, const wchar_t *);
int ravlo_entry_update_uname_utf8(struct ravlo_entry *, const char *);

const char *ravlo_entry_gname(struct ravlo_entry *);
const wchar_t *ravlo_entry_gname_w(struct ravlo_entry *);
void ravlo_entry_set_gname(struct ravlo_entry *, const char *);
void ravlo_entry_copy_gname(struct ravlo_entry *, const char *);
void ravlo_entry_copy_gname_w(struct ravlo_entry *, const wchar_t *);
int ravlo_entry_update_gname_utf8(struct ravlo_entry *, const char *);

const char *ravlo_entry_pathname(struct ravlo_entry *);
const wchar_t *ravlo_entry_pathname_w(struct ravlo_entry *);
void ravlo_entry_set_pathname(struct ravlo_entry *, const char *);
void ravlo_entry_copy_pathname(struct ravlo_entry *, const char *);
void ravlo_entry_copy_pathname_w(struct ravlo_entry *, const wchar_t *);
int ravlo_entry_update_pathname_utf8(struct ravlo_entry *, const char *);

/* Hard-link and symlink getters return none unless the entry is marked as
 * that kind of link; the setters mark it (or unmark it, given none). */
const char *ravlo_entry_hardlink(struct ravlo_entry *);
const wchar_t *ravlo_entry_hardlink_w(struct ravlo_entry *);
void ravlo_entry_set_hardlink(struct ravlo_entry *, const char *);
void ravlo_entry_copy_hardlink(struct ravlo_entry *, const char *);
void ravlo_entry_copy_hardlink_w(struct ravlo_entry *, const wchar_t *);
int ravlo_entry_update_hardlink_utf8(struct ravlo_entry *, const char *);

const char *ravlo_entry_symlink(struct ravlo_entry *);
const wchar_t *ravlo_entry_symlink_w(struct ravlo_entry *);
void ravlo_entry_set_symlink(struct ravlo_entry *, const char *);
void ravlo_entry_copy_symlink(struct ravlo_entry *, const char *);
void ravlo_entry_copy_symlink_w(struct ravlo_entry *, const wchar_t *);
int ravlo_entry_update_symlink_utf8(struct ravlo_entry *, const char *);

/* Stores into the symlink when the entry is already a symlink, else into the
 * hard link; never changes which kind of link the entry is. */
void ravlo_entry_set_link(struct ravlo_entry *, const char *);
void ravlo_entry_copy_link(struct ravlo_entry *, const char *);
void ravlo_entry_copy_link_w(struct ravlo_entry *, const wchar_t *);
int ravlo_entry_update_link_utf8(struct ravlo_entry *, const char *);

/* The path on disk to read the file from, when it differs from the name. */
const char *ravlo_entry_sourcepath(struct ravlo_entry *);
void ravlo_entry_copy_sourcepath(struct ravlo_entry *, const char *);

/* ---- File flags ----------------------------------------------------------
 * The copy_ functions return the first word that names no flag, or none. */
void ravlo_entry_fflags(struct ravlo_entry *, unsigned long *set, unsigned long *clear);
const char *ravlo_entry_fflags_text(struct ravlo_entry *);
void ravlo_entry_set_fflags(struct ravlo_entry *, unsigned long set, unsigned long clear);
const char *ravlo_entry_copy_fflags_text(struct ravlo_entry *, const char *);
const wchar_t *ravlo_entry_copy_fflags_text_w(struct ravlo_entry *, const wchar_t *);

/* ---- Platform file status ----------------------------------------------- */
/* The record is owned by the entry; none when it cannot be allocated. */
const struct stat *ravlo_entry_stat(struct ravlo_entry *);
void ravlo_entry_copy_stat(struct ravlo_entry *, const struct stat *);

/* ---- ACLs --------------------------------------------------------------- */
#define RAVLO_ACL_EXECUTE 1
#define RAVLO_ACL_WRITE 2
#define RAVLO_ACL_READ 4

#define RAVLO_ACL_TYPE_ACCESS 0x100
#define RAVLO_ACL_TYPE_DEFAULT 0x200
#define RAVLO_ACL_STYLE_EXTRA_ID 0x400
#define RAVLO_ACL_STYLE_MARK_DEFAULT 0x800

#define RAVLO_ACL_USER 10001
#define RAVLO_ACL_USER_OBJ 10002
#define RAVLO_ACL_GROUP 10003
#define RAVLO_ACL_GROUP_OBJ 10004
#define RAVLO_ACL_MASK 10005
#define RAVLO_ACL_OTHER 10006

/* The owner, group and other access entries live in the mode; adding them
 * changes the permission bits. Nodes are keyed by (type, tag, id). */
void ravlo_entry_acl_clear(struct ravlo_entry *);
void ravlo_entry_acl_add_entry(struct ravlo_entry *, int type, int permset, int tag, int id,
                               const char *name);
void ravlo_entry_acl_add_entry_w(struct ravlo_entry *, int type, int permset, int tag, int id,
                                 const wchar_t *name);
void ravlo_entry_acl_add_entry_w_len(struct ravlo_entry *, int type, int permset, int tag,
                                     int id, const wchar_t *name, size_t length);
int ravlo_entry_acl_count(const struct ravlo_entry *, int want_type);
int ravlo_entry_acl_reset(struct ravlo_entry *, int want_type);
/* RAVLO_OK, RAVLO_EOF at the end, RAVLO_WARN when no iteration was reset. */
int ravlo_entry_acl_next(struct ravlo_entry *, int want_type, int *type, int *permset, int *tag,
                         int *id, const char **name);
/* The text form, owned by the entry; none when no node has a wanted type. */
const wchar_t *ravlo_entry_acl_text_w(struct ravlo_entry *, int flags);
/* Parsing ACL text (for format readers) is __ravlo_entry_acl_parse_w in
 * core/ravlo_entry_private.h. */

/* ---- Extended attributes ------------------------------------------------ */
void ravlo_entry_xattr_clear(struct ravlo_entry *);
void ravlo_entry_xattr_add_entry(struct ravlo_entry *, const char *name, const void *value,
                                 size_t size);
int ravlo_entry_xattr_count(const struct ravlo_entry *);
int ravlo_entry_xattr_reset(struct ravlo_entry *);
/* RAVLO_OK, or RAVLO_WARN with none, none, 0 after the last attribute. */
int ravlo_entry_xattr_next(struct ravlo_entry *, const char **name, const void **value,
                           size_t *size);

/* ---- Mode string -------------------------------------------------------- */
/* Type character, nine permission characters and "+" when the entry has an
 * access ACL beyond its mode (else a space); rebuilt on every call. */
const char *ravlo_entry_strmode(struct ravlo_entry *);

/* ---- Hard-link resolver --------------------------------------------------
 * Pass every entry about to be written through ravlo_entry_linkify and write
 * *entry, then *spare, whichever is not none. After the last entry, call it
 * with *entry set to none until it hands out none. */
struct ravlo_entry_linkresolver *ravlo_entry_linkresolver_new(void);
void ravlo_entry_linkresolver_set_strategy(struct ravlo_entry_linkresolver *, int format_code);
void ravlo_entry_linkify(struct ravlo_entry_linkresolver *, struct ravlo_entry **entry,
                         struct ravlo_entry **spare);
void ravlo_entry_linkresolver_free(struct ravlo_entry_linkresolver *);

#ifdef __cplusplus
}
#endif

#endif /* RAVLO_ENTRY_H_INCLUDED */
