/*
 * libravlo: reading, writing and extracting archives.
 *
 * The C interface of the library. Every handle (read, write, disk writer,
 * disk reader) is a `struct ravlo *`; entries are described in ravlo_entry.h.
 */
#ifndef RAVLO_H_INCLUDED
#define RAVLO_H_INCLUDED

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

struct ravlo;
struct ravlo_entry;

/* Status codes. Operations that return a byte count return it as a
 * non-negative number, or one of the negative codes. */
#define RAVLO_OK 0
#define RAVLO_EOF 1
#define RAVLO_RETRY (-10)
#define RAVLO_WARN (-20)
#define RAVLO_FAILED (-25) /* this entry failed; the handle stays usable */
#define RAVLO_FATAL (-30)  /* the handle can no longer be used */

/* The block size of writing (and of reading a tape or a pipe) unless the
 * caller chooses another: twenty 512-byte records. */
#define RAVLO_DEFAULT_BYTES_PER_BLOCK 10240

/* Error numbers stored with a message, beside the platform's errno values. */
#define RAVLO_ERRNO_FILE_FORMAT EILSEQ
#define RAVLO_ERRNO_PROGRAMMER EINVAL
#define RAVLO_ERRNO_MISC (-1)

/* Format codes: family in bits 16 to 23, variant in the low bits. */
#define RAVLO_FORMAT_BASE_MASK 0xff0000
#define RAVLO_FORMAT_CPIO 0x10000
#define RAVLO_FORMAT_CPIO_POSIX (RAVLO_FORMAT_CPIO | 1)
#define RAVLO_FORMAT_CPIO_BIN_LE (RAVLO_FORMAT_CPIO | 2)
#define RAVLO_FORMAT_CPIO_BIN_BE (RAVLO_FORMAT_CPIO | 3)
#define RAVLO_FORMAT_CPIO_SVR4_NOCRC (RAVLO_FORMAT_CPIO | 4)
#define RAVLO_FORMAT_CPIO_SVR4_CRC (RAVLO_FORMAT_CPIO | 5)
#define RAVLO_FORMAT_SHAR 0x20000
#define RAVLO_FORMAT_SHAR_BASE (RAVLO_FORMAT_SHAR | 1)
#define RAVLO_FORMAT_SHAR_DUMP (RAVLO_FORMAT_SHAR | 2)
#define RAVLO_FORMAT_TAR 0x30000
#define RAVLO_FORMAT_TAR_USTAR (RAVLO_FORMAT_TAR | 1)
#define RAVLO_FORMAT_TAR_PAX_INTERCHANGE (RAVLO_FORMAT_TAR | 2)
#define RAVLO_FORMAT_TAR_PAX_RESTRICTED (RAVLO_FORMAT_TAR | 3)
#define RAVLO_FORMAT_TAR_GNUTAR (RAVLO_FORMAT_TAR | 4)
#define RAVLO_FORMAT_ISO9660 0x40000
#define RAVLO_FORMAT_ISO9660_ROCKRIDGE (RAVLO_FORMAT_ISO9660 | 1)
#define RAVLO_FORMAT_ZIP 0x50000
#define RAVLO_FORMAT_EMPTY 0x60000
#define RAVLO_FORMAT_AR 0x70000
#define RAVLO_FORMAT_AR_GNU (RAVLO_FORMAT_AR | 1)
#define RAVLO_FORMAT_AR_BSD (RAVLO_FORMAT_AR | 2)
#define RAVLO_FORMAT_MTREE 0x80000
#define RAVLO_FORMAT_XAR 0xA0000

/* Compression codes. */
#define RAVLO_COMPRESSION_NONE 0
#define RAVLO_COMPRESSION_GZIP 1
#define RAVLO_COMPRESSION_BZIP2 2
#define RAVLO_COMPRESSION_COMPRESS 3
#define RAVLO_COMPRESSION_PROGRAM 4
#define RAVLO_COMPRESSION_LZMA 5
#define RAVLO_COMPRESSION_XZ 6
#define RAVLO_COMPRESSION_UU 7
#define RAVLO_COMPRESSION_RPM 8
#define RAVLO_COMPRESSION_ZSTD 9
#define RAVLO_COMPRESSION_LZ4 10

