// Support shared by the two command-line programs: diagnostics, escaped
// printing, long options, the reader of name lists, and include/exclude
// patterns.
#ifndef RAVFE_H_INCLUDED
#define RAVFE_H_INCLUDED

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

struct stat;

// ---- Diagnostics (err) --------------------------------------------------

// The name put in front of every message; each program sets it at start-up.
// The string is not copied.
extern const char *ravfe_progname;

// Called before each message when set: a status line that a program keeps
// on standard error (ravtape --progress) is taken away first.
extern void (*ravfe_before_diagnostic)();

// "progname: message[: error text]\n" on standard error.
void ravfe_warnc(int code, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// The same, then exit(status).
[[noreturn]] void ravfe_errc(int status, int code, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));

// A library handle's message for a diagnostic: escaped (it may quote names
// from an archive), and ending with ": " and the system's text when its
// error number is a system error the message does not already name (the
// library's own codes, for damaged data or misuse, add nothing).
struct ravlo;
std::string ravfe_library_message(struct ravlo *);

// ---- Output streams (output) ----------------------------------------------

// False once a write to `stream` has failed (checked right after the writes,
// while errno still holds the reason). The first failure of the run is
// reported, "Write error on standard output" and the system's reason; the
// caller fails the run and stops writing.
bool ravfe_output_ok(FILE *stream);
// Flushes `stream`, then as ravfe_output_ok. Every program ends by flushing
// standard output this way, so a failure of its last buffer is not lost.
bool ravfe_flush_output(FILE *stream);

// ---- Escaped printing (safe_print) --------------------------------------

