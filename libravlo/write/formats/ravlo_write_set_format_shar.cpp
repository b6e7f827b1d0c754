// shar writer: a Bourne-shell script that recreates the entries when run. The
// plain variant keeps text lines readable behind a sed here-document; the dump
// variant uuencodes every file and also restores owners and file flags.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/ravlo_owners.h"
#include "core/ravlo_utf8.h"
#include "core/ravlo_uu_codec.h"
#include "libravlo/ravlo_entry.h"
#include "write/ravlo_write_private.h"

namespace {

// The script goes to the compression stage in pieces of about this size.
constexpr size_t WORK_FLUSH = 65536;
// The terminator of every here-document. No line of one can equal it: in
// the plain variant each line starts with "X", and a uuencoded line starts
// with a length character, which is never an "S".
constexpr std::string_view DOC_END{"SHAR_END\n"};
// Lines longer than this are not trusted to every sed; what the plain
// variant cannot put in a here-document (a NUL, text that is not UTF-8, an
// overlong line, a last line without its line feed) is written by printf,
// a shell builtin, from an escaped argument of at most RAW_CHUNK bytes.
constexpr size_t LINE_LIMIT = 4096;
constexpr size_t RAW_CHUNK = 4096;

// The plain variant's progress through one file's data.
struct plain_data {
    std::string line;         // bytes since the last line written, no line end
    bool doc_open = false;    // a sed here-document is open
    bool raw_open = false;    // a printf command is open
    size_t raw_left = 0;      // the bytes it still takes
    bool after_octal = false; // the last byte written was an octal escape
    bool run_start = false;   // nothing written yet in the printf run
};

struct shar_writer_state {
    bool dump = false;
    bool wrote_header = false;
    unique_entry entry;    // the current entry, kept for finishing it
    bool has_data = false; // it is a regular file with data
    std::string name;      // its name, quoted as a path operand
    std::string last_dir;  // the directory most recently made
    bool have_last_dir = false;
    std::string work; // script text not yet written
    plain_data plain;
    unsigned char uu_pending[ravlo_uu::LINE_BYTES];
    size_t uu_pending_count = 0;
    // Modes of directories, set at the end of the script: a directory
    // without write permission made at once could not be filled.
    std::vector<std::pair<std::string, mode_t>> dir_modes;
};

shar_writer_state *state_of(ravlo_write *a)
{
    return static_cast<shar_writer_state *>(a->format_data);
}

// ---- Shell text --------------------------------------------------------------------

// A word the shell takes literally, whatever it holds: single quotes, with
// each quote written as '\'' (close, escaped quote, reopen).
std::string quoted(std::string_view text)
{
    std::string out = "'";
    for (char c : text) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    out += '\'';
    return out;
}

// A path as an operand: a name that starts with '-' would be read as an
// option by mkdir, ln and the others.
std::string path_operand(std::string_view path)
{
    if (path.starts_with('-'))
        return quoted("./" + std::string(path));
    return quoted(path);
}

// The name on uudecode's begin line, which no shell reads: special
// characters behind a backslash, a line feed as "\n", so the line stays one.
std::string begin_line_name(std::string_view name)
{
    constexpr std::string_view special = " \t'`\";&<>()|*?{}[]\\$!#^~";
    std::string out;
    for (char c : name) {
        if (c == '\n') {
            out += "\\n";
            continue;
        }
        if (special.find(c) != std::string_view::npos)
            out += '\\';
        out += c;
    }
    return out;
}

std::string octal(unsigned value)
{
    char text[24];
    snprintf(text, sizeof text, "%o", value);
    return text;
}

// True when `known` is `dir` or lies below it, compared by whole path
// elements: "a/b" covers "a/b" and "a/b/c", not "a/bc".
bool covers(std::string_view known, std::string_view dir)
{
    return known.starts_with(dir) && (known.size() == dir.size() || known[dir.size()] == '/');
}

std::string_view without_trailing_slashes(std::string_view path)
{
    while (path.size() > 1 && path.back() == '/')
        path.remove_suffix(1);
    return path;
}

int flush_work(ravlo_write *a, shar_writer_state *shar)
{
    if (shar->work.empty())
        return RAVLO_OK;
    int r = __ravlo_write_output(a, shar->work.data(), shar->work.size());
    shar->work.clear();
    return r == RAVLO_OK ? RAVLO_OK : RAVLO_FATAL;
}

int flush_if_full(ravlo_write *a, shar_writer_state *shar)
{
    return shar->work.size() >= WORK_FLUSH ? flush_work(a, shar) : RAVLO_OK;
}

// ---- Plain data: here-document lines and printf runs -------------------------------

bool is_text_line(std::string_view line)
{
    if (std::all_of(line.begin(), line.end(),
                    [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
        return true;
    while (!line.empty()) {
        utf8_char c = utf8_decode_char(line, UTF8_STRICT);
        if (!c.valid)
            return false;
        line.remove_prefix(c.length);
    }
    return true;
}

void close_doc(shar_writer_state *shar)
{
    if (shar->plain.doc_open)
        shar->work += DOC_END;
    shar->plain.doc_open = false;
}

void write_text_line(shar_writer_state *shar, std::string_view line)
{
    if (!shar->plain.doc_open) {
        shar->work += "sed 's/^X//' >> " + shar->name + " << 'SHAR_END'\n";
        shar->plain.doc_open = true;
    }
    shar->work += 'X';
    shar->work += line;
    shar->work += '\n';
}

void open_raw(shar_writer_state *shar)
{
    close_doc(shar);
    shar->work += ">> " + shar->name + " printf '";
    shar->plain.raw_open = true;
    shar->plain.raw_left = RAW_CHUNK;
    shar->plain.after_octal = false;
    shar->plain.run_start = true;
}

void close_raw(shar_writer_state *shar)
{
    if (shar->plain.raw_open)
        shar->work += "'\n";
    shar->plain.raw_open = false;
    shar->plain.raw_left = 0;
}

// One byte in printf's format, inside single quotes: only '\' and '%' mean
// something to printf. A NUL is an octal escape, and so is a digit after
// one, which would otherwise be read as part of it, and a '-' that begins
// the format, which printf would take for an option and fail.
void raw_byte(shar_writer_state *shar, unsigned char c)
{
    plain_data &p = shar->plain;
    const bool first = p.run_start;
    p.run_start = false;
    if (c == 0 || (first && c == '-') || (p.after_octal && c >= '0' && c <= '7')) {
        char escape[5] = {'\\', static_cast<char>('0' + (c >> 6)),
                          static_cast<char>('0' + ((c >> 3) & 7)), static_cast<char>('0' + (c & 7)),
                          '\0'};
        shar->work += escape;
        p.after_octal = true;
        return;
    }
    p.after_octal = false;
    switch (c) {
    case '\\': shar->work += "\\\\"; break;
    case '%': shar->work += "%%"; break;
    case '\'': shar->work += "'\\''"; break;
    default: shar->work += static_cast<char>(c); break;
    }
}

// Moves the held line into a printf run, which then goes on with the bytes
// that follow it.
void line_to_raw(shar_writer_state *shar)
{
    open_raw(shar);
    for (char c : shar->plain.line)
        raw_byte(shar, static_cast<unsigned char>(c));
    shar->plain.line.clear();
}

int write_plain(ravlo_write *a, shar_writer_state *shar, const unsigned char *p, size_t n)
{
    plain_data &plain = shar->plain;
    while (n > 0) {
        if (plain.raw_open) {
            size_t k = std::min(n, plain.raw_left);
            for (size_t i = 0; i < k; ++i)
                raw_byte(shar, p[i]);
            p += k;
            n -= k;
            plain.raw_left -= k;
            if (plain.raw_left == 0)
                close_raw(shar);
        } else {
            const auto *nl = static_cast<const unsigned char *>(memchr(p, '\n', n));
            size_t segment = nl != nullptr ? static_cast<size_t>(nl - p) : n;
            if (memchr(p, '\0', segment) != nullptr || plain.line.size() + segment > LINE_LIMIT) {
                line_to_raw(shar);
                continue;
            }
            plain.line.append(reinterpret_cast<const char *>(p), segment);
            if (nl == nullptr) {
                n = 0;
                break;
            }
            if (!is_text_line(plain.line)) {
                // The line goes raw; its line feed follows in the run.
                p += segment;
                n -= segment;
                line_to_raw(shar);
                continue;
            }
            write_text_line(shar, plain.line);
            plain.line.clear();
            p += segment + 1;
            n -= segment + 1;
        }
        if (flush_if_full(a, shar) != RAVLO_OK)
            return RAVLO_FATAL;
    }
    return flush_if_full(a, shar);
}

void finish_plain(shar_writer_state *shar)
{
    close_raw(shar);
    // A last line without its line feed: a here-document would add one.
    if (!shar->plain.line.empty()) {
        line_to_raw(shar);
        close_raw(shar);
    }
    close_doc(shar);
}

// ---- Dump data: uuencoded lines ------------------------------------------------------

void uuencode_pending(shar_writer_state *shar)
{
    char line[ravlo_uu::MAX_LINE_CHARS];
    size_t length = ravlo_uu::encode_line(shar->uu_pending, shar->uu_pending_count, line);
    shar->work.append(line, length);
    shar->uu_pending_count = 0;
}

int write_uuencoded(ravlo_write *a, shar_writer_state *shar, const unsigned char *p, size_t n)
{
    while (n > 0) {
        size_t k = std::min(n, ravlo_uu::LINE_BYTES - shar->uu_pending_count);
        memcpy(shar->uu_pending + shar->uu_pending_count, p, k);
        shar->uu_pending_count += k;
        p += k;
        n -= k;
        if (shar->uu_pending_count == ravlo_uu::LINE_BYTES) {
            uuencode_pending(shar);
            if (flush_if_full(a, shar) != RAVLO_OK)
                return RAVLO_FATAL;
        }
    }
    return RAVLO_OK;
}

// ---- Format operations -------------------------------------------------------------

// Makes sure the directory that holds `path` exists.
void make_parent(shar_writer_state *shar, std::string_view path)
{
    size_t slash = path.rfind('/');
    if (slash == std::string_view::npos)
        return;
    std::string_view parent = without_trailing_slashes(path.substr(0, slash));
    if (parent.empty() || parent == "." || parent == "/")
        return;
    if (shar->have_last_dir && covers(shar->last_dir, parent))
        return;
    shar->work += "mkdir -p " + path_operand(parent) + " > /dev/null 2>&1\n";
    shar->last_dir = parent;
    shar->have_last_dir = true;
}

int ravlo_write_shar_header(ravlo_write *a, ravlo_entry *entry)
{
    shar_writer_state *shar = state_of(a);
    if (!shar->wrote_header) {
        shar->work += "#!/bin/sh\n# This is a shell archive\n";
        shar->wrote_header = true;
    }
    shar->entry.reset();
    shar->has_data = false;

    const char *pathname = ravlo_entry_pathname(entry);
    std::string_view path = pathname != nullptr ? pathname : "";
    const char *hardlink = ravlo_entry_hardlink(entry);
    const char *symlink = ravlo_entry_symlink(entry);
    mode_t type = ravlo_entry_filetype(entry);
    switch (type) {
    case RAVLO_IFIFO:
    case RAVLO_IFCHR:
    case RAVLO_IFBLK: ravlo_entry_set_size(entry, 0); break;
    case RAVLO_IFDIR:
        ravlo_entry_set_size(entry, 0);
        if (path == "." || path == "./")
            return RAVLO_OK;
        break;
    case RAVLO_IFREG: break;
    default:
        ravlo_entry_set_size(entry, 0);
        if (hardlink == nullptr && symlink == nullptr)
            return ravlo_fail(&a->archive, RAVLO_FAILED, RAVLO_ERRNO_MISC,
                              "shar format cannot archive this");
        break;
    }
    if (path.empty())
        return ravlo_fail(&a->archive, RAVLO_FAILED, EINVAL, "Invalid filename");
    shar->entry.reset(ravlo_entry_clone(entry));
    if (!shar->entry)
        return ravlo_fail(&a->archive, RAVLO_FATAL, ENOMEM, "Can't allocate shar data");
    shar->name = path_operand(path);

    shar->work += "echo x " + quoted(path) + "\n";
    if (type != RAVLO_IFDIR)
        make_parent(shar, path);

    if (hardlink != nullptr) {
        shar->work += "ln -f " + path_operand(hardlink) + " " + shar->name + "\n";
    } else if (symlink != nullptr) {
        // The target is stored as it is: "./" in front would change it.
        std::string_view target = symlink;
        shar->work += target.starts_with('-') ? "ln -fs -- " : "ln -fs ";
        shar->work += quoted(target) + " " + shar->name + "\n";
    } else if (type == RAVLO_IFIFO) {
        shar->work += "mkfifo " + shar->name + "\n";
    } else if (type == RAVLO_IFCHR || type == RAVLO_IFBLK) {
        shar->work += "mknod " + shar->name + (type == RAVLO_IFCHR ? " c " : " b ") +
                      std::to_string(ravlo_entry_rdevmajor(entry)) + " " +
                      std::to_string(ravlo_entry_rdevminor(entry)) + "\n";
    } else if (type == RAVLO_IFDIR) {
        shar->work += "mkdir -p " + shar->name + " > /dev/null 2>&1\n";
        shar->last_dir = without_trailing_slashes(path);
        shar->have_last_dir = true;
    } else if (ravlo_entry_size(entry) > 0) {
        if (shar->dump) {
            // -o is the option every uudecode has (POSIX names it; -p,
            // writing to standard output, is not everywhere).
            shar->work += "uudecode -o " + shar->name + " << 'SHAR_END'\n";
            shar->work += "begin " + octal(ravlo_entry_mode(entry) & 0777) + " " +
                          begin_line_name(path) + "\n";
        } else {
            shar->work += "sed 's/^X//' > " + shar->name + " << 'SHAR_END'\n";
            shar->plain = plain_data{};
            shar->plain.doc_open = true;
        }
        shar->uu_pending_count = 0;
        shar->has_data = true;
    } else {
        shar->work += "test -e " + shar->name + " || :> " + shar->name + "\n";
    }
    return flush_if_full(a, shar);
}

ssize_t ravlo_write_shar_data_sed(ravlo_write *a, const void *bytes, size_t length)
{
    shar_writer_state *shar = state_of(a);
    if (shar->has_data &&
        write_plain(a, shar, static_cast<const unsigned char *>(bytes), length) != RAVLO_OK)
        return RAVLO_FATAL;
    return static_cast<ssize_t>(length);
}

ssize_t ravlo_write_shar_data_uuencode(ravlo_write *a, const void *bytes, size_t length)
{
    shar_writer_state *shar = state_of(a);
    if (shar->has_data &&
        write_uuencoded(a, shar, static_cast<const unsigned char *>(bytes), length) != RAVLO_OK)
        return RAVLO_FATAL;
    return static_cast<ssize_t>(length);
}

// The permissions (and in the dump variant the owner and file flags) once
// the object exists. chmod would follow a symbolic link to its target, so a
// link gets none, and its owner is set with chown -h.
void restore_metadata(shar_writer_state *shar, ravlo_entry *entry)
{
    mode_t type = ravlo_entry_filetype(entry);
    bool is_link = type == RAVLO_IFLNK || ravlo_entry_symlink(entry) != nullptr;
    mode_t perm = ravlo_entry_mode(entry) & (shar->dump ? 07777 : 0777);
    if (type == RAVLO_IFDIR)
        shar->dir_modes.emplace_back(shar->name, perm);
    else if (!is_link)
        shar->work += "chmod " + octal(perm) + " " + shar->name + "\n";
    if (!shar->dump)
        return;
    const char *uname = ravlo_entry_uname(entry);
    const char *gname = ravlo_entry_gname(entry);
    // Names come from the archive: one that starts with '-' would be read
    // as options, so "--" ends them first.
    if (uname != nullptr || gname != nullptr) {
        shar->work += is_link ? "chown -h " : "chown ";
        if (uname != nullptr && uname[0] == '-')
            shar->work += "-- ";
        if (uname != nullptr)
            shar->work += quoted(uname);
        shar->work += ":";
        if (gname != nullptr)
            shar->work += quoted(gname);
        shar->work += " " + shar->name + "\n";
    }
    const char *fflags = ravlo_entry_fflags_text(entry);
    if (fflags != nullptr)
        shar->work += std::string("chflags ") + (fflags[0] == '-' ? "-- " : "") + quoted(fflags) +
                      " " + shar->name + "\n";
}

int ravlo_write_shar_finish_entry(ravlo_write *a)
{
    shar_writer_state *shar = state_of(a);
    if (!shar->entry)
        return RAVLO_OK;
    if (shar->has_data) {
        if (shar->dump) {
            if (shar->uu_pending_count > 0)
                uuencode_pending(shar);
            shar->work += "`\nend\n";
            shar->work += DOC_END;
        } else {
            finish_plain(shar);
        }
    }
    restore_metadata(shar, shar->entry.get());
    shar->entry.reset();
    shar->has_data = false;
    return flush_if_full(a, shar);
}

int ravlo_write_shar_finish(ravlo_write *a)
{
    shar_writer_state *shar = state_of(a);
    if (!shar->wrote_header || a->compressor.write == nullptr)
        return RAVLO_OK;
    // Deepest first, so that a directory made read-only no longer needs to
    // be entered.
    std::stable_sort(shar->dir_modes.begin(), shar->dir_modes.end(),
                     [](const auto &x, const auto &y) { return x.first.size() > y.first.size(); });
    for (const auto &[name, perm] : shar->dir_modes)
        shar->work += "chmod " + octal(perm) + " " + name + "\n";
    shar->dir_modes.clear();
    shar->work += "exit\n";
    int r = flush_work(a, shar);
    // A script ends where its text does: no padding to a block.
    a->bytes_in_last_block = 1;
    return r;
}

int ravlo_write_shar_destroy(ravlo_write *a)
{
    delete state_of(a);
    a->format_data = nullptr;
    return RAVLO_OK;
}

} // namespace

extern "C" int ravlo_write_set_format_shar(struct ravlo *_a)
{
    __ravlo_check_magic(_a, RAVLO_WRITE_MAGIC, RAVLO_STATE_ANY, "ravlo_write_set_format_shar");
    ravlo_write *a = ravlo_write_cast(_a);
    __ravlo_write_drop_format(a);
    auto *shar = new (std::nothrow) shar_writer_state;
    if (shar == nullptr)
        return ravlo_fail(_a, RAVLO_FATAL, ENOMEM, "Can't allocate shar data");
    a->format_data = shar;
    a->pad_to_block = 0;
    a->format_module_name = "shar";
    a->format_write_header = ravlo_write_shar_header;
    a->format_finish = ravlo_write_shar_finish;
    a->format_destroy = ravlo_write_shar_destroy;
    a->format_write_data = ravlo_write_shar_data_sed;
    a->format_finish_entry = ravlo_write_shar_finish_entry;
    _a->format_code = RAVLO_FORMAT_SHAR_BASE;
    _a->format_name = "shar";
    return RAVLO_OK;
}

extern "C" int ravlo_write_set_format_shar_dump(struct ravlo *_a)
{
    __ravlo_check_magic(_a, RAVLO_WRITE_MAGIC, RAVLO_STATE_ANY, "ravlo_write_set_format_shar_dump");
    int r = ravlo_write_set_format_shar(_a);
    if (r != RAVLO_OK)
        return r;
    ravlo_write *a = ravlo_write_cast(_a);
    state_of(a)->dump = true;
    a->format_write_data = ravlo_write_shar_data_uuencode;
    _a->format_code = RAVLO_FORMAT_SHAR_DUMP;
    _a->format_name = "shar dump";
    return RAVLO_OK;
}
