// mtree reader: an mtree file that describes a tree one file per line is
// read as an archive. Each entry takes what its keywords say, the rest of its
// metadata from the file of that name on disk, and its data from that file
// (or from the file its `content` keyword names).
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <new>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <unordered_map>
#include <vector>

#include "core/ravlo_mtree_layout.h"
#include "core/ravlo_owners.h"
#include "libravlo/ravlo_entry.h"
#include "read/ravlo_read_private.h"

namespace {

using namespace ravlo_mtree;

constexpr size_t DATA_BUFFER_SIZE = 65536;
// How much of the stream the bid looks at when the signature line is absent.
constexpr size_t BID_WINDOW = 8192;
// Lines (not counting comments) the bid checks before it decides.
constexpr int BID_LINES = 2;

// One entry line: its name and its own words; the defaults in force at its
// line are a shared snapshot, so a long /set line is not copied into every
// entry that follows it.
struct mtree_line_entry {
    std::string name; // escapes decoded
    std::vector<std::string> keywords; // one word per key, in line order
    size_t defaults = 0;               // index of its snapshot of defaults
    bool used = false;                 // delivered, or merged into an earlier entry
    bool full = false;                 // the name is a path of its own
};

struct mtree_reader_state {
    std::string line;
    uintmax_t line_number = 0;      // of the line in `line`, from 1
    uintmax_t next_line_number = 1; // of the next physical line

    malloc_ptr<char[]> data_buffer;
    int64_t data_offset = 0;
    unique_fd fd;

    mode_t file_type = RAVLO_IFREG;
    unsigned seen = 0;

    // Stable addresses: the map below keys into the names.
    std::deque<mtree_line_entry> entries;
    size_t current_entry = 0;
    // Full-path entries by name, for merging the lines of one path.
    std::unordered_map<std::string_view, std::vector<size_t>> full_paths;

    // The default keywords in force: views into `default_words`, which
    // keeps every word a /set line gave.
    std::deque<std::string> default_words;
    std::vector<std::string_view> defaults;
    std::vector<std::vector<std::string_view>> snapshots;
    bool defaults_changed = true;

    std::string current_dir;
    std::string content_path;
    bool has_content = false;
    std::string link_target;
    bool has_link = false;
    std::string entry_path; // for messages about the data