// Prints the formatted text with everything that is not a printable
// character of the current locale escaped: a backslash and a C letter for
// \a \b \t \n \v \f \r and \\, else a backslash and three octal digits per
// byte. After the first byte that does not decode, every later byte of the
// text is escaped on its own.
void ravfe_safe_fprintf(FILE *, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void ravfe_safe_vfprintf(FILE *, const char *fmt, va_list) __attribute__((format(printf, 2, 0)));
// The text as ravfe_safe_fprintf prints it, for names put into diagnostics
// and other messages whose layout is made elsewhere.
std::string ravfe_escaped(const char *text);
// The escape of one byte, written at buffer + offset; returns its length:
// 1 (the byte itself), 2 (backslash and letter) or 4 (backslash and octal).
size_t ravfe_expand_char(char *buffer, size_t offset, char c);

// ---- Decimal text (safe_print) --------------------------------------------

// Room for any 64-bit value: 19 digits, a sign and the terminating NUL.
constexpr size_t ravfe_i64_text_size = 24;
// Writes the decimal text of n at the end of `buffer` and returns where it
// starts.
const char *ravfe_i64toa(int64_t n, char (&buffer)[ravfe_i64_text_size]);

// ---- Dates of the long listings (time_within) -----------------------------

// Whether `time` is at most `span` seconds before or after `reference`,
// without overflow for any two 64-bit times.
bool ravfe_time_within(int64_t time, int64_t reference, int64_t span);

// ---- Absolute member names (absolute_prefix) ------------------------------

// The part of a member name left after every absolute-path prefix: a device
// namespace prefix (\\.\ or \\?\UNC\ and the like, with either separator),
// drive letters, leading separators and "/.." steps. *only_separators tells
// whether nothing but separators was removed.
const char *ravfe_skip_absolute_prefix(const char *name, bool *only_separators);
// Says once per run (*warned is the run's flag) that names lose their
// leading separator (`first_byte`) or, when more went, their drive letter.
void ravfe_warn_leading_removal(char *warned, char first_byte, bool only_separators);

// ---- Hard links held back (link_drain) ------------------------------------

struct ravlo_entry;
struct ravlo_entry_linkresolver;

// Takes every entry the resolver still holds, hands it to `write` and frees
// it.
void ravfe_drain_link_resolver(struct ravlo_entry_linkresolver *,
                               void (*write)(struct ravlo_entry *, void *), void *context);

// ---- Files that change while archived (file_change) ----------------------

// After a member's data was copied from `fd`: `copied` bytes went into the
// member, `cut_off` says the writer refused more (the file outgrew its
// header). Warns "NAME: file shrank by N bytes" (with "; padded with zeros"
// when `padded`: the format writer completes the member) or "NAME: file
// changed as we read it" (grown, or its size or modification time moved
// since the entry was made), once, and returns true; false when the file
// is as its entry describes it. `end_line_first` ends a pending verbose
// line before the warning.
bool ravfe_report_file_change(struct ravlo_entry *entry, const char *name, int fd,
                              int64_t copied, bool cut_off, bool padded, bool end_line_first);
// The same with the file's status once its data was read (none when it
// could not be taken) in place of its descriptor.
bool ravfe_report_file_change_after(struct ravlo_entry *entry, const char *name,
                                    const struct stat *after, int64_t copied, bool cut_off,
                                    bool padded, bool end_line_first);

// ---- Help text (long_help) --------------------------------------------------

// "name: manipulate archive files" (with "(program)" after a name other than
// `program`), then `text` with each "%p" replaced by the name, on standard
// output.
void ravfe_print_long_help(const char *program, const char *text);

// ---- Long options (long_option) -----------------------------------------

struct ravfe_long_option {
    const char *name;
    int has_arg; // the option takes an argument
    int code;    // what the parser returns for it
};

// Parses the long option `text` (what follows `prefix`, "--" or "-W ", in
// the command line): "name" or "name=value", where the name may be any
// unambiguous prefix of one in `options`. An option that takes an argument
// and has no '=' takes `next_word(context)`. Returns the option's code,
// with its argument in *option_arg (which the caller has emptied), or '?'
// after a warning.
int ravfe_parse_long_option(const struct ravfe_long_option *options, size_t count,
                            const char *text, const char *prefix, const char **option_arg,
                            const char *(*next_word)(void *), void *context);

// ---- Threads (threads) ------------------------------------------------------

struct ravlo;

// The argument of --threads: 0 (one per core) to RAVLO_THREADS_MAX; any
// other text ends the run with an error.
int ravfe_parse_threads(const char *text);
// Hands the count to a write handle's compression stage; a stage that runs
// on one thread only (bzip2, lz4, none) ignores it.
void ravfe_set_write_threads(struct ravlo *, int threads);
// Hands the count to a read handle's decoders (the xz decoder uses it).
void ravfe_set_read_threads(struct ravlo *, int threads);

// ---- JSON listing (json) --------------------------------------------------

// Appends `text` as a JSON string, quotes included. UTF-8 passes as it is;
// each byte that is not part of valid UTF-8 becomes the escape \udcXX of a
// lone low surrogate (0xDC00 + the byte, as Python's file-system decoding
// carries such bytes), so every line is JSON and no byte of a name is lost.
void ravfe_json_append_string(std::string &out, std::string_view text);
// One member as a JSON object on one line (no line feed): path, type, size,
// mode, ids and names, mtime with its nanoseconds, link target, hard-link
// and sparse flags, and the device numbers of devices.
std::string ravfe_json_entry(struct ravlo_entry *);
// {"archive":{"format":...,"compression":...}}, the listing's last line.
std::string ravfe_json_archive(struct ravlo *);

// ---- Line reader (line_reader) ------------------------------------------

// Splits a file (or standard input, "-") into lines or NUL-terminated names.
struct ravfe_line_reader {
    FILE *stream;        // none once end of input was seen
    char *buffer;
    char *data_end;      // one past the last byte read
    char *line_begin;    // first byte of the entry being assembled
    char *scan;          // next byte to examine for a terminator
    char *path;          // own copy, for messages
    size_t buffer_size;  // starts at 8192, grows by doubling
    int nul_separated;   // entries end at NUL instead of LF/CR
};

struct ravfe_line_reader *ravfe_line_reader(const char *path, int nul_separated);
// The next entry, valid until the next call; a null pointer at the end.
const char *ravfe_line_reader_next(struct ravfe_line_reader *);
void ravfe_line_reader_free(struct ravfe_line_reader *);

// ---- Include/exclude patterns (matching, pathmatch) ---------------------

struct ravfe_pattern {
    struct ravfe_pattern *next; // next older pattern of the same list
    int hits;
    char text[];                // stored inline in the same block
};

struct ravfe_match_set {
    struct ravfe_pattern *exclude_list; // newest first
    int exclude_count;
    struct ravfe_pattern *include_list; // newest first
    int include_count;
    int include_unmatched;              // inclusions with no hit yet
};

int ravfe_exclude(struct ravfe_match_set **, const char *pattern);
int ravfe_exclude_from_file(struct ravfe_match_set **, const char *path);
int ravfe_include(struct ravfe_match_set **, const char *pattern);
int ravfe_include_from_file(struct ravfe_match_set **, const char *path, int nul_separated);
// 1: skip the name; 0: process it. Credits inclusion hits, so it is asked
// once per candidate name.
int ravfe_excluded(struct ravfe_match_set *, const char *pathname);
int ravfe_unmatched_inclusions(struct ravfe_match_set *);
int ravfe_unmatched_inclusions_warn(struct ravfe_match_set *, const char *msg);
void ravfe_cleanup_exclusions(struct ravfe_match_set **);

// A pattern may start matching at any path element of the name.
#define RAVFE_PM_UNANCHORED_START 1
// A pattern may end where the name goes on with '/' (a directory matches
// what lies below it).
#define RAVFE_PM_UNANCHORED_END 2

int ravfe_pathmatch(const char *pattern, const char *name, int flags);

#endif