/* The most threads a compression stage or decoder starts (option "threads"). */
#define RAVLO_THREADS_MAX 256

/* ---- Versions ---------------------------------------------------------- */
int ravlo_version_number(void);
int ravlo_version_stamp(void);
const char *ravlo_version_string(void);
const char *ravlo_version(void);
int ravlo_api_version(void);
int ravlo_api_feature(void);

/* ---- Accessors and errors (any handle, any state) ---------------------- */
int ravlo_errno(struct ravlo *);
const char *ravlo_error_string(struct ravlo *);
int ravlo_file_count(struct ravlo *);
int ravlo_format(struct ravlo *);
const char *ravlo_format_name(struct ravlo *);
int ravlo_compression(struct ravlo *);
const char *ravlo_compression_name(struct ravlo *);
int64_t ravlo_position_compressed(struct ravlo *);
int64_t ravlo_position_uncompressed(struct ravlo *);

void ravlo_clear_error(struct ravlo *);
void ravlo_set_error(struct ravlo *, int error_number, const char *format, ...)
#ifdef __GNUC__
    __attribute__((format(printf, 3, 4)))
#endif
    ;
void ravlo_copy_error(struct ravlo *dest, struct ravlo *src);

/* ---- Dispatchers through the handle's operation table ------------------ */
int ravlo_read_close(struct ravlo *);
int ravlo_read_finish(struct ravlo *);
int ravlo_write_close(struct ravlo *);
int ravlo_write_finish(struct ravlo *);
int ravlo_write_header(struct ravlo *, struct ravlo_entry *);
int ravlo_write_finish_entry(struct ravlo *);
ssize_t ravlo_write_data(struct ravlo *, const void *buffer, size_t length);
ssize_t ravlo_write_data_block(struct ravlo *, const void *buffer, size_t length, int64_t offset);

/* ---- Reading ------------------------------------------------------------ */
typedef int ravlo_open_callback(struct ravlo *, void *client_data);
typedef ssize_t ravlo_read_callback(struct ravlo *, void *client_data, const void **buffer);
typedef int64_t ravlo_skip_callback(struct ravlo *, void *client_data, int64_t request);
typedef int ravlo_close_callback(struct ravlo *, void *client_data);
/* Moves the source to `offset` from its start (SEEK_SET) or its end
 * (SEEK_END); returns the new position from the start, or a negative value
 * with the handle's error set. */
typedef int64_t ravlo_seek_callback(struct ravlo *, void *client_data, int64_t offset, int whence);

struct ravlo *ravlo_read_new(void);
int ravlo_read_support_format_all(struct ravlo *);
int ravlo_read_support_format_empty(struct ravlo *);
int ravlo_read_support_format_tar(struct ravlo *);
int ravlo_read_support_format_gnutar(struct ravlo *);
int ravlo_read_support_format_cpio(struct ravlo *);
int ravlo_read_support_format_zip(struct ravlo *);
int ravlo_read_support_format_iso9660(struct ravlo *);
int ravlo_read_support_format_ar(struct ravlo *);
int ravlo_read_support_format_xar(struct ravlo *);
int ravlo_read_support_format_mtree(struct ravlo *);
int ravlo_read_support_compression_all(struct ravlo *);
int ravlo_read_support_compression_none(struct ravlo *);
int ravlo_read_support_compression_gzip(struct ravlo *);
int ravlo_read_support_compression_bzip2(struct ravlo *);
int ravlo_read_support_compression_xz(struct ravlo *);
int ravlo_read_support_compression_lzma(struct ravlo *);
int ravlo_read_support_compression_compress(struct ravlo *);
int ravlo_read_support_compression_uu(struct ravlo *);
int ravlo_read_support_compression_rpm(struct ravlo *);
int ravlo_read_support_compression_zstd(struct ravlo *);
int ravlo_read_support_compression_lz4(struct ravlo *);
/* An external program as a decoder: its words (split at blanks, no shell)
 * are run with the stream on standard input and the decoded stream read
 * from standard output. Without a signature it claims any stream, once;
 * with one, a stream that starts with those bytes. */