    unique_linkresolver link_resolver;
    bool spec_read = false;
    int64_t current_size = 0;
};

mtree_reader_state *state_of(ravlo_read *a)
{
    return static_cast<mtree_reader_state *>(a->format->data);
}

int worse(int a, int b) { return a < b ? a : b; }

// Calls `fn` with each word of `text`.
template <typename Fn>
void for_each_word(std::string_view text, Fn fn)
{
    size_t at = 0;
    while ((at = text.find_first_not_of(SEPARATORS, at)) != std::string_view::npos) {
        size_t end = text.find_first_of(SEPARATORS, at);
        if (end == std::string_view::npos)
            end = text.size();
        fn(text.substr(at, end - at));
        at = end;
    }
}

std::string_view skip_blanks(std::string_view s)
{
    size_t at = s.find_first_not_of(" \t");
    return at == std::string_view::npos ? std::string_view() : s.substr(at);
}

// The directive `name` ("/set") at the start of `line`, followed by a
// separator or nothing.
bool is_directive(std::string_view line, std::string_view name)
{
    if (line.substr(0, name.size()) != name)
        return false;
    return line.size() == name.size() ||
           SEPARATORS.find(line[name.size()]) != std::string_view::npos;
}

// ---- Bid ----------------------------------------------------------------------

// A word the bid takes as mtree: a known keyword with a value, or one of
// the bare words.
bool is_known_word(std::string_view word, bool *has_value)
{
    const keyword_info *k = find_keyword(key_of(word));
    if (k == nullptr)
        return false;
    if (word.find('=') != std::string_view::npos) {
        *has_value = true;
        return true;
    }
    return k->kind == keyword_kind::optional || k->kind == keyword_kind::ignore;
}

enum class bid_verdict { spec, not_spec, need_more };

// Whether the first lines of `text` read as an mtree file: after comments
// and blank lines, directives and entries whose words are all keywords, at
// least one of them with a value. mtree files written by other tools
// often begin with comments of their own instead of the signature line.
// `whole`: the stream ends with `text`.
bid_verdict judge_lines(std::string_view text, bool whole)
{
    for (char c : text) {
        auto u = static_cast<unsigned char>(c);
        if (u < 0x20 && c != '\t' && c != '\n' && c != '\r')
            return bid_verdict::not_spec;
    }
    int lines = 0;
    bool has_value = false;
    size_t at = 0;
    while (lines < BID_LINES) {
        size_t nl = text.find('\n', at);
        if (nl == std::string_view::npos && (!whole || at >= text.size()))
            break;
        size_t end = nl == std::string_view::npos ? text.size() : nl;
        std::string_view line = skip_blanks(text.substr(at, end - at));
        at = end + 1;
        if (line.empty() || line[0] == '#' || line[0] == '\r')
            continue;
        if (line.back() == '\\')
            line.remove_suffix(1);
        bool set = is_directive(line, "/set");
        bool unset = !set && is_directive(line, "/unset");
        if (line[0] == '/' && !set && !unset)
            return bid_verdict::not_spec;
        bool ok = true;
        bool first = true;
        for_each_word(line, [&](std::string_view w) {
            if (first)
                first = false;
            else if (!is_known_word(w, &has_value) && !(unset && w == "all"))
                ok = false;
        });
        if (!ok)
            return bid_verdict::not_spec;
        ++lines;
    }
    if (lines == BID_LINES || whole)
        return lines > 0 && has_value ? bid_verdict::spec : bid_verdict::not_spec;
    return bid_verdict::need_more;
}

int mtree_bid(ravlo_read *a)
{
    ssize_t available;
    const char *p = static_cast<const char *>(__ravlo_read_ahead(a, SIGNATURE.size(), &available));
    if (p == nullptr)
        return -1;
    if (std::string_view(p, SIGNATURE.size()) == SIGNATURE)
        return 48;

    // Without the signature, look at a little more at a time, and only as
    // long as the bytes read as text: asking a decoder for far more than a
    // binary archive's first header would make it decode (and report damage
    // in) what lies beyond that archive's end.
    for (size_t want = 64;; want *= 2) {
        p = static_cast<const char *>(__ravlo_read_ahead(a, want, &available));
        bool whole = p == nullptr;
        if (whole) {
            if (available < 0)
                return -1;
            p = static_cast<const char *>(__ravlo_read_ahead(a, 1, &available));
            if (p == nullptr)
                return 0;
        }
        size_t n = std::min(static_cast<size_t>(available), BID_WINDOW);
        bool complete = whole && n == static_cast<size_t>(available);
        switch (judge_lines(std::string_view(p, n), complete)) {
        case bid_verdict::spec: return 40;
        case bid_verdict::not_spec: return 0;
        case bid_verdict::need_more: break;
        }
        if (whole || want >= BID_WINDOW)
            return 0;
    }
}

// ---- Reading the mtree file ----------------------------------------------------

// Whether the physical line `segment` (ending with its newline) continues
// on the next one: its newline is escaped by a backslash that is not itself
// escaped, and no comment began on it.
bool continues(std::string_view segment)
{
    size_t last = segment.size() - 1; // the newline
    size_t i = 0;
    while (i < last) {
        if (segment[i] == '#')
            return false;
        if (segment[i] == '\\') {
            if (i + 1 == last)
                return true;
            i += 2;
        } else {
            ++i;
        }
    }
    return false;
}

// Reads the next logical line into st->line: 1 when there is one, 0 at the
// end of the mtree file, RAVLO_FATAL on failure.
int read_line(ravlo_read *a, mtree_reader_state *st)
{
    st->line.clear();
    st->line_number = st->next_line_number;
    size_t segment = 0;
    for (;;) {
        ssize_t available;
        const char *p = static_cast<const char *>(__ravlo_read_ahead(a, 1, &available));
        if (p == nullptr) {
            if (available < 0)
                return RAVLO_FATAL;
            // A last line without its newline is still a line.
            return st->line.empty() ? 0 : 1;
        }
        auto n = static_cast<size_t>(available);
        const char *nl = static_cast<const char *>(std::memchr(p, '\n', n));
        size_t take = nl != nullptr ? static_cast<size_t>(nl - p) + 1 : n;
        if (st->line.size() + take > LINE_LIMIT)
            return ravlo_corrupt(&a->archive, RAVLO_FATAL, "Line too long");
        st->line.append(p, take);
        __ravlo_read_consume(a, static_cast<int64_t>(take));
        if (nl == nullptr)
            continue;
        ++st->next_line_number;
        if (!continues(std::string_view(st->line).substr(segment)))
            return 1;
        // The backslash goes; the newline stays, as a word separator.
        st->line.erase(st->line.size() - 2, 1);
        segment = st->line.size();
    }
}

// Removes the first keyword with `key` from `list`.
void remove_key(std::vector<std::string_view> &list, std::string_view key)
{
    auto it = std::find_if(list.begin(), list.end(),
                           [key](std::string_view w) { return key_of(w) == key; });
    if (it != list.end())
        list.erase(it);
}

int set_defaults(ravlo_read *a, mtree_reader_state *st, std::string_view words)
{
    int r = RAVLO_OK;
    for_each_word(words, [&](std::string_view w) {
        if (r != RAVLO_OK)
            return;
        remove_key(st->defaults, key_of(w));
        st->defaults.push_back(st->default_words.emplace_back(w));
        if (st->defaults.size() > DEFAULTS_LIMIT)
            r = ravlo_corrupt(&a->archive, RAVLO_FATAL, "Too many keywords in /set at line %ju",
                              st->line_number);
    });
    st->defaults_changed = true;
    return r;
}

int unset_defaults(ravlo_read *a, mtree_reader_state *st, std::string_view words)
{
    if (words.find('=') != std::string_view::npos)
        return ravlo_fail(&a->archive, RAVLO_FATAL, RAVLO_ERRNO_MISC,
                          "/unset shall not contain `='");
    for_each_word(words, [&](std::string_view w) {
        if (w == "all")
            st->defaults.clear();
        else
            remove_key(st->defaults, w);
    });
    st->defaults_changed = true;
    return RAVLO_OK;
}

int add_entry(ravlo_read *a, mtree_reader_state *st, std::string_view line)
{
    mtree_line_entry &me = st->entries.emplace_back();
    size_t index = st->entries.size() - 1;
    bool first = true;
    std::unordered_map<std::string_view, size_t> by_key;
    for_each_word(line, [&](std::string_view w) {
        if (first) {
            me.name = decode(w);
            first = false;
            return;
        }
        // A later word with the same key replaces the earlier one in place.
        std::string_view key = key_of(w);
        auto found = by_key.find(key);
        if (found != by_key.end()) {
            me.keywords[found->second] = std::string(w);
            return;
        }
        me.keywords.emplace_back(w);
        by_key.emplace(key, me.keywords.size() - 1);
    });
    me.full = me.name == "." || me.name.find('/') != std::string::npos;
    if (me.full) {
        if (me.name.size() > PATH_LIMIT)
            return ravlo_corrupt(&a->archive, RAVLO_FATAL, "Path too long at line %ju",
                                 st->line_number);
        st->full_paths[me.name].push_back(index);
    }
    if (st->defaults_changed) {
        st->snapshots.push_back(st->defaults);
        st->defaults_changed = false;
    }
    me.defaults = st->snapshots.size() - 1;
    return RAVLO_OK;
}

int process_line(ravlo_read *a, mtree_reader_state *st)
{
    std::string_view line = skip_blanks(st->line);
    if (line.empty() || line[0] == '\n' || line[0] == '\r' || line[0] == '#')
        return RAVLO_OK;
    if (line[0] != '/')
        return add_entry(a, st, line);
    if (is_directive(line, "/set"))
        return set_defaults(a, st, line.substr(4));
    if (is_directive(line, "/unset"))
        return unset_defaults(a, st, line.substr(6));
    return ravlo_corrupt(&a->archive, RAVLO_FATAL, "Can't parse line %ju", st->line_number);
}

int read_spec(ravlo_read *a, mtree_reader_state *st)
{
    st->link_resolver.reset(ravlo_entry_linkresolver_new());
    if (st->link_resolver == nullptr)
        return ravlo_fail(&a->archive, RAVLO_FATAL, ENOMEM, "Can't allocate mtree data");
    ravlo_entry_linkresolver_set_strategy(st->link_resolver.get(), RAVLO_FORMAT_MTREE);
    for (;;) {
        int r = read_line(a, st);
        if (r <= 0)
            return r;
        r = process_line(a, st);
        if (r != RAVLO_OK)
            return r;
    }
}

// ---- Keywords --------------------------------------------------------------------

int bad_number(ravlo_read *a, std::string_view key, std::string_view value)
{
    return ravlo_corrupt(&a->archive, RAVLO_WARN, "Invalid number \"%s\" for %s",
                         std::string(value).c_str(), std::string(key).c_str());
}

// A device major or minor number: hexadecimal after "0x", octal after
// another leading 0, else decimal.
parsed_number device_number(std::string_view text)
{
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X'))
        return parse_number_text(text.substr(2), 16);
    if (text.size() > 1 && text[0] == '0')
        return parse_number_text(text.substr(1), 8);
    return parse_number_text(text, 10);
}

int parse_device(ravlo_read *a, struct ravlo_entry *entry, std::string_view key,
                 std::string_view value)
{
    size_t comma = value.find(',');
    if (comma == std::string_view::npos) {
        parsed_number n = parse_number_text(value);
        if (!n.ok())
            return bad_number(a, key, value);
        ravlo_entry_set_rdev(entry, static_cast<dev_t>(n.value));
        return RAVLO_OK;
    }
    // format,major,minor: the format word names how the other two were
    // packed on the writer's system; major and minor are all we need.
    std::string_view rest = value.substr(comma + 1);
    size_t second = rest.find(',');
    if (second == std::string_view::npos ||
        rest.find(',', second + 1) != std::string_view::npos)
        return ravlo_corrupt(&a->archive, RAVLO_WARN, "Malformed device attribute");
    parsed_number major = device_number(rest.substr(0, second));
    parsed_number minor = device_number(rest.substr(second + 1));
    if (!major.ok() || !minor.ok())
        return bad_number(a, key, value);
    ravlo_entry_set_rdevmajor(entry, static_cast<dev_t>(major.value));
    ravlo_entry_set_rdevminor(entry, static_cast<dev_t>(minor.value));
    return RAVLO_OK;
}

// The modification time: seconds, and after a point the nanoseconds as they
// are written ("100.5" is 100 s and 5 ns, as the writers of this format put
// the nanoseconds out without leading zeros). A fraction of more than nine
// digits cannot be nanoseconds as written and is read as a fraction.
int parse_time(ravlo_read *a, struct ravlo_entry *entry, std::string_view key,
               std::string_view value)
{
    size_t point = value.find('.');
    parsed_number seconds = parse_number_text(value.substr(0, point));
    long nanoseconds = 0;
    if (point != std::string_view::npos) {
        std::string_view fraction = value.substr(point + 1);
        if (fraction.empty() || fraction[0] == '-')
            return bad_number(a, key, value);
        bool as_fraction = fraction.size() > 9;
        parsed_number ns = parse_number_text(as_fraction ? fraction.substr(0, 9) : fraction);
        if (!ns.ok() || (as_fraction && parse_number_text(fraction).verdict ==
                                            number_verdict::trailing_junk))
            return bad_number(a, key, value);
        nanoseconds = static_cast<long>(ns.value);
    }
    if (!seconds.ok())
        return bad_number(a, key, value);
    ravlo_entry_set_mtime(entry, static_cast<time_t>(seconds.value), nanoseconds);
    return RAVLO_OK;
}

// The effect of one keyword with its value on the entry.
int apply_value(ravlo_read *a, mtree_reader_state *st, struct ravlo_entry *entry,
                const keyword_info *k, std::string_view key, std::string_view value)
{
    switch (k->kind) {
    case keyword_kind::content:
        st->content_path = decode(value);
        st->has_content = true;
        return RAVLO_OK;
    case keyword_kind::device:
        return parse_device(a, entry, key, value);
    case keyword_kind::flags:
        // "none" is how other writers say that no flag is set.
        if (value != "none")
            ravlo_entry_copy_fflags_text(entry, decode(value).c_str());
        return RAVLO_OK;
    case keyword_kind::gid:
    case keyword_kind::uid:
    case keyword_kind::nlink:
    case keyword_kind::size: {
        parsed_number n = parse_number_text(value);
        bool counts = k->kind == keyword_kind::nlink || k->kind == keyword_kind::size;
        if (!n.ok() || (counts && n.value < 0))
            return bad_number(a, key, value);
        if (k->kind == keyword_kind::gid)
            ravlo_entry_set_gid(entry, static_cast<gid_t>(n.value));
        else if (k->kind == keyword_kind::uid)
            ravlo_entry_set_uid(entry, static_cast<uid_t>(n.value));
        else if (k->kind == keyword_kind::nlink)
            ravlo_entry_set_nlink(entry, static_cast<unsigned>(n.value));
        else
            ravlo_entry_set_size(entry, n.value);
        return RAVLO_OK;
    }
    case keyword_kind::gname:
        ravlo_entry_copy_gname(entry, decode(value).c_str());
        return RAVLO_OK;
    case keyword_kind::uname:
        ravlo_entry_copy_uname(entry, decode(value).c_str());
        return RAVLO_OK;
    case keyword_kind::link:
        // Names and targets are written with the same escapes.
        st->link_target = decode(value);
        st->has_link = true;
        return RAVLO_OK;
    case keyword_kind::mode: {
        if (value.empty() || value[0] < '0' || value[0] > '9')
            return ravlo_corrupt(&a->archive, RAVLO_WARN, "Symbolic mode \"%s\" unsupported",
                                 std::string(value).c_str());
        parsed_number n = parse_number_text(value, 8);
        if (!n.ok())
            return bad_number(a, key, value);
        ravlo_entry_set_perm(entry, static_cast<mode_t>(n.value & 07777));
        return RAVLO_OK;
    }
    case keyword_kind::time:
        return parse_time(a, entry, key, value);
    case keyword_kind::type: {
        mode_t type = type_from_word(value);
        if (type == 0)
            return ravlo_corrupt(&a->archive, RAVLO_WARN, "Unrecognized file type \"%s\"",
                                 std::string(value).c_str());
        st->file_type = type;
        return RAVLO_OK;
    }
    case keyword_kind::accepted:
    case keyword_kind::optional:
    case keyword_kind::ignore:
        return RAVLO_OK;
    }
    return RAVLO_OK;
}

int parse_keyword(ravlo_read *a, mtree_reader_state *st, struct ravlo_entry *entry,
                  std::string_view word)
{
    if (word.empty())
        return RAVLO_OK;
    size_t eq = word.find('=');
    std::string_view key = word.substr(0, eq);
    const keyword_info *k = find_keyword(key);
    if (k != nullptr && k->kind == keyword_kind::optional) {
        st->seen |= SEEN_OPTIONAL;
        return RAVLO_OK;
    }
    if (k != nullptr && k->kind == keyword_kind::ignore)
        return RAVLO_OK;
    if (eq == std::string_view::npos)
        return ravlo_corrupt(&a->archive, RAVLO_WARN, "Malformed attribute \"%s\" (%d)",
                             std::string(word).c_str(), static_cast<unsigned char>(word[0]));
    std::string_view value = word.substr(eq + 1);
    if (k == nullptr)
        return ravlo_corrupt(&a->archive, RAVLO_WARN, "Unrecognized key %s=%s",
                             std::string(key).c_str(), std::string(value).c_str());
    int r = apply_value(a, st, entry, k, key, value);
    // A value that could not be used leaves the field to the disk; a type
    // that could not be used is still no missing type.
    if (r == RAVLO_OK || k->kind == keyword_kind::type)
        st->seen |= k->seen;
    return r;
}

// Applies the keywords of one line: its snapshot of defaults, each replaced
// by the line's own word with the same key, then the line's new keys.
int apply_keywords(ravlo_read *a, mtree_reader_state *st, struct ravlo_entry *entry,
                   const mtree_line_entry &me)
{
    std::vector<std::string_view> words = st->snapshots[me.defaults];
    size_t defaults = words.size();
    for (const std::string &own : me.keywords) {
        std::string_view key = key_of(own);
        auto it = std::find_if(words.begin(), words.begin() + static_cast<ptrdiff_t>(defaults),
                               [key](std::string_view w) { return key_of(w) == key; });
        if (it != words.begin() + static_cast<ptrdiff_t>(defaults))
            *it = own;
        else
            words.push_back(own);
    }
    int r = RAVLO_OK;
    for (std::string_view w : words)
        r = worse(r, parse_keyword(a, st, entry, w));
    return r;
}

// ---- One entry --------------------------------------------------------------------

mode_t type_of(const struct stat &sb)
{
    switch (sb.st_mode & S_IFMT) {
    case S_IFREG: return RAVLO_IFREG;
    case S_IFLNK: return RAVLO_IFLNK;
    case S_IFSOCK: return RAVLO_IFSOCK;
    case S_IFCHR: return RAVLO_IFCHR;
    case S_IFBLK: return RAVLO_IFBLK;
    case S_IFDIR: return RAVLO_IFDIR;
    case S_IFIFO: return RAVLO_IFIFO;
    default: return 0;
    }
}

int cannot_open(ravlo_read *a, const std::string &path)
{
    return ravlo_fail(&a->archive, RAVLO_WARN, errno, "Can't open %s", path.c_str());
}

// The status of the disk file, and for a regular file that the entry says is
// one, the file opened for its data. Nothing but a regular file is ever
// opened: a FIFO or a device could block or act on being opened, and a
// final symbolic link is never followed. The status of what was opened is
// the one that counts, so a file swapped after the first look is caught.
bool disk_status(ravlo_read *a, mtree_reader_state *st, const std::string &path, struct stat *sb,
                 int *r)
{
    if (lstat(path.c_str(), sb) != 0) {
        if (errno != ENOENT || st->has_content)
            *r = worse(*r, cannot_open(a, path));
        return false;
    }
    if (st->file_type != RAVLO_IFREG || !S_ISREG(sb->st_mode))
        return true;
    unique_fd fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd) {
        *r = worse(*r, cannot_open(a, path));
        return true;
    }
    struct stat opened;
    if (fstat(fd.get(), &opened) != 0) {
        *r = worse(*r, ravlo_fail(&a->archive, RAVLO_WARN, errno, "Could not fstat %s",
                                  path.c_str()));
        return true;
    }
    *sb = opened;
    if (S_ISREG(opened.st_mode))
        st->fd = std::move(fd);
    return true;
}

