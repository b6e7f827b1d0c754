// ravcopy: the run's state record and the functions the command line and
// the four modes share.
#ifndef RAVCOPY_H_INCLUDED
#define RAVCOPY_H_INCLUDED

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

struct ravlo;
struct ravlo_entry_linkresolver;
struct ravfe_match_set;
struct ravcopy_name_cache; // the listing's uid and gid names (cpio/cpio)

// The value of `compression` for --lzma, which has no letter of its own.
constexpr char RAVCOPY_COMPRESSION_LZMA = 2;
// And for --zstd and --lz4.
constexpr char RAVCOPY_COMPRESSION_ZSTD = 3;
constexpr char RAVCOPY_COMPRESSION_LZ4 = 4;

// Codes that cpio_getopt() returns for options that exist only in long form.
enum ravcopy_long_option : int {
    OPTION_INSECURE = 1,
    OPTION_LZMA = 2,
    OPTION_NO_PRESERVE_OWNER = 3,
    OPTION_PRESERVE_OWNER = 4,
    OPTION_QUIET = 5,
    OPTION_VERSION = 6,
    OPTION_ZSTD = 7,
    OPTION_LZ4 = 8,
    OPTION_THREADS = 9,
    OPTION_JSON = 16,
};

// The one state record of a run. main() owns it, zero-fills it, sets the
// defaults and hands it to every function of the front end.
struct ravcopy {
    const char *option_arg;   // argument of the last option returned
    const char *io_file;      // -F/-I/-O; none: standard input or output
    char mode;                // 'i', 'o' or 'p'; 0 until given
    char compression;         // J j y z Z, RAVCOPY_COMPRESSION_*, or 0
    const char *format_name;  // copy-out format; "odc" unless given
    int block_bytes;
    int verbose;
    int quiet;
    int extract_flags;        // RAVLO_DISK_* bits for copy-in and pass
    int opt_append;
    int opt_reset_atime;
    int opt_follow_links;
    int opt_link;
    int opt_list;
    char opt_null;
    int opt_numeric_ids;
    int opt_rename;
    const char *dest_dir;     // pass mode: target directory ending in '/'
    size_t dest_path_size;
    char *dest_path;          // pass mode: reusable buffer for target names
    int64_t owner_uid;        // -R; -1: keep the entry's own
    int64_t owner_gid;
    struct ravlo *writer;     // write handle (copy-out) or disk writer (pass)
    struct ravlo *disk_reader;
    int arg_count;            // words not yet consumed
    char **arg_vector;        // next unconsumed word
    int exit_status;
    struct ravlo_entry_linkresolver *link_resolver;
    struct ravcopy_name_cache *user_cache;
    struct ravcopy_name_cache *group_cache;
    struct ravfe_match_set *matcher;
    char *copy_buffer;
    size_t copy_buffer_size;
    // Copy-in only: the first removal of an absolute prefix is reported once.
    char warned_leading_slash;
    // Copy-in only: --insecure keeps absolute names.
    char opt_insecure;
    int threads;              // --threads: 0 for one per core
    char opt_threads;         // --threads was given
    char opt_json;            // --json: -it lists JSON Lines
};

// cpio/cmdline
int cpio_getopt(struct ravcopy *);
// An error text, or none when `spec` was understood.
const char *owner_parse(const char *spec, int64_t *uid, int64_t *gid);

// cpio/cpio
[[noreturn]] void usage(void);
[[noreturn]] void long_help(void);
[[noreturn]] void version(void);
// Each mode leaves its failures in exit_status and returns to main.
void mode_out(struct ravcopy *);
void mode_in(struct ravcopy *);
void mode_list(struct ravcopy *);
void mode_pass(struct ravcopy *, const char *destdir);
void free_name_caches(struct ravcopy *);

#endif
