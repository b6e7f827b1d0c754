// ravtape: the run's state record and the functions that the parts of the
// tar-style front end share (command line, modes, name editing, printing).
#ifndef RAVTAPE_H_INCLUDED
#define RAVTAPE_H_INCLUDED

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <string>
#include <sys/types.h>

struct ravlo;
struct ravlo_entry;
struct ravlo_entry_linkresolver;
struct ravfe_match_set;
struct visited_dir;   // update mode's record of members seen (tar/write)
struct subst_list;    // the -s rules (tar/subst)
struct listed_source; // a file the walk opened (tar/write)
struct prefetched_file; // a file read ahead of the walk (tar/prefetch)
struct create_options; // what the writing modes change (tar/create_options)
struct progress_meter; // the --progress status line (tar/progress)

// The value of `compression` for --lzma, which has no letter of its own.
constexpr char RAVTAPE_COMPRESSION_LZMA = 9;
// And for --zstd and --lz4.
constexpr char RAVTAPE_COMPRESSION_ZSTD = 10;
constexpr char RAVTAPE_COMPRESSION_LZ4 = 11;

// The one state record of a run. main() owns it, zero-fills it and sets
// tarfile_fd to -1; every function of the front end gets it by pointer.
struct ravtape {
    const char *tarfile;           // none: standard input or output
    const char *write_format;
    char *pending_dir;             // owned; see set_chdir()
    const char *name_list_file;
    int64_t newer_ctime_sec;
    long newer_ctime_nsec;
    int64_t newer_mtime_sec;
    long newer_mtime_nsec;
    // A bound is in force once given, whatever its value: --newer @0 (or
    // any time before 1970) still excludes what is older.
    char newer_ctime_set;
    char newer_mtime_set;
    int block_bytes;               // 0: not given
    int verbose;
    int extract_flags;             // RAVLO_DISK_* bits
    int strip_count;
    char mode;                     // c, r, t, u, x; 0 until given
    char follow_links;             // 'H', 'L' or 0
    char compression;              // j y z Z J, RAVTAPE_COMPRESSION_*, or 0
    const char *compress_program;
    char opt_absolute_paths;
    char opt_chroot;
    char opt_one_file_system;
    char opt_fast_read;
    const char *option_string;
    char opt_nodump;
    char opt_interactive;
    char opt_no_recursion;
    char opt_null;
    char opt_numeric_owner;
    char opt_stdout;
    char opt_totals;
    char opt_unlink_first;
    char opt_check_links;
    char opt_json;                 // --json: -t lists JSON Lines
    char opt_auto_compress;        // -a: compression from the archive's suffix
    int sort_order;                // --sort: a TREE_ORDER_* value
    struct create_options *create_options; // owned; see tar/create_options
    char opt_progress;             // --progress
    struct progress_meter *progress; // the status line while a mode runs
    int tarfile_fd;                // archive opened by -r/-u; -1 when none
    int arg_count;                 // words not yet consumed
    char **arg_vector;             // next unconsumed word
    const char *option_arg;        // argument of the last option returned
    size_t group_size_width;
    size_t user_width;
    uid_t euid;
    int exit_status;
    char warned_leading_slash;
    char next_name_is_dir;
    struct ravlo *disk_reader;
    struct ravlo_entry_linkresolver *link_resolver;
    struct visited_dir *visited_dirs;
    // (tar/write) The regular file the walk opened for the name it is
    // archiving, before taking its status; none outside that name.
    struct listed_source *listed_source;
    // (tar/write) The regular file read ahead for that name, when it was;
    // none outside the name.
    struct prefetched_file *prefetched;
    char *copy_buffer;
    struct ravfe_match_set *matcher;
    struct subst_list *substitutions;
    int threads;                   // --threads: 0 for one per core
    char opt_threads;              // --threads was given
    int read_disk_options;         // RAVLO_READ_DISK_* bits
    struct xattr_pattern *xattr_patterns; // --xattrs-include/-exclude, owned
};

// One --xattrs-include or --xattrs-exclude pattern.
struct xattr_pattern {
    struct xattr_pattern *next;
    int kind;                      // RAVLO_XATTR_INCLUDE or RAVLO_XATTR_EXCLUDE
    const char *pattern;           // a word of the command line
};

