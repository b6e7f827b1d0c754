// ravtape, the tar-style archiver: start-up, the effects of each option,
// the checks of options against the mode, dispatch, and the help texts.
#include <cerrno>
#include <clocale>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sys/stat.h>
#include <unistd.h>

#include "libravlo/ravlo.h"
#include "libravlo_fe/ravfe.h"
#include "create_options.h"
#include "getdate.h"
#include "ravtape.h"
#include "tree.h"

namespace {

// Turns the command line into one filled-in ravtape record and hands it to the function for the
// chosen mode. main sets defaults first, parse_options then lets options change them in
// command-line order, and check_options refuses combinations that the mode does not allow; it
// waits for the end of parsing because the mode letter may come after the options that depend on
// it. Bad options end the run at once through ravfe_errc, while later failures are gathered in
// exit_status, which becomes the exit code. A SIGUSR1 handler leaves a flag that need_report hands
// over and clears.
constexpr const char ravtape_version[] = "2.8.4";

constexpr int default_extract_flags = RAVLO_DISK_TIME | RAVLO_DISK_SECURE_SYMLINKS |
                                      RAVLO_DISK_SECURE_NODOTDOT |
                                      RAVLO_DISK_SECURE_NOABSOLUTEPATHS;
// Added to the defaults when the effective user is root, before options are read, so
// --no-same-owner and --no-same-permissions can still take bits out.
constexpr int root_extract_flags = RAVLO_DISK_OWNER | RAVLO_DISK_PERM | RAVLO_DISK_ACL |
                                   RAVLO_DISK_XATTR | RAVLO_DISK_FFLAGS;
constexpr int permission_flags =
    RAVLO_DISK_PERM | RAVLO_DISK_ACL | RAVLO_DISK_XATTR | RAVLO_DISK_FFLAGS;

// Written by the SIGUSR1 handler, read and cleared by need_report().
volatile sig_atomic_t progress_requested = 0;

// The reference point of date phrases.
time_t start_time;

// A phrase that names no time is fatal: going on with no bound, or with a
// wrong one, would silently archive or extract the wrong files.
int64_t newer_date(const char *phrase)
{
    std::optional<int64_t> when = get_date(start_time, phrase);
    if (!when)
        ravfe_errc(1, 0, "Invalid date \"%s\"", phrase);
    return *when;
}

// How a compression choice is named in messages: its letter, or the long
// option for those that have none.
const char *compression_option_name(char code)
{
    // One buffer serves all the letter names, so a second call overwrites the text of the first;
    // set_compression copies for that reason.
    static char name[3];
    if (code == RAVTAPE_COMPRESSION_LZMA)
        return "--lzma";
    if (code == RAVTAPE_COMPRESSION_ZSTD)
        return "--zstd";
    if (code == RAVTAPE_COMPRESSION_LZ4)
        return "--lz4";
    name[0] = '-';
    name[1] = code;
    name[2] = '\0';
    return name;
}

// Unlike set_mode, this refuses even the same choice given twice, since any earlier value counts.
void set_compression(ravtape *t, char code)
{
    if (t->compression != 0) {
        // The longest names are --lzma and --zstd, 7 bytes with the terminator, so 8 are enough; a
        // longer name needs a bigger buffer. After -z -j the message names -j first, then -z.
        char first[8];
        std::strcpy(first, compression_option_name(code));
        ravfe_errc(1, 0, "Can't specify both %s and %s", first,
                   compression_option_name(t->compression));
    }
    t->compression = code;
}

// Takes the bound from a file's own time stamp, nanoseconds included. stat follows symbolic links,
// so a link stands for its target. The outputs are written only after stat has succeeded.
void newer_than_file(const char *path, int64_t *sec, long *nsec, char *set, bool change_time)
{
    struct stat st;
    if (stat(path, &st) != 0)
        ravfe_errc(1, 0, "Can't open file %s", path);
    const struct timespec &ts = change_time ? st.st_ctim : st.st_mtim;
    *sec = ts.tv_sec;
    *nsec = ts.tv_nsec;
    *set = 1;
}

// --mtime: a date phrase, or the name of a file (one that begins with '/'
// or '.') whose modification time is taken, nanoseconds and all.
void set_mtime_option(ravtape *t, const char *arg)
{
    create_options *o = create_options_of(t);
    // A file in the working directory must be written as ./name; a bare name is parsed as a date
    // phrase.
    if (arg[0] == '/' || arg[0] == '.') {
        struct stat st;
        if (stat(arg, &st) != 0)
            ravfe_errc(1, 0, "Can't open file %s", arg);
        o->mtime_sec = st.st_mtim.tv_sec;
        o->mtime_nsec = st.st_mtim.tv_nsec;
    } else {
        o->mtime_sec = newer_date(arg);
        // Clears nanoseconds that an earlier --mtime with a file may have left.
        o->mtime_nsec = 0;
    }
}

int sort_order(const char *name)
{
    if (std::strcmp(name, "none") == 0)
        return TREE_ORDER_NONE;
    if (std::strcmp(name, "name") == 0)
        return TREE_ORDER_NAME;
    if (std::strcmp(name, "inode") == 0)
        return TREE_ORDER_INODE;
    ravfe_errc(1, 0, "Invalid sort order \"%s\" (none, name or inode)", name);
}

// Findings that cannot be acted on during parsing: what -o and -h mean depends on the mode, which
// may come later on the command line.
struct parse_result {
    bool possible_help = false;
    bool option_o = false;
};

// Reads options until ravtape_getopt returns -1 and stores their effects in the record. For plain
// values such as -f the last one given wins; flag bits are set and cleared in order, so -p
// followed by --no-same-permissions leaves the permission bits off.
parse_result parse_options(ravtape *t)
{
    parse_result r;
    int opt;
    while ((opt = ravtape_getopt(t)) != -1) {
        switch (opt) {
        case 'B':
            break;
        case 'b': {
            // atoi yields 0 for text that is no number, which the range check then refuses. The
            // largest value, 8192, gives 4194304 bytes; 20 gives 10240.
            int n = std::atoi(t->option_arg);
            if (n < 1 || n > 8192)
                ravfe_errc(1, 0, "Argument to -b is out of range (1..8192)");
            t->block_bytes = n * 512;
            break;
        }
        case 'C':
            set_chdir(t, t->option_arg);
            break;
        case 'c':
        case 'r':
        case 'u':
        case 'x':
            set_mode(t, static_cast<char>(opt));
            break;
        case 't':
            // Listing raises verbose itself, so -t alone runs at 1 and -tv at 2; code that reads
            // verbose in list mode must allow for that offset.
            set_mode(t, 't');
            ++t->verbose;
            break;
        case 'f':
            t->tarfile = std::strcmp(t->option_arg, "-") == 0 ? nullptr : t->option_arg;
            break;
        case 'H':
            t->follow_links = 'H';
            break;
        case 'L':
            t->follow_links = 'L';
            break;
        case 'h':
            // Acts as -L, and becomes a request for help only if no mode is given; check_options
            // decides.
            t->follow_links = 'L';
            r.possible_help = true;
            break;
        case 'I':
        case 'T':
            t->name_list_file = t->option_arg;
            break;
        case 'J':
        case 'j':
        case 'y':
        case 'Z':
        case 'z':
            set_compression(t, static_cast<char>(opt));
            break;
        case OPTION_LZMA:
            set_compression(t, RAVTAPE_COMPRESSION_LZMA);
            break;
        case OPTION_ZSTD:
            set_compression(t, RAVTAPE_COMPRESSION_ZSTD);
            break;
        case OPTION_LZ4:
            set_compression(t, RAVTAPE_COMPRESSION_LZ4);
            break;
        case OPTION_THREADS:
            t->threads = ravfe_parse_threads(t->option_arg);
            // 0 is a valid count (one per core), so a separate flag tells it from no option.
            t->opt_threads = 1;
            break;
        case 'k':
            t->extract_flags |= RAVLO_DISK_NO_OVERWRITE;
            break;
        case 'l':
        case OPTION_CHECK_LINKS:
            t->opt_check_links = 1;
            break;
        case 'm':
            t->extract_flags &= ~RAVLO_DISK_TIME;
            break;
        case 'n':
            t->opt_no_recursion = 1;
            break;
        case 'O':
            t->opt_stdout = 1;
            break;
        case 'o':
            r.option_o = true;
            break;
        case 'P':
            t->opt_absolute_paths = 1;
            t->extract_flags &= ~(RAVLO_DISK_SECURE_SYMLINKS | RAVLO_DISK_SECURE_NODOTDOT |
                                  RAVLO_DISK_SECURE_NOABSOLUTEPATHS);
            break;
        case 'p':
            t->extract_flags |= permission_flags;
            break;
        case 'q':
            t->opt_fast_read = 1;
            break;
        case 'S':
            t->extract_flags |= RAVLO_DISK_SPARSE;
            break;
        case 's':
            add_substitution(t, t->option_arg);
            break;
        case 'U':
            t->extract_flags |= RAVLO_DISK_UNLINK;
            t->opt_unlink_first = 1;
            break;
        case 'v':
            ++t->verbose;
            break;
        case 'w':
            t->opt_interactive = 1;
            break;
        case 'X':
            if (ravfe_exclude_from_file(&t->matcher, t->option_arg) != 0)
                ravfe_errc(1, 0, "failed to process exclusions from file %s", t->option_arg);
            break;
        case OPTION_CHROOT:
            t->opt_chroot = 1;
            break;
        case OPTION_EXCLUDE:
            if (ravfe_exclude(&t->matcher, t->option_arg) != 0)
                ravfe_errc(1, 0, "Couldn't exclude %s\n", t->option_arg);
            break;
        case OPTION_INCLUDE:
            if (ravfe_include(&t->matcher, t->option_arg) != 0)
                ravfe_errc(1, 0, "Failed to add %s to inclusion list", t->option_arg);
            break;
        case OPTION_FORMAT:
            t->write_format = t->option_arg;
            break;
        case OPTION_POSIX:
            t->write_format = "pax";
            break;
        case OPTION_OPTIONS:
            t->option_string = t->option_arg;
            break;
        case OPTION_HELP:
            // No break is needed here or after version(): both are declared noreturn and exit the
            // process.
            long_help();
        case OPTION_VERSION:
            version();
        case OPTION_KEEP_NEWER_FILES:
            t->extract_flags |= RAVLO_DISK_NO_OVERWRITE_NEWER;
            break;
        case OPTION_NEWER_CTIME:
            t->newer_ctime_sec = newer_date(t->option_arg);
            t->newer_ctime_set = 1;
            break;
        case OPTION_NEWER_MTIME:
            t->newer_mtime_sec = newer_date(t->option_arg);
            t->newer_mtime_set = 1;
            break;
        case OPTION_NEWER_CTIME_THAN:
            newer_than_file(t->option_arg, &t->newer_ctime_sec, &t->newer_ctime_nsec,
                            &t->newer_ctime_set, true);
            break;
        case OPTION_NEWER_MTIME_THAN:
            newer_than_file(t->option_arg, &t->newer_mtime_sec, &t->newer_mtime_nsec,
                            &t->newer_mtime_set, false);
            break;
        case OPTION_NODUMP:
            t->opt_nodump = 1;
            break;
        case OPTION_NO_SAME_OWNER:
            t->extract_flags &= ~RAVLO_DISK_OWNER;
            break;
        case OPTION_NO_SAME_PERMISSIONS:
            t->extract_flags &= ~permission_flags;
            break;
        case OPTION_SAME_OWNER:
            t->extract_flags |= RAVLO_DISK_OWNER;
            break;
        case OPTION_NULL:
            ++t->opt_null;
            break;
        case OPTION_NUMERIC_OWNER:
            ++t->opt_numeric_owner;
            break;
        case OPTION_ONE_FILE_SYSTEM:
            t->opt_one_file_system = 1;
            break;
        case OPTION_STRIP_COMPONENTS:
            t->strip_count = std::atoi(t->option_arg);
            break;
        case OPTION_TOTALS:
            ++t->opt_totals;
            break;
        case OPTION_JSON:
            t->opt_json = 1;
            break;
        case 'a':
            t->opt_auto_compress = 1;
            break;
        case OPTION_CLAMP_MTIME:
            create_options_of(t)->clamp_mtime = true;
            break;
        case OPTION_GROUP:
            set_group_option(t, t->option_arg);
            break;
        case OPTION_MODE:
            set_mode_option(t, t->option_arg);
            break;
        case OPTION_MTIME:
            set_mtime_option(t, t->option_arg);
            break;
        case OPTION_OWNER:
            set_owner_option(t, t->option_arg);
            break;
        case OPTION_PAX_OPTION:
            add_pax_option(t, t->option_arg);
            break;
        case OPTION_PROGRESS:
            t->opt_progress = 1;
            break;
        case OPTION_SORT:
            t->sort_order = sort_order(t->option_arg);
            break;
        case OPTION_USE_COMPRESS_PROGRAM:
            t->compress_program = t->option_arg;
            break;
        default:
            usage();
        }
    }
    return r;
}

// The checks of options against the mode, in their order: the first one
// that fails ends the run.
void check_options(ravtape *t, const parse_result &r)
{
    // Must come before the missing-mode error, so that -h alone prints help; with a mode such as
    // -c it only means following links.
    if (t->mode == 0 && r.possible_help)
        long_help();
    if (t->mode == 0)
        ravfe_errc(1, 0, "Must specify one of -c, -r, -t, -u, -x");
    if (t->opt_one_file_system)
        only_mode(t, "--one-file-system", "cru");
    if (t->opt_fast_read)
        only_mode(t, "--fast-read", "xt");
    if (t->opt_nodump)
        only_mode(t, "--nodump", "cru");
    // With -c, -o selects ustar and replaces any --format given, wherever it stood; with -x it
    // drops the owner bit even after --same-owner. For r, t and u the only_mode call always fails,
    // as its list holds just the other two modes, and so ends the run with its message.
    if (r.option_o) {
        if (t->mode == 'c')
            t->write_format = "ustar";
        else if (t->mode == 'x')
            t->extract_flags &= ~RAVLO_DISK_OWNER;
        else
            only_mode(t, "-o", "xc");
    }
    if (t->opt_no_recursion)
        only_mode(t, "-n", "cru");
    if (t->opt_stdout)
        only_mode(t, "-O", "xt");
    if (t->opt_unlink_first)
        only_mode(t, "-U", "x");
    if (t->opt_check_links)
        only_mode(t, "--check-links", "cr");
    if (t->compression != 0)
        only_mode(t, compression_option_name(t->compression), "cxt");
    // --posix also sets write_format and is thus reported as --format. The ustar that -o picks has
    // been stored just above, but only for mode c, which passes.
    if (t->write_format != nullptr)
        only_mode(t, "--format", "cru");
    if (t->follow_links != 0) {
        // Rebuilds the option from its stored letter; -h was stored as L and shows up as -L.
        char name[3] = {'-', t->follow_links, '\0'};
        only_mode(t, name, "cru");
    }
    if (t->strip_count != 0)
        only_mode(t, "--strip-components", "xt");
    if (t->opt_json)
        only_mode(t, "--json", "t");
    if (t->opt_auto_compress)
        only_mode(t, "-a", "cxt");
    // --sort none is accepted in every mode, since only another order triggers the check.
    if (t->sort_order != TREE_ORDER_NONE)
        only_mode(t, "--sort", "cru");
    if (const create_options *o = t->create_options) {
        // Each pair says whether an option left a value and how messages name it. The table order
        // decides which one is reported when several are misplaced: -x with --owner and --mtime
        // complains about --mtime. A new writing option needs a row here to be refused in -t and
        // -x.
        const std::pair<bool, const char *> given[] = {
            {o->mtime_sec.has_value(), "--mtime"}, {o->clamp_mtime, "--clamp-mtime"},
            {o->uid || o->uname, "--owner"},       {o->gid || o->gname, "--group"},
            {o->mode.has_value(), "--mode"},       {!o->pax_options.empty(), "--pax-option"}};
        for (const auto &[is_given, name] : given)
            if (is_given)
                only_mode(t, name, "cru");
        // Tested after the whole command line is read, so --mtime may follow --clamp-mtime.
        if (o->clamp_mtime && !o->mtime_sec)
            ravfe_errc(1, 0, "Option --clamp-mtime requires --mtime");
    }
}

constexpr const char long_help_text[] =
    "First option must be a mode specifier:\n"
    "  -c Create  -r Add/Replace  -t List  -u Update  -x Extract\n"
    "Common Options:\n"
    "  -b #  Use # 512-byte records per I/O block\n"
    "  -f <filename>  Location of archive (default /dev/tape)\n"
    "  -v    Verbose\n"
    "  -w    Interactive\n"
    "  --progress  Show a status line on standard error (SIGUSR1 prints a report)\n"
    "Create: %p -c [options] [<file> | <dir> | @<archive> | -C <dir> ]\n"
    "  <file>, <dir>  add these items to archive\n"
    "  -z, -j, -J, --lzma  Compress archive with gzip/bzip2/xz/lzma\n"
    "  --zstd, --lz4  Compress archive with zstd/lz4\n"
    "  --threads N  Compress (and decode xz) with N threads; 0: one per core\n"
    "  --format {ustar|pax|cpio|shar}  Select archive format\n"
    "  --exclude <pattern>  Skip files that match pattern\n"
    "  -C <dir>  Change to <dir> before processing remaining files\n"
    "  @<archive>  Add entries from <archive> to output\n"
    "List: %p -t [options] [<patterns>]\n"
    "  <patterns>  If specified, list only entries that match\n"
    "  --json  One JSON object per member and one for the archive\n"
    "Extract: %p -x [options] [<patterns>]\n"
    "  <patterns>  If specified, extract only entries that match\n"
    "  -k    Keep (don't overwrite) existing files\n"
    "  -m    Don't restore modification times\n"
    "  -O    Write entries to stdout, don't restore to disk\n"
    "  -p    Restore permissions (including ACLs, owner, file flags)\n";

} // namespace