// What the disk gives that the keywords did not.
void fill_from_disk(mtree_reader_state *st, struct ravlo_entry *entry, const struct stat &sb)
{
    mode_t type = type_of(sb);
    if ((type == RAVLO_IFCHR || type == RAVLO_IFBLK) && !(st->seen & SEEN_DEVICE))
        ravlo_entry_set_rdev(entry, sb.st_rdev);
    if (!(st->seen & (SEEN_GID | SEEN_GNAME)))
        ravlo_entry_set_gid(entry, sb.st_gid);
    if (!(st->seen & (SEEN_UID | SEEN_UNAME)))
        ravlo_entry_set_uid(entry, sb.st_uid);
    if (!(st->seen & SEEN_TIME))
        ravlo_entry_set_mtime(entry, sb.st_mtim.tv_sec, sb.st_mtim.tv_nsec);
    if (!(st->seen & SEEN_NLINK))
        ravlo_entry_set_nlink(entry, static_cast<unsigned>(sb.st_nlink));
    if (!(st->seen & SEEN_MODE))
        ravlo_entry_set_perm(entry, sb.st_mode & 07777);
    ravlo_entry_set_size(entry, sb.st_size);
    ravlo_entry_set_ino64(entry, static_cast<int64_t>(sb.st_ino));
    ravlo_entry_set_dev(entry, sb.st_dev);
}