int ravlo_read_support_compression_program(struct ravlo *, const char *command);
int ravlo_read_support_compression_program_signature(struct ravlo *, const char *command,
                                                     const void *signature, size_t length);
int ravlo_read_set_format_options(struct ravlo *, const char *);
int ravlo_read_set_filter_options(struct ravlo *, const char *);
int ravlo_read_set_options(struct ravlo *, const char *);
int ravlo_read_open(struct ravlo *, void *client_data, ravlo_open_callback *,
                    ravlo_read_callback *, ravlo_close_callback *);
int ravlo_read_open2(struct ravlo *, void *client_data, ravlo_open_callback *,
                     ravlo_read_callback *, ravlo_skip_callback *, ravlo_close_callback *);
/* Before open: lets format readers that need it (zip reads its central
 * directory at the end first) move around in an undecoded source. None
 * (the default) keeps reading forward only. */
int ravlo_read_set_seek_callback(struct ravlo *, ravlo_seek_callback *);
/* Before open: where a compressed archive is decoded. 1: on a thread of its
 * own, which hands the decoded bytes to the caller's thread through a
 * bounded queue (the source's callbacks are then called on that thread);
 * 0: on the caller's thread. By default the library's own sources (file
 * name, descriptor, memory) get the thread and callbacks of the caller's
 * own do not. With the thread, a regular file named to
 * ravlo_read_open_filename is also read ahead of the decoders on a thread
 * of its own. */
int ravlo_read_set_decoding_thread(struct ravlo *, int enabled);
int ravlo_read_next_header(struct ravlo *, struct ravlo_entry **);
int ravlo_read_next_header2(struct ravlo *, struct ravlo_entry *);
int64_t ravlo_read_header_position(struct ravlo *);
ssize_t ravlo_read_data(struct ravlo *, void *buffer, size_t length);
int ravlo_read_data_into_buffer(struct ravlo *, void *buffer, ssize_t length);
int ravlo_read_data_block(struct ravlo *, const void **buffer, size_t *size, int64_t *offset);
int ravlo_read_data_skip(struct ravlo *);
void ravlo_read_extract_set_skip_file(struct ravlo *, dev_t device, int64_t inode);

/* ---- Read sources and extraction ----------------------------------------- */
/* read_size is the size of each read (and the granularity of seeks over
 * data); a null or empty name reads standard input. */
int ravlo_read_open_fd(struct ravlo *, int fd, size_t read_size);
int ravlo_read_open_filename(struct ravlo *, const char *name, size_t read_size);
int ravlo_read_open_file(struct ravlo *, const char *name, size_t read_size);
/* The buffer must stay valid until the handle is closed. The second form
 * hands the bytes out read_size at a time. */
int ravlo_read_open_memory(struct ravlo *, const void *buffer, size_t size);
int ravlo_read_open_memory2(struct ravlo *, const void *buffer, size_t size, size_t read_size);

typedef void ravlo_extract_progress_callback(void *user_data);

int ravlo_read_data_into_fd(struct ravlo *, int fd);
int ravlo_read_extract(struct ravlo *, struct ravlo_entry *, int flags);
int ravlo_read_extract2(struct ravlo *, struct ravlo_entry *, struct ravlo *disk_writer);
void ravlo_read_extract_set_progress_callback(struct ravlo *,
                                              ravlo_extract_progress_callback *callback,
                                              void *user_data);