// Only stores to a volatile sig_atomic_t, which a signal handler may do at any point; printing or
// allocating here would not be async-signal-safe. The report itself is left to code that polls
// need_report.
void siginfo_handler(int) { progress_requested = 1; }

// Several signals before one poll count as a single request, because the flag holds 1 and not a
// count.
int need_report()
{
    int pending = progress_requested;
    progress_requested = 0;
    return pending;
}

// The same letter may be repeated, but two different ones end the run, so a mode once set never
// changes here.
void set_mode(struct ravtape *t, char letter)
{
    if (t->mode != 0 && t->mode != letter)
        ravfe_errc(1, 0, "Can't specify both -%c and -%c", letter, t->mode);
    t->mode = letter;
}

// Needs a mode to be set: strchr also finds the terminating null, so mode 0 would pass as allowed
// with any list. check_options rejects mode 0 before its first call here.
void only_mode(struct ravtape *t, const char *option_name, const char *allowed_modes)
{
    if (std::strchr(allowed_modes, t->mode) == nullptr)
        ravfe_errc(1, 0, "Option %s is not permitted in mode -%c", option_name, t->mode);
}

void usage()
{
    const char *p = ravfe_progname;
    std::fprintf(stderr, "Usage:\n");
    std::fprintf(stderr, "  List:    %s -tf <archive-filename>\n", p);
    std::fprintf(stderr, "  Extract: %s -xf <archive-filename>\n", p);
    std::fprintf(stderr, "  Create:  %s -cf <archive-filename> [filenames...]\n", p);
    std::fprintf(stderr, "  Help:    %s --help\n", p);
    std::exit(1);
}