// The target of the symbolic link at `path`, for a link entry without a
// `link` keyword; false when it cannot be read.
bool read_link_target(const std::string &path, std::string *target)
{
    for (size_t size = 256; size <= LINE_LIMIT; size *= 2) {
        target->resize(size);
        ssize_t n = readlink(path.c_str(), target->data(), size);
        if (n < 0)
            return false;
        if (static_cast<size_t>(n) < size) {
            target->resize(static_cast<size_t>(n));
            return true;
        }
    }
    return false;
}

// The path of a relative entry: its name below the current directory. A
// directory becomes the current directory.
int relative_path(ravlo_read *a, mtree_reader_state *st, const mtree_line_entry &me,
                  std::string *path)
{
    if (st->current_dir.size() + 1 + me.name.size() > PATH_LIMIT)
        return ravlo_corrupt(&a->archive, RAVLO_FATAL, "Path too long in mtree specification");
    *path = st->current_dir;
    if (!path->empty())
        *path += '/';
    *path += me.name;
    if (st->file_type == RAVLO_IFDIR)
        st->current_dir = *path;
    return RAVLO_OK;
}

int parse_file(ravlo_read *a, mtree_reader_state *st, struct ravlo_entry *entry,
               mtree_line_entry &me, bool *skip)
{
    me.used = true;
    st->file_type = RAVLO_IFREG;
    st->seen = 0;
    st->has_content = false;
    st->content_path.clear();
    st->has_link = false;
    ravlo_entry_set_size(entry, 0);

    int r = apply_keywords(a, st, entry, me);
    std::string path;
    if (me.full) {
        path = me.name;
        for (size_t later : st->full_paths[me.name]) {
            mtree_line_entry &other = st->entries[later];
            if (&other == &me || other.used)
                continue;
            other.used = true;
            r = worse(r, apply_keywords(a, st, entry, other));
        }
    } else {
        int p = relative_path(a, st, me, &path);
        if (p != RAVLO_OK)
            return p;
    }
    if (!(st->seen & SEEN_TYPE))
        r = worse(r, ravlo_corrupt(&a->archive, RAVLO_WARN,
                                   "Missing type keyword in mtree specification"));
    ravlo_entry_copy_pathname(entry, path.c_str());
    ravlo_entry_set_filetype(entry, st->file_type);
    st->entry_path = path;

    const std::string &disk_path = st->has_content ? st->content_path : path;
    struct stat sb;
    bool have_status = disk_status(a, st, disk_path, &sb, &r);
    bool optional = (st->seen & SEEN_OPTIONAL) != 0;
    if (have_status && type_of(sb) != st->file_type) {
        st->fd.reset();
        if (optional) {
            *skip = true;
            return RAVLO_OK;
        }
        r = worse(r, ravlo_fail(&a->archive, RAVLO_WARN, RAVLO_ERRNO_MISC,
                                "mtree specification has different type for %s", path.c_str()));
        have_status = false;
    } else if (have_status) {
        fill_from_disk(st, entry, sb);
        struct ravlo_entry *spare = nullptr;
        ravlo_entry_linkify(st->link_resolver.get(), &entry, &spare);
    } else if (optional) {
        *skip = true;
        return RAVLO_OK;
    }

    if (st->file_type == RAVLO_IFLNK) {
        std::string target;
        if (st->has_link)
            ravlo_entry_copy_symlink(entry, st->link_target.c_str());
        else if (have_status && read_link_target(disk_path, &target))
            ravlo_entry_copy_symlink(entry, target.c_str());
    }
    // Only a regular file has data; what the disk says of the size of
    // anything else is no count of archive bytes.
    if (st->file_type != RAVLO_IFREG)
        ravlo_entry_set_size(entry, 0);
    st->current_size = ravlo_entry_size(entry);
    st->data_offset = 0;
    return r;
}