/* ---- Writing ------------------------------------------------------------ */
typedef ssize_t ravlo_write_callback(struct ravlo *, void *client_data, const void *buffer,
                                     size_t length);

struct ravlo *ravlo_write_new(void);
int ravlo_write_set_bytes_per_block(struct ravlo *, int bytes_per_block);
int ravlo_write_get_bytes_per_block(struct ravlo *);
int ravlo_write_set_bytes_in_last_block(struct ravlo *, int bytes_in_last_block);
int ravlo_write_get_bytes_in_last_block(struct ravlo *);
int ravlo_write_set_skip_file(struct ravlo *, dev_t device, int64_t inode);
int ravlo_write_set_format(struct ravlo *, int format_code);
int ravlo_write_set_format_by_name(struct ravlo *, const char *name);
int ravlo_write_set_format_ustar(struct ravlo *);
int ravlo_write_set_format_pax(struct ravlo *);
int ravlo_write_set_format_pax_restricted(struct ravlo *);
int ravlo_write_set_format_cpio(struct ravlo *);
int ravlo_write_set_format_cpio_newc(struct ravlo *);
int ravlo_write_set_format_shar(struct ravlo *);
int ravlo_write_set_format_shar_dump(struct ravlo *);
int ravlo_write_set_format_zip(struct ravlo *);
int ravlo_write_set_format_mtree(struct ravlo *);
int ravlo_write_set_format_ar_bsd(struct ravlo *);
int ravlo_write_set_format_ar_svr4(struct ravlo *);
int ravlo_write_set_compression_none(struct ravlo *);
int ravlo_write_set_compression_gzip(struct ravlo *);
int ravlo_write_set_compression_bzip2(struct ravlo *);
int ravlo_write_set_compression_xz(struct ravlo *);
int ravlo_write_set_compression_lzma(struct ravlo *);
int ravlo_write_set_compression_zstd(struct ravlo *);
int ravlo_write_set_compression_lz4(struct ravlo *);
int ravlo_write_set_compression_compress(struct ravlo *);
/* An external program as the compressor (its words split at blanks, no
 * shell): it gets the archive on standard input, and its standard output
 * goes to the sink. */
int ravlo_write_set_compression_program(struct ravlo *, const char *command);
int ravlo_write_set_format_options(struct ravlo *, const char *);
int ravlo_write_set_compressor_options(struct ravlo *, const char *);
int ravlo_write_set_options(struct ravlo *, const char *);
int ravlo_write_open(struct ravlo *, void *client_data, ravlo_open_callback *,
                     ravlo_write_callback *, ravlo_close_callback *);
/* Before open: where a compression stage whose encoder has no threads of
 * its own compresses. 1: on a thread of its own, fed through a bounded queue
 * (the sink's callbacks are then called on that thread, and a failure of
 * theirs is reported by the next write or the close); 0: on the caller's
 * thread. By default the library's own sinks (file name, descriptor) get
 * the thread and callbacks of the caller's own do not. */
int ravlo_write_set_compression_thread(struct ravlo *, int enabled);
int ravlo_write_open_fd(struct ravlo *, int fd);
int ravlo_write_open_filename(struct ravlo *, const char *name);
int ravlo_write_open_file(struct ravlo *, const char *name);

/* ---- Disk writer -------------------------------------------------------- */
/* Option bits of ravlo_write_disk_set_options; ravlo_read_extract takes the
 * same bits. */
#define RAVLO_DISK_OWNER 0x0001
#define RAVLO_DISK_PERM 0x0002
#define RAVLO_DISK_TIME 0x0004
#define RAVLO_DISK_NO_OVERWRITE 0x0008
#define RAVLO_DISK_UNLINK 0x0010
#define RAVLO_DISK_ACL 0x0020
#define RAVLO_DISK_FFLAGS 0x0040
#define RAVLO_DISK_XATTR 0x0080
#define RAVLO_DISK_SECURE_SYMLINKS 0x0100
#define RAVLO_DISK_SECURE_NODOTDOT 0x0200
#define RAVLO_DISK_NO_AUTODIR 0x0400
#define RAVLO_DISK_NO_OVERWRITE_NEWER 0x0800
#define RAVLO_DISK_SPARSE 0x1000
/* Refuse absolute path names and absolute hard-link targets. */
#define RAVLO_DISK_SECURE_NOABSOLUTEPATHS 0x10000