void version()
{
    std::printf("ravtape %s - %s\n", ravtape_version, ravlo_version());
    // Flushing before the exit lets a failed write, such as to a full disk, show in the status.
    std::exit(ravfe_flush_output(stdout) ? 0 : 1);
}

void long_help()
{
    ravfe_print_long_help("ravtape", long_help_text);
    version();
}

int main(int argc, char **argv)
{
    struct ravtape tape;
    // Zero stands for not given in fields such as mode and compression, and the option checks rely
    // on it. The fill is valid only while the struct holds plain scalars and pointers; a
    // std::string member, say, would be corrupted by it.
    std::memset(&tape, 0, sizeof(tape));
    struct ravtape *t = &tape;
    t->tarfile_fd = -1;

    // SA_RESTART keeps a progress request from failing reads of name lists
    // and archives that are in progress when it arrives.
    struct sigaction sa;
    std::memset(&sa, 0, sizeof(sa));
    sa.sa_handler = siginfo_handler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    if (sigaction(SIGUSR1, &sa, nullptr) != 0)
        ravfe_errc(1, errno, "sigaction(SIGUSR1) failed");

    if (argc > 0 && argv[0] != nullptr) {
        const char *slash = std::strrchr(argv[0], '/');
        ravfe_progname = slash != nullptr ? slash + 1 : argv[0];
    } else {
        ravfe_progname = "ravtape";
    }

    // Taken once and before parsing, so that all date phrases of a run count from the same moment.
    start_time = std::time(nullptr);
    if (std::setlocale(LC_ALL, "") == nullptr)
        ravfe_warnc(0, "Failed to set default locale");
    t->euid = geteuid();
    const char *tape_env = std::getenv("TAPE");
    // TAPE outranks the built-in device, and a later -f outranks both because parsing follows.
    t->tarfile = tape_env != nullptr ? tape_env : "/dev/tape";
    t->extract_flags = default_extract_flags;
    if (t->euid == 0)
        t->extract_flags |= root_extract_flags;

    t->arg_count = argc;
    t->arg_vector = argv;
    parse_result r = parse_options(t);
    check_options(t, r);

    // No default case is needed: parse_options passes only these five letters to set_mode, and
    // check_options has ended the run if none came.
    switch (t->mode) {
    case 'c':
        tar_mode_c(t);
        break;
    case 'r':
        tar_mode_r(t);
        break;
    case 'u':
        tar_mode_u(t);
        break;
    case 't':
        tar_mode_t(t);
        break;
    case 'x':
        tar_mode_x(t);
        break;
    }

    ravfe_cleanup_exclusions(&t->matcher);
    cleanup_substitution(t);
    free_create_options(t);
    std::free(t->pending_dir);
    t->pending_dir = nullptr;
    // What stdio still holds of a listing goes out now, where its failure
    // can still fail the run.
    if (!ravfe_flush_output(stdout))
        t->exit_status = 1;
    // Comes after the flush so that a listing that could not be written also gets this message and
    // a failing status.
    if (t->exit_status != 0)
        ravfe_warnc(0, "Error exit delayed from previous errors.");
    return t->exit_status;
}