// ---- The format's slots --------------------------------------------------------

int mtree_read_header(ravlo_read *a, struct ravlo_entry *entry)
{
    mtree_reader_state *st = state_of(a);
    st->fd.reset();
    if (!st->spec_read) {
        int r = read_spec(a, st);
        if (r != RAVLO_OK)
            return r;
        st->spec_read = true;
    }
    a->archive.format_code = RAVLO_FORMAT_MTREE;
    a->archive.format_name = "mtree";

    while (st->current_entry < st->entries.size()) {
        mtree_line_entry &me = st->entries[st->current_entry++];
        if (me.name == "..") {
            me.used = true;
            size_t slash = st->current_dir.rfind('/');
            st->current_dir.resize(slash == std::string::npos ? 0 : slash);
            continue;
        }
        if (me.used)
            continue;
        bool skip = false;
        int r = parse_file(a, st, entry, me, &skip);
        if (!skip)
            return r;
        // A file marked optional that is not there is no entry at all.
        ravlo_entry_clear(entry);
        ravlo_clear_error(&a->archive);
    }
    return RAVLO_EOF;
}

int mtree_read_data(ravlo_read *a, const void **buffer, size_t *size, int64_t *offset)
{
    mtree_reader_state *st = state_of(a);
    *buffer = nullptr;
    *size = 0;
    *offset = st->data_offset;
    int64_t left = st->current_size - st->data_offset;
    if (!st->fd) {
        // The entry promised data it has no file for: handing out nothing
        // would let a copy stand in zeros for the file.
        if (left > 0)
            return ravlo_fail(&a->archive, RAVLO_WARN, RAVLO_ERRNO_MISC,
                              "No data for %s: the described file could not be read",
                              st->entry_path.c_str());
        return RAVLO_EOF;
    }
    if (left <= 0)
        return RAVLO_EOF;
    if (st->data_buffer == nullptr) {
        st->data_buffer = malloc_array<char>(DATA_BUFFER_SIZE);
        if (st->data_buffer == nullptr)
            return ravlo_fail(&a->archive, RAVLO_FATAL, ENOMEM, "Can't allocate memory");
    }
    size_t want = left < static_cast<int64_t>(DATA_BUFFER_SIZE) ? static_cast<size_t>(left)
                                                                : DATA_BUFFER_SIZE;
    ssize_t n;
    do
        n = read(st->fd.get(), st->data_buffer.get(), want);
    while (n < 0 && errno == EINTR);
    if (n < 0)
        return ravlo_fail(&a->archive, RAVLO_WARN, errno, "Can't read");
    if (n == 0)
        return ravlo_fail(&a->archive, RAVLO_WARN, RAVLO_ERRNO_MISC,
                          "%s shrank by %jd bytes while it was read", st->entry_path.c_str(),
                          static_cast<intmax_t>(left));
    *buffer = st->data_buffer.get();
    *size = static_cast<size_t>(n);
    st->data_offset += n;
    return RAVLO_OK;
}

int mtree_read_data_skip(ravlo_read *a)
{
    state_of(a)->fd.reset();
    return RAVLO_OK;
}

int mtree_cleanup(ravlo_read *a)
{
    delete state_of(a);
    a->format->data = nullptr;
    return RAVLO_OK;
}

} // namespace

extern "C" int ravlo_read_support_format_mtree(struct ravlo *_a)
{
    __ravlo_check_magic(_a, RAVLO_READ_MAGIC, RAVLO_STATE_NEW, "ravlo_read_support_format_mtree");
    auto *st = new (std::nothrow) mtree_reader_state;
    if (st == nullptr)
        return ravlo_fail(_a, RAVLO_FATAL, ENOMEM, "Can't allocate mtree data");
    int r = __ravlo_read_register_format(ravlo_read_cast(_a), st, "mtree", mtree_bid, nullptr,
                                         mtree_read_header, mtree_read_data, mtree_read_data_skip,
                                         mtree_cleanup);
    if (r != RAVLO_OK)
        delete st;
    return RAVLO_OK;
}
