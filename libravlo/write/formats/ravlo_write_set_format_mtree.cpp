// mtree writer: no file contents, only a text description of each entry, one
// line of keyword=value words, with the POSIX checksum and message digests of
// the data that passes through; options choose the keywords, keep only
// directories, lay long lines out on continuation lines and factor shared
// values into /set lines.
#include <array>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <new>
#include <string>
#include <string_view>

#include <openssl/evp.h>

#include "core/ravlo_mtree_layout.h"
#include "core/ravlo_owners.h"
#include "libravlo/ravlo_entry.h"
#include "write/ravlo_write_private.h"

namespace {

using namespace ravlo_mtree;

// `out` is handed to the output stage once it holds more than this.
constexpr size_t FLUSH_SIZE = 32768;
// With indent: the column where keywords start, and how long a run of
// keywords may get before the line is continued.
constexpr size_t INDENT_COLUMN = 16;
constexpr size_t INDENT_WIDTH = 62;

constexpr std::string_view CONTINUATION = " \\\n";

// POSIX cksum: CRC-32 with the polynomial 0x04C11DB7, most significant bit
// first, over the data and then its length.
constexpr std::array<uint32_t, 256> make_crc_table()
{
    std::array<uint32_t, 256> table{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i << 24;
        for (int bit = 0; bit < 8; ++bit)
            c = (c & 0x80000000U) != 0 ? (c << 1) ^ 0x04C11DB7U : c << 1;
        table[i] = c;
    }
    return table;
}
constexpr std::array<uint32_t, 256> CRC_TABLE = make_crc_table();

constexpr uint32_t crc_step(uint32_t crc, unsigned char byte)
{
    return (crc << 8) ^ CRC_TABLE[((crc >> 24) ^ byte) & 0xFF];
}

constexpr size_t DIGEST_COUNT = std::size(DIGESTS);
// What a /set line can carry.
constexpr uint32_t SET_KEYS = KEY_FLAGS | KEY_GID | KEY_GNAME | KEY_MODE | KEY_TYPE | KEY_UID |
                              KEY_UNAME;

// The /set lines written so far and the values they keep in force.
struct set_state {
    bool on = false;        // option use-set
    bool processed = false; // a /set was considered (its values are in force)
    uint32_t keys = 0;      // keywords in force
    mode_t type = 0;        // RAVLO_IFREG or RAVLO_IFDIR
    int64_t uid = 0, gid = 0;
    mode_t mode = 0;
    std::string uname, gname, fflags;
    std::string parent; // directory part of the path of the last /set
};

struct mtree_writer_state {
    unique_entry entry;     // the entry being written, a clone
    bool refused = false;   // its header was refused: nothing to finish
    std::string line;       // the quoted path of that entry
    std::string out;        // text not yet handed to the stage
    bool first = true;      // "#mtree" is still to come
    int64_t data_remaining = 0;
    set_state set;

    uint32_t crc = 0;
    uint64_t crc_length = 0;
    c_owner<EVP_MD, EVP_MD_free> methods[DIGEST_COUNT];
    c_owner<EVP_MD_CTX, EVP_MD_CTX_free> contexts[DIGEST_COUNT];
    uint32_t computing = 0;     // the sums running for this entry
    uint32_t failed = 0;        // digests this entry was meant to get and lost
    bool methods_fetched = false;