typedef int64_t ravlo_disk_lookup_callback(void *private_data, const char *name, int64_t id);
typedef void ravlo_disk_lookup_cleanup(void *private_data);

struct ravlo *ravlo_write_disk_new(void);
int ravlo_write_disk_set_options(struct ravlo *, int options);
int ravlo_write_disk_set_skip_file(struct ravlo *, dev_t device, int64_t inode);
int ravlo_write_disk_set_group_lookup(struct ravlo *, void *private_data,
                                      ravlo_disk_lookup_callback *lookup,
                                      ravlo_disk_lookup_cleanup *cleanup);
int ravlo_write_disk_set_user_lookup(struct ravlo *, void *private_data,
                                     ravlo_disk_lookup_callback *lookup,
                                     ravlo_disk_lookup_cleanup *cleanup);
int ravlo_write_disk_set_standard_lookup(struct ravlo *);
/* Which extended attributes are restored (with RAVLO_DISK_XATTR) or, by the
 * disk reader, archived: those whose name matches an include pattern
 * (fnmatch(3)) or, with none given, all when archiving and only the user.*
 * namespace when restoring; less those that match an exclude pattern. */
#define RAVLO_XATTR_INCLUDE 1
#define RAVLO_XATTR_EXCLUDE 2
int ravlo_write_disk_xattr_pattern(struct ravlo *, int kind, const char *pattern);

/* ---- Disk reader -------------------------------------------------------- */
/* Builds entries from files on disk. User and group ids are looked up
 * through replaceable callbacks; the standard ones use the system databases
 * with a small cache. */
struct stat;
typedef const char *ravlo_read_disk_name_lookup(void *private_data, int64_t id);
typedef void ravlo_read_disk_lookup_cleanup(void *private_data);

struct ravlo *ravlo_read_disk_new(void);
int ravlo_read_disk_set_symlink_logical(struct ravlo *);
int ravlo_read_disk_set_symlink_physical(struct ravlo *);
int ravlo_read_disk_set_symlink_hybrid(struct ravlo *);
int ravlo_read_disk_set_gname_lookup(struct ravlo *, void *private_data,
                                     ravlo_read_disk_name_lookup *lookup,
                                     ravlo_read_disk_lookup_cleanup *cleanup);
int ravlo_read_disk_set_uname_lookup(struct ravlo *, void *private_data,
                                     ravlo_read_disk_name_lookup *lookup,
                                     ravlo_read_disk_lookup_cleanup *cleanup);
const char *ravlo_read_disk_gname(struct ravlo *, int64_t gid);
const char *ravlo_read_disk_uname(struct ravlo *, int64_t uid);
int ravlo_read_disk_set_standard_lookup(struct ravlo *);
/* What ravlo_read_disk_entry_from_file leaves out; by default it reads the
 * access and default ACLs and the extended attributes of every file. */
#define RAVLO_READ_DISK_NO_ACL 0x1
#define RAVLO_READ_DISK_NO_XATTR 0x2
int ravlo_read_disk_set_options(struct ravlo *, int options);
int ravlo_read_disk_xattr_pattern(struct ravlo *, int kind, const char *pattern);
/* Fills `entry` from the status `st`, or from the descriptor `fd` (when 0 or
 * more), or from the entry's source path (or path name). */
int ravlo_read_disk_entry_from_file(struct ravlo *, struct ravlo_entry *entry, int fd,
                                    const struct stat *st);

#ifdef __cplusplus
}
#endif

#endif /* RAVLO_H_INCLUDED */