// Codes that ravtape_getopt() returns for options that exist only in long
// form; they lie below every option letter.
enum ravtape_long_option : int {
    OPTION_CHECK_LINKS = 1,
    OPTION_CHROOT,
    OPTION_EXCLUDE,
    OPTION_FORMAT,
    OPTION_OPTIONS,
    OPTION_HELP,
    OPTION_INCLUDE,
    OPTION_KEEP_NEWER_FILES,
    OPTION_LZMA,
    OPTION_NEWER_CTIME,
    OPTION_NEWER_CTIME_THAN,
    OPTION_NEWER_MTIME,
    OPTION_NEWER_MTIME_THAN,
    OPTION_NODUMP,
    OPTION_NO_SAME_OWNER,
    OPTION_NO_SAME_PERMISSIONS,
    OPTION_NULL,
    OPTION_NUMERIC_OWNER,
    OPTION_ONE_FILE_SYSTEM,
    OPTION_POSIX,
    OPTION_SAME_OWNER,
    OPTION_STRIP_COMPONENTS,
    OPTION_TOTALS,
    OPTION_USE_COMPRESS_PROGRAM,
    OPTION_VERSION,
    OPTION_ZSTD,
    OPTION_LZ4,
    OPTION_THREADS,
    OPTION_JSON,
    OPTION_CLAMP_MTIME,
    OPTION_GROUP,
    OPTION_MODE,
    OPTION_MTIME,
    OPTION_OWNER,
    OPTION_PAX_OPTION,
    OPTION_PROGRESS,
    OPTION_SORT,
    OPTION_XATTRS,
    OPTION_NO_XATTRS,
    OPTION_XATTRS_INCLUDE,
    OPTION_XATTRS_EXCLUDE,
    OPTION_ACLS,
    OPTION_NO_ACLS,
};

// Command line and dispatch (tar/ravtape, tar/cmdline).
int ravtape_getopt(struct ravtape *);
void set_mode(struct ravtape *, char letter);
void only_mode(struct ravtape *, const char *option_name, const char *allowed_modes);
[[noreturn]] void usage();
[[noreturn]] void version();
[[noreturn]] void long_help();
void siginfo_handler(int signal);
// The pending progress request from SIGUSR1, cleared by reading it.
int need_report();

// Gives the --xattrs-include and --xattrs-exclude patterns to a disk reader
// or writer through `add` (ravlo_read_disk_xattr_pattern and the like).
void add_xattr_patterns(struct ravtape *, struct ravlo *handle,
                        int (*add)(struct ravlo *, int kind, const char *pattern));

// List and extract (tar/read).
void tar_mode_t(struct ravtape *);
void tar_mode_x(struct ravtape *);
// Create, append and update (tar/write).
void tar_mode_c(struct ravtape *);
void tar_mode_r(struct ravtape *);
void tar_mode_u(struct ravtape *);

// Name editing and output helpers (tar/util).
void safe_fprintf(FILE *, const char *format, ...) __attribute__((format(printf, 2, 3)));
size_t ravtape_expand_char(char *buffer, size_t offset, char c);
int yes(const char *format, ...) __attribute__((format(printf, 1, 2)));
void set_chdir(struct ravtape *, const char *directory);
// Enters the pending -C directory. False, after the message and with the
// run marked failed, when it cannot be entered: the mode then stops.
bool do_chdir(struct ravtape *);
const char *strip_components(const char *path, int elements);
// 0: keep the entry; 1: skip it; -1: a substitution left an empty name.
int edit_pathname(struct ravtape *, struct ravlo_entry *);
const char *tar_i64toa(int64_t);
int pathcmp(const char *a, const char *b);
// The path as a key for lookups by name: the spellings of one name that
// pathcmp takes as equal ("./a" and "a", "dir/" and "dir") share a key.
std::string pathcmp_key(const char *path);

// Path substitutions, -s (tar/subst).
void add_substitution(struct ravtape *, const char *rule_text);
// 1: a rule applied and *result is a malloc'd text the caller frees;
// 0: none applied; -1: a replacement named a missing subexpression.
int apply_substitution(struct ravtape *, const char *name, char **result, int links_only);
void cleanup_substitution(struct ravtape *);

#endif