    uint32_t keys = DEFAULT_KEYS;
    bool dironly = false;
    bool indent = false;
};

mtree_writer_state *state_of(ravlo_write *a)
{
    return static_cast<mtree_writer_state *>(a->format_data);
}

void append_format(std::string &out, const char *format, ...) __attribute__((format(printf, 2, 3)));
// Appends one formatted keyword of numbers; the longest, a device with two
// 64-bit numbers, takes well under the buffer.
void append_format(std::string &out, const char *format, ...)
{
    char buffer[96];
    va_list ap;
    va_start(ap, format);
    int n = vsnprintf(buffer, sizeof buffer, format, ap);
    va_end(ap);
    if (n > 0)
        out.append(buffer, static_cast<size_t>(n) < sizeof buffer ? static_cast<size_t>(n)
                                                                  : sizeof buffer - 1);
}

// A name is quoted like every value, except that a leading '/' is escaped
// too: a line that starts with '/' would be taken for a directive.
void quote_path(std::string &out, std::string_view path)
{
    if (!path.empty() && path[0] == '/') {
        out += "\\057";
        path.remove_prefix(1);
    }
    quote(out, path);
}

std::string_view text_or_empty(const char *s) { return s != nullptr ? s : ""; }

// ---- Digests ------------------------------------------------------------------

// Looks up every digest the keys ask for, once. A digest the crypto library
// cannot provide (OpenSSL 3 keeps RIPEMD-160 out of its default provider in
// some builds) is left out with a warning rather than written wrong.
int fetch_methods(ravlo_write *a, mtree_writer_state *st)
{
    st->methods_fetched = true;
    std::string missing;
    for (size_t i = 0; i < DIGEST_COUNT; ++i) {
        if (!(st->keys & DIGESTS[i].key))
            continue;
        st->methods[i].reset(EVP_MD_fetch(nullptr, DIGESTS[i].algorithm, nullptr));
        if (st->methods[i] != nullptr)
            st->contexts[i].reset(EVP_MD_CTX_new());
        if (st->methods[i] == nullptr || st->contexts[i] == nullptr) {
            st->keys &= ~DIGESTS[i].key;
            if (!missing.empty())
                missing += ", ";
            missing += DIGESTS[i].keyword;
        }
    }
    if (missing.empty())
        return RAVLO_OK;
    return ravlo_fail(&a->archive, RAVLO_WARN, RAVLO_ERRNO_MISC,
                      "The crypto library cannot compute %s; left out of the mtree output",
                      missing.c_str());
}

void start_sums(mtree_writer_state *st)
{
    st->computing = 0;
    st->failed = 0;
    if (st->keys & KEY_CKSUM) {
        st->crc = 0;
        st->crc_length = 0;
        st->computing |= KEY_CKSUM;
    }
    for (size_t i = 0; i < DIGEST_COUNT; ++i) {
        if (!(st->keys & DIGESTS[i].key))
            continue;
        if (EVP_DigestInit_ex(st->contexts[i].get(), st->methods[i].get(), nullptr) == 1)
            st->computing |= DIGESTS[i].key;
        else
            st->failed |= DIGESTS[i].key;
    }
}

void update_sums(mtree_writer_state *st, const unsigned char *p, size_t n)
{
    if (st->computing & KEY_CKSUM) {
        uint32_t crc = st->crc;
        for (size_t i = 0; i < n; ++i)
            crc = crc_step(crc, p[i]);
        st->crc = crc;
        st->crc_length += n;
    }
    for (size_t i = 0; i < DIGEST_COUNT; ++i) {
        uint32_t key = DIGESTS[i].key;
        if ((st->computing & key) && EVP_DigestUpdate(st->contexts[i].get(), p, n) != 1) {
            st->computing &= ~key;
            st->failed |= key;
        }
    }
}

// The checksum and digests of the entry's data, in the order of the line.
void append_sums(mtree_writer_state *st, std::string &kw)
{
    if (st->computing & KEY_CKSUM) {
        uint32_t crc = st->crc;
        for (uint64_t length = st->crc_length; length != 0; length >>= 8)
            crc = crc_step(crc, static_cast<unsigned char>(length & 0xFF));
        append_format(kw, " cksum=%" PRIu32, static_cast<uint32_t>(~crc));
    }
    static constexpr char hex[] = "0123456789abcdef";
    for (size_t i = 0; i < DIGEST_COUNT; ++i) {
        if (!(st->computing & DIGESTS[i].key))
            continue;
        unsigned char md[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        if (EVP_DigestFinal_ex(st->contexts[i].get(), md, &length) != 1) {
            st->failed |= DIGESTS[i].key;
            continue;
        }
        kw += ' ';
        kw += DIGESTS[i].keyword;
        kw += '=';
        for (unsigned int j = 0; j < length; ++j) {
            kw += hex[md[j] >> 4];
            kw += hex[md[j] & 0xF];
        }
    }
    st->computing = 0;
}

// ---- /set lines ---------------------------------------------------------------

// The directory part of a path, up to and including its last '/'.
std::string_view parent_of(std::string_view path)
{
    size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash + 1);
}

// The keys whose values in force equal the entry's: a line need not repeat
// them.
uint32_t keys_in_force_for(const set_state &set, struct ravlo_entry *e)
{
    if (!set.processed)
        return 0;
    uint32_t same = 0;
    mode_t type = ravlo_entry_filetype(e);
    if ((set.keys & KEY_TYPE) && (type == RAVLO_IFREG || type == RAVLO_IFDIR) && type == set.type)
        same |= KEY_TYPE;
    if ((set.keys & KEY_UID) && static_cast<int64_t>(ravlo_entry_uid(e)) == set.uid)
        same |= KEY_UID;
    if ((set.keys & KEY_GID) && static_cast<int64_t>(ravlo_entry_gid(e)) == set.gid)
        same |= KEY_GID;
    if ((set.keys & KEY_MODE) && (ravlo_entry_mode(e) & 07777) == set.mode)
        same |= KEY_MODE;
    if ((set.keys & KEY_UNAME) && text_or_empty(ravlo_entry_uname(e)) == set.uname)
        same |= KEY_UNAME;
    if ((set.keys & KEY_GNAME) && text_or_empty(ravlo_entry_gname(e)) == set.gname)
        same |= KEY_GNAME;
    if ((set.keys & KEY_FLAGS) && text_or_empty(ravlo_entry_fflags_text(e)) == set.fflags)
        same |= KEY_FLAGS;
    return same;
}

// A name keyword of /set: the name when the entry has one, else its key on
// the /unset line when a name is in force.
void set_name(set_state &set, uint32_t key, std::string_view keyword, const char *value,
              std::string *in_force, std::string &set_text, std::string &unset_text)
{
    if (value != nullptr && *value != '\0') {
        set_text += ' ';
        set_text += keyword;
        set_text += '=';
        quote(set_text, value);
        *in_force = value;
        set.keys |= key;
    } else if (set.keys & key) {
        unset_text += ' ';
        unset_text += keyword;
        in_force->clear();
        set.keys &= ~key;
    }
}

// Writes /unset and /set lines before an entry when a new directory begins
// and its values differ from those in force.
void write_set_lines(mtree_writer_state *st, struct ravlo_entry *e)
{
    set_state &set = st->set;
    mode_t type = ravlo_entry_filetype(e);
    mode_t kind;
    if (st->dironly) {
        if (type != RAVLO_IFDIR)
            return;
        kind = RAVLO_IFDIR;
    } else {
        if (type == RAVLO_IFDIR || type == RAVLO_IFCHR || type == RAVLO_IFBLK ||
            type == RAVLO_IFIFO || type == RAVLO_IFLNK || type == RAVLO_IFSOCK)
            return;
        kind = RAVLO_IFREG;
    }
    std::string_view parent = parent_of(text_or_empty(ravlo_entry_pathname(e)));
    if (set.processed && parent == set.parent)
        return;
    set.parent = parent;

    uint32_t candidates = st->keys & SET_KEYS;
    if (set.processed)
        candidates &= ~(KEY_TYPE | keys_in_force_for(set, e));
    std::string set_text, unset_text;
    if (candidates & KEY_TYPE) {
        set_text += kind == RAVLO_IFDIR ? " type=dir" : " type=file";
        set.type = kind;
        set.keys |= KEY_TYPE;
    }
    if (candidates & KEY_UNAME)
        set_name(set, KEY_UNAME, "uname", ravlo_entry_uname(e), &set.uname, set_text, unset_text);
    // A number keyword of /set: written, and in force from now on.
    auto set_number = [&](uint32_t key, const char *format, int64_t value, int64_t *in_force) {
        if (!(candidates & key))
            return;
        *in_force = value;
        append_format(set_text, format, value);
        set.keys |= key;
    };
    set_number(KEY_UID, " uid=%" PRId64, static_cast<int64_t>(ravlo_entry_uid(e)), &set.uid);
    if (candidates & KEY_GNAME)
        set_name(set, KEY_GNAME, "gname", ravlo_entry_gname(e), &set.gname, set_text, unset_text);
    set_number(KEY_GID, " gid=%" PRId64, static_cast<int64_t>(ravlo_entry_gid(e)), &set.gid);
    if (candidates & KEY_MODE) {
        set.mode = ravlo_entry_mode(e) & 07777;
        append_format(set_text, " mode=%o", static_cast<unsigned>(set.mode));
        set.keys |= KEY_MODE;
    }
    if (candidates & KEY_FLAGS)
        set_name(set, KEY_FLAGS, "flags", ravlo_entry_fflags_text(e), &set.fflags, set_text,
                 unset_text);
    if (!unset_text.empty())
        st->out += "/unset" + unset_text + "\n";
    if (!set_text.empty())
        st->out += "/set" + set_text + "\n";
    set.processed = true;
    if (st->dironly)
        set.on = false;
}

// ---- Lines --------------------------------------------------------------------

// The entry's keywords, each with a space before it, in the order of the
// format.
std::string keywords_of(mtree_writer_state *st, struct ravlo_entry *e)
{
    uint32_t keys = st->keys & ~keys_in_force_for(st->set, e);
    mode_t type = ravlo_entry_filetype(e);
    std::string kw;
    if ((keys & KEY_NLINK) && ravlo_entry_nlink(e) != 1 && type != RAVLO_IFDIR)
        append_format(kw, " nlink=%u", ravlo_entry_nlink(e));
    auto name = [&kw](uint32_t want, uint32_t keys, const char *keyword, const char *value) {
        if ((keys & want) && value != nullptr && *value != '\0') {
            kw += keyword;
            quote(kw, value);
        }
    };
    name(KEY_GNAME, keys, " gname=", ravlo_entry_gname(e));
    name(KEY_UNAME, keys, " uname=", ravlo_entry_uname(e));
    name(KEY_FLAGS, keys, " flags=", ravlo_entry_fflags_text(e));
    if (keys & KEY_TIME)
        append_format(kw, " time=%jd.%jd", static_cast<intmax_t>(ravlo_entry_mtime(e)),
                      static_cast<intmax_t>(ravlo_entry_mtime_nsec(e)));
    if (keys & KEY_MODE)
        append_format(kw, " mode=%o", static_cast<unsigned>(ravlo_entry_mode(e) & 07777));
    if (keys & KEY_GID)
        append_format(kw, " gid=%jd", static_cast<intmax_t>(ravlo_entry_gid(e)));
    if (keys & KEY_UID)
        append_format(kw, " uid=%jd", static_cast<intmax_t>(ravlo_entry_uid(e)));

    if (keys & KEY_TYPE) {
        kw += " type=";
        kw += word_from_type(type);
    }
    if ((type == RAVLO_IFCHR || type == RAVLO_IFBLK) && (keys & KEY_DEVICE))
        append_format(kw, " device=native,%ju,%ju",
                      static_cast<uintmax_t>(ravlo_entry_rdevmajor(e)),
                      static_cast<uintmax_t>(ravlo_entry_rdevminor(e)));
    if (type == RAVLO_IFLNK && (keys & KEY_LINK)) {
        kw += " link=";
        quote(kw, text_or_empty(ravlo_entry_symlink(e)));
    }
    bool plain = type != RAVLO_IFIFO && type != RAVLO_IFCHR && type != RAVLO_IFDIR &&
                 type != RAVLO_IFBLK && type != RAVLO_IFLNK && type != RAVLO_IFSOCK;
    if (plain && (keys & KEY_SIZE))
        append_format(kw, " size=%jd", static_cast<intmax_t>(ravlo_entry_size(e)));
    append_sums(st, kw);
    return kw;
}

// The path padded to the keyword column (or continued when it is longer),
// then the keywords in runs of at most INDENT_WIDTH characters, each run
// but the last continued on the next line.
void lay_out(std::string &out, std::string_view path, std::string_view keywords)
{
    out += path;
    if (keywords.empty()) {
        out += '\n';
        return;
    }
    auto continue_line = [&out] {
        out += CONTINUATION;
        out.append(INDENT_COLUMN, ' ');
    };
    if (path.size() >= INDENT_COLUMN)
        continue_line();
    else
        out.append(INDENT_COLUMN - path.size(), ' ');
    size_t run = 0;
    size_t at = 0;
    while (at < keywords.size()) {
        at = keywords.find_first_not_of(' ', at);
        if (at == std::string_view::npos)
            break;
        size_t end = keywords.find(' ', at);
        if (end == std::string_view::npos)
            end = keywords.size();
        std::string_view word = keywords.substr(at, end - at);
        if (run > 0 && run + 1 + word.size() > INDENT_WIDTH) {
            continue_line();
            run = 0;
        }
        if (run > 0) {
            out += ' ';
            ++run;
        }
        out += word;
        run += word.size();
        at = end;
    }
    out += '\n';
}

int flush_out(ravlo_write *a, mtree_writer_state *st)
{
    if (st->out.empty())
        return RAVLO_OK;
    int r = __ravlo_write_output(a, st->out.data(), st->out.size());
    st->out.clear();
    return r == RAVLO_OK ? RAVLO_OK : RAVLO_FATAL;
}

// ---- The format's slots --------------------------------------------------------

int ravlo_write_mtree_header(ravlo_write *a, struct ravlo_entry *entry)
{
    mtree_writer_state *st = state_of(a);
    st->refused = false;
    int r = RAVLO_OK;
    if (!st->methods_fetched)
        r = fetch_methods(a, st);
    std::string_view path = text_or_empty(ravlo_entry_pathname(entry));
    if (path.empty()) {
        st->refused = true;
        return ravlo_fail(&a->archive, RAVLO_FAILED, RAVLO_ERRNO_PROGRAMMER,
                          "Can't write an entry without a name");
    }
    st->entry.reset(ravlo_entry_clone(entry));
    if (st->entry == nullptr)
        return ravlo_fail(&a->archive, RAVLO_FATAL, ENOMEM, "Can't allocate mtree data");
    if (st->first) {
        st->out += SIGNATURE;
        st->out += '\n';
        st->first = false;
    }
    if (st->set.on)
        write_set_lines(st, entry);

    mode_t type = ravlo_entry_filetype(entry);
    st->line.clear();
    if (!st->dironly || type == RAVLO_IFDIR)
        quote_path(st->line, path);
    st->data_remaining = ravlo_entry_size(entry);
    st->computing = 0;
    st->failed = 0;
    if (type == RAVLO_IFREG)
        start_sums(st);
    return r;
}

ssize_t ravlo_write_mtree_data(ravlo_write *a, const void *bytes, size_t length)
{
    mtree_writer_state *st = state_of(a);
    if (st->data_remaining <= 0)
        return 0;
    if (static_cast<uint64_t>(length) > static_cast<uint64_t>(st->data_remaining))
        length = static_cast<size_t>(st->data_remaining);
    st->data_remaining -= static_cast<int64_t>(length);
    if (!st->dironly)
        update_sums(st, static_cast<const unsigned char *>(bytes), length);
    return static_cast<ssize_t>(length);
}

int ravlo_write_mtree_finish_entry(ravlo_write *a)
{
    mtree_writer_state *st = state_of(a);
    if (st->entry == nullptr) {
        if (st->refused) {
            st->refused = false;
            return RAVLO_OK;
        }
        return ravlo_fail(&a->archive, RAVLO_FATAL, EINVAL,
                          "Finished entry without being open first.");
    }
    unique_entry e = std::move(st->entry);
    if (st->dironly && ravlo_entry_filetype(e.get()) != RAVLO_IFDIR)
        return RAVLO_OK;

    std::string kw = keywords_of(st, e.get());
    if (st->indent) {
        lay_out(st->out, st->line, kw);
    } else {
        st->out += st->line;
        st->out += kw;
        st->out += '\n';
    }
    int r = RAVLO_OK;
    if (st->failed != 0) {
        std::string lost;
        for (const digest_info &d : DIGESTS)
            if (st->failed & d.key) {
                if (!lost.empty())
                    lost += ", ";
                lost += d.keyword;
            }
        r = ravlo_fail(&a->archive, RAVLO_WARN, RAVLO_ERRNO_MISC,
                       "%s: the crypto library failed to compute %s; left out",
                       text_or_empty(ravlo_entry_pathname(e.get())).data(), lost.c_str());
        st->failed = 0;
    }
    if (st->out.size() > FLUSH_SIZE && flush_out(a, st) != RAVLO_OK)
        return RAVLO_FATAL;
    return r;
}

int ravlo_write_mtree_finish(ravlo_write *a)
{
    a->bytes_in_last_block = 1;
    return flush_out(a, state_of(a));
}

int ravlo_write_mtree_destroy(ravlo_write *a)
{
    delete state_of(a);
    a->format_data = nullptr;
    return RAVLO_OK;
}

int ravlo_write_mtree_options(ravlo_write *a, const char *key, const char *value)
{
    mtree_writer_state *st = state_of(a);
    bool on = value != nullptr;
    std::string_view k = key;
    uint32_t bits = 0;
    if (k == "all") {
        bits = KEY_ALL;
    } else if (k == "dironly") {
        st->dironly = on;
        return RAVLO_OK;
    } else if (k == "indent") {
        st->indent = on;
        return RAVLO_OK;
    } else if (k == "use-set") {
        st->set.on = on;
        return RAVLO_OK;
    } else if (const keyword_info *info = find_keyword(k); info != nullptr) {
        bits = info->write_key;
    }
    if (bits == 0)
        return RAVLO_WARN;
    if (on)
        st->keys |= bits;
    else
        st->keys &= ~bits;
    return RAVLO_OK;
}

} // namespace

extern "C" int ravlo_write_set_format_mtree(struct ravlo *_a)
{
    // Any state will do (a selector checks none), but only a write handle
    // has the slots it fills.
    __ravlo_check_magic(_a, RAVLO_WRITE_MAGIC, RAVLO_STATE_ANY, "ravlo_write_set_format_mtree");
    ravlo_write *a = ravlo_write_cast(_a);
    __ravlo_write_drop_format(a);
    auto *st = new (std::nothrow) mtree_writer_state;
    if (st == nullptr)
        return ravlo_fail(_a, RAVLO_FATAL, ENOMEM, "Can't allocate mtree data");
    a->format_data = st;
    a->pad_to_block = 0;
    a->format_module_name = "mtree";
    a->format_options = ravlo_write_mtree_options;
    a->format_write_header = ravlo_write_mtree_header;
    a->format_write_data = ravlo_write_mtree_data;
    a->format_finish_entry = ravlo_write_mtree_finish_entry;
    a->format_finish = ravlo_write_mtree_finish;
    a->format_destroy = ravlo_write_mtree_destroy;
    _a->format_code = RAVLO_FORMAT_MTREE;
    _a->format_name = "mtree";
    return RAVLO_OK;
}
