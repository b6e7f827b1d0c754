// The POSIX pax writer: a ustar header per entry, preceded when needed (and
// always in the interchange variant) by an extended header of "length
// keyword=value\n" records carrying what ustar fields cannot hold.
#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <fnmatch.h>
#include <langinfo.h>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "core/ravlo_owners.h"
#include "core/ravlo_tar_layout.h"
#include "core/ravlo_utf8.h"
#include "libravlo/ravlo_entry.h"
#include "write/ravlo_write_private.h"

namespace {

struct pax_state {
    int64_t data_remaining = 0;
    int64_t pad_remaining = 0;
    ravlo_string_owner pax_attributes; // records of the current entry
    // Glob patterns of the "delete" option: records of the file's extras
    // (times, flags, ACLs, identity, attributes) whose keyword matches one
    // are left out, which is how archives are made that do not depend on
    // when they were made or on which file system.
    std::vector<std::string> deleted_keywords;
};

// Values at or above these do not fit the ustar fields (or, for times, the
// range that every ustar reader takes as a plain octal number).
constexpr uint64_t USTAR_ID_LIMIT = 262144;             // 6 octal digits
constexpr int64_t USTAR_SIZE_LIMIT = INT64_C(1) << 33;  // 11 octal digits
constexpr int64_t USTAR_TIME_LIMIT = 2147483647;
constexpr int64_t EXT_HEADER_ID_MAX = 262143;
using ravlo_tar::RECORD;
constexpr size_t USTAR_NAME_MAX = ravlo_tar::NAME.width;
// An owner name that fills its field has no terminator; some readers want
// one, so such names go in a record too.
constexpr size_t USTAR_USER_MAX = ravlo_tar::UNAME.width - 1;
constexpr size_t USTAR_NAME_FIELD = ravlo_tar::UNAME.width;

pax_state *state_of(ravlo_write *a) { return static_cast<pax_state *>(a->format_data); }

std::string_view view_of(const char *s) { return s != nullptr ? std::string_view(s) : std::string_view(); }

void format_int(ravlo_string *out, int64_t value)
{
    char digits[24];
    auto res = std::to_chars(digits, digits + sizeof digits, value);
    __ravlo_string_append(out, digits, static_cast<size_t>(res.ptr - digits));
}

void format_uint(ravlo_string *out, uint64_t value)
{
    char digits[24];
    auto res = std::to_chars(digits, digits + sizeof digits, value);
    __ravlo_string_append(out, digits, static_cast<size_t>(res.ptr - digits));
}

// One record. Its length counts its own digits, so adding a digit can push
// the total past the next power of ten (no record is 100 bytes long).
void add_pax_attr(ravlo_string *as, std::string_view key, std::string_view value)
{
    size_t base = key.size() + value.size() + 3; // space, "=", line feed
    size_t digits = 1;
    size_t power = 10;
    for (size_t v = base; v >= 10; v /= 10) {
        ++digits;
        power *= 10;
    }
    size_t length = base + digits;
    if (length >= power)
        ++length;
    format_uint(as, length);
    __ravlo_strappend_char(as, ' ');
    ravlo_string_append_view(as, key);
    __ravlo_strappend_char(as, '=');
    ravlo_string_append_view(as, value);
    __ravlo_strappend_char(as, '\n');
}

// A wide value in UTF-8, in the long forms for values beyond Unicode (the
// names that need them go out as bytes instead; see fits_short_utf8).
void add_pax_attr_w(ravlo_string *as, std::string_view key, const wchar_t *value)
{
    std::string utf8;
    wide_to_utf8(value, utf8, UTF8_LONG_FORMS);
    add_pax_attr(as, key, utf8);
}

void add_pax_attr_int(ravlo_string *as, std::string_view key, int64_t value)
{
    ravlo_string_owner text;
    format_int(text.get(), value);
    add_pax_attr(as, key, ravlo_string_view(text.get()));
}

void add_pax_attr_uint(ravlo_string *as, std::string_view key, uint64_t value)
{
    ravlo_string_owner text;
    format_uint(text.get(), value);
    add_pax_attr(as, key, ravlo_string_view(text.get()));
}

// A pax time is the decimal real number seconds + nanoseconds / 10^9. An
// entry keeps nanoseconds as a non-negative part of the second below, so a
// time before the epoch with a fraction is written as the negative number it
// is (-1 s + 0.5 s gives "-0.5"), as other pax readers take it.
void add_pax_attr_time(ravlo_string *as, std::string_view key, int64_t seconds, long nanoseconds)
{
    if (nanoseconds < 0 || nanoseconds > 999999999)
        nanoseconds = 0;
    ravlo_string_owner text;
    uint64_t whole;
    long fraction = nanoseconds;
    if (seconds < 0) {
        __ravlo_strappend_char(text.get(), '-');
        if (fraction > 0) {
            whole = static_cast<uint64_t>(-(seconds + 1));
            fraction = 1000000000L - fraction;
        } else {
            whole = static_cast<uint64_t>(0) - static_cast<uint64_t>(seconds);
        }
    } else {
        whole = static_cast<uint64_t>(seconds);
    }
    format_uint(text.get(), whole);
    if (fraction != 0) {
        char digits[10];
        for (int i = 8; i >= 0; --i) {
            digits[i] = static_cast<char>('0' + fraction % 10);
            fraction /= 10;
        }
        size_t n = 9;
        while (n > 0 && digits[n - 1] == '0')
            --n;
        __ravlo_strappend_char(text.get(), '.');
        __ravlo_string_append(text.get(), digits, n);
    }
    add_pax_attr(as, key, ravlo_string_view(text.get()));
}

// Attribute names go into a keyword, where "=", "%", spaces, controls and
// bytes beyond ASCII are not allowed as they are.
void url_encode(ravlo_string *out, const char *name)
{
    static constexpr char hex[] = "0123456789ABCDEF";
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(name); *p; ++p) {
        unsigned c = *p;
        bool keep = (c >= 0x21 && c <= 0x24) || (c >= 0x26 && c <= 0x3C) || (c >= 0x3E && c <= 0x7E);
        if (keep) {
            __ravlo_strappend_char(out, static_cast<char>(c));
        } else {
            __ravlo_strappend_char(out, '%');
            __ravlo_strappend_char(out, hex[c >> 4]);
            __ravlo_strappend_char(out, hex[c & 0xF]);
        }
    }
}

// Standard alphabet, without "=" padding.
void base64_encode(ravlo_string *out, const unsigned char *p, size_t n)
{
    static constexpr char digits[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (; n >= 3; p += 3, n -= 3) {
        uint32_t v = (uint32_t{p[0]} << 16) | (uint32_t{p[1]} << 8) | p[2];
        char quad[4] = {digits[(v >> 18) & 63], digits[(v >> 12) & 63], digits[(v >> 6) & 63],
                        digits[v & 63]};
        __ravlo_string_append(out, quad, 4);
    }
    if (n == 1) {
        uint32_t v = uint32_t{p[0]} << 16;
        char pair[2] = {digits[(v >> 18) & 63], digits[(v >> 12) & 63]};
        __ravlo_string_append(out, pair, 2);
    } else if (n == 2) {
        uint32_t v = (uint32_t{p[0]} << 16) | (uint32_t{p[1]} << 8);
        char triple[3] = {digits[(v >> 18) & 63], digits[(v >> 12) & 63], digits[(v >> 6) & 63]};
        __ravlo_string_append(out, triple, 3);
    }
}

// In a UTF-8 or plain ASCII locale an ASCII byte is the character of the
// same number, so a text of such bytes is its own wide and UTF-8 form and
// no conversion needs to be made to examine or record it.
bool locale_keeps_ascii()
{
    const char *codeset = nl_langinfo(CODESET);
    return codeset != nullptr &&
           (strcmp(codeset, "UTF-8") == 0 || strcmp(codeset, "ANSI_X3.4-1968") == 0);
}

bool plain_ascii(const char *s)
{
    if (s == nullptr || *s == '\0')
        return false;
    for (; *s != '\0'; ++s)
        if (static_cast<unsigned char>(*s) > 127)
            return false;
    return true;
}

// Readers decode UTF-8 sequences of up to four bytes; a wide character that
// needs one of the long forms (or none at all) cannot be stored as UTF-8
// that reads back as the same name.
bool fits_short_utf8(const wchar_t *w)
{
    for (; *w != L'\0'; ++w)
        if (static_cast<uint32_t>(*w) > 0x1FFFFF)
            return false;
    return true;
}

bool has_non_ASCII(const wchar_t *w)
{
    if (w == nullptr)
        return true;
    for (; *w != L'\0'; ++w)
        if (*w < 0 || *w > 127)
            return true;
    return false;
}

// A name the ustar header can always hold: leading directories that fit the
// prefix, as many following directories as fit beside the (possibly cut)
// last element, the inserted directory if any, and a final "/" when the
// path had one. Directories that do not fit are dropped.
void build_ustar_entry_name(ravlo_string *dest, const char *src, size_t src_len,
                            const char *insert)
{
    ravlo_string_reset(dest);
    __ravlo_string_append(dest, "", 0);
    if (insert == nullptr && src_len < USTAR_NAME_MAX) {
        __ravlo_string_append(dest, src, src_len);
        return;
    }

    size_t end = src_len; // end of the last element
    bool need_slash = false;
    for (;;) {
        if (end > 0 && src[end - 1] == '/') {
            --end;
            need_slash = true;
        } else if (end > 1 && src[end - 1] == '.' && src[end - 2] == '/') {
            end -= 2;
            need_slash = true;
        } else {
            break;
        }
    }

    size_t insert_len = insert != nullptr ? strlen(insert) : 0;
    size_t room = USTAR_NAME_MAX - 1;
    if (need_slash)
        --room;
    if (insert != nullptr)
        room = room > insert_len + 2 ? room - (insert_len + 2) : 0;

    size_t filename = end; // start of the last element
    while (filename > 0 && src[filename - 1] != '/')
        --filename;
    size_t filename_len = end - filename;
    if (filename_len > room)
        filename_len = room;
    room -= filename_len;

    // The prefix ends at a "/" no later than byte 155 and before the file
    // name; a "/" at byte 0 would make an empty prefix of an absolute path.
    size_t prefix_end = 0;
    bool have_prefix = false;
    if (filename >= 2) {
        const size_t prefix_max = ravlo_tar::PREFIX.width;
        size_t limit = filename - 1 < prefix_max ? filename - 1 : prefix_max;
        for (size_t i = limit; i > 0; --i) {
            if (src[i] == '/') {
                prefix_end = i;
                have_prefix = true;
                break;
            }
        }
    }

    size_t suffix = have_prefix ? prefix_end + 1 : 0;
    size_t suffix_end = suffix;
    for (size_t i = suffix; i < filename; ++i)
        if (src[i] == '/' && i + 1 - suffix <= room)
            suffix_end = i + 1;

    if (have_prefix) {
        __ravlo_string_append(dest, src, prefix_end);
        __ravlo_strappend_char(dest, '/');
    }
    __ravlo_string_append(dest, src + suffix, suffix_end - suffix);
    if (insert != nullptr) {
        __ravlo_string_append(dest, insert, insert_len);
        __ravlo_strappend_char(dest, '/');
    }
    __ravlo_string_append(dest, src + filename, filename_len);
    if (need_slash)
        __ravlo_strappend_char(dest, '/');
}

// The name of an entry's extended header: its path with "PaxHeader" put
// before the last element, so that extracting it with a plain ustar reader
// keeps it out of the way of the file itself.
void build_pax_attribute_name(ravlo_string *dest, const char *path)
{
    ravlo_string_reset(dest);
    if (path == nullptr || *path == '\0') {
        ravlo_string_set_text(dest, "PaxHeader/blank");
        return;
    }
    size_t len = strlen(path);
    for (;;) {
        if (len > 0 && path[len - 1] == '/')
            --len;
        else if (len > 1 && path[len - 1] == '.' && path[len - 2] == '/')
            --len;
        else
            break;
    }
    if (len == 0) {
        ravlo_string_set_text(dest, "/PaxHeader/rootdir");
        return;
    }
    if (len == 1 && path[0] == '.') {
        ravlo_string_set_text(dest, "PaxHeader/currentdir");
        return;
    }
    build_ustar_entry_name(dest, path, len, "PaxHeader");
}

void ravlo_write_pax_header_xattrs(ravlo_string *records, struct ravlo_entry *entry)
{
    ravlo_entry_xattr_reset(entry);
    for (;;) {
        const char *name;
        const void *value;
        size_t size;
        if (ravlo_entry_xattr_next(entry, &name, &value, &size) != RAVLO_OK)
            break;
        if (name == nullptr)
            continue;
        // The encoded name is plain ASCII, so it is its own UTF-8 form.
        ravlo_string_owner key, encoded;
        ravlo_string_set_text(key.get(), "LIBRAVLO.xattr.");
        url_encode(key.get(), name);
        __ravlo_string_append(encoded.get(), "", 0);
        base64_encode(encoded.get(), static_cast<const unsigned char *>(value),
                      value != nullptr ? size : 0);
        add_pax_attr(records, ravlo_string_view(key.get()), ravlo_string_view(encoded.get()));
    }
}

// A copy of a directory entry whose name ends in "/", as tar names
// directories; the wide form is kept when there is one, so that no
// character-set conversion is lost. None when the name has its slash.
unique_entry with_directory_slash(struct ravlo_entry *entry, bool *failed)
{
    *failed = false;
    const char *path = ravlo_entry_pathname(entry);
    size_t n = path != nullptr ? strlen(path) : 0;
    if (n == 0 || path[n - 1] == '/')
        return nullptr;
    unique_entry copy(ravlo_entry_clone(entry));
    if (copy == nullptr) {
        *failed = true;
        return nullptr;
    }
    // An ASCII name loses nothing in its multibyte form.
    const wchar_t *w = plain_ascii(path) && locale_keeps_ascii() ? nullptr
                                                                 : ravlo_entry_pathname_w(entry);
    if (w != nullptr) {
        std::wstring slashed(w);
        slashed += L'/';
        ravlo_entry_copy_pathname_w(copy.get(), slashed.c_str());
    } else {
        std::string slashed(path, n);
        slashed += '/';
        ravlo_entry_copy_pathname(copy.get(), slashed.c_str());
    }
    return copy;
}

// The path name of `src` onto `dest`, in its wide form when it has one that
// matters, so that no character-set conversion is lost.
void copy_pathname(struct ravlo_entry *dest, struct ravlo_entry *src)
{
    const char *path = ravlo_entry_pathname(src);
    const wchar_t *w =
        plain_ascii(path) && locale_keeps_ascii() ? nullptr : ravlo_entry_pathname_w(src);
    if (w != nullptr)
        ravlo_entry_copy_pathname_w(dest, w);
    else
        ravlo_entry_copy_pathname(dest, path);
}

bool time_before(int64_t s1, long ns1, int64_t s2, long ns2)
{
    return s1 < s2 || (s1 == s2 && ns1 < ns2);
}

// One name of an entry in its multibyte and wide forms. A plain ASCII name
// in a locale that keeps ASCII is its own wide and UTF-8 form: its wide form
// is never made.
struct name_text {
    const char *mbs = nullptr;
    const wchar_t *wcs = nullptr;
    bool ascii = false;

    // false: a non-empty text without a wide form, or whose wide form holds
    // characters beyond what UTF-8 readers decode; such text is kept as bytes
    bool translatable() const
    {
        return ascii || mbs == nullptr || *mbs == '\0' || (wcs != nullptr && fits_short_utf8(wcs));
    }
    bool non_ascii() const { return !ascii && has_non_ASCII(wcs); }
};

name_text name_text_of(struct ravlo_entry *entry, const char *mbs,
                       const wchar_t *(*wide)(struct ravlo_entry *), bool ascii_locale)
{
    name_text t;
    t.mbs = mbs;
    t.ascii = ascii_locale && plain_ascii(mbs);
    if (!t.ascii)
        t.wcs = wide(entry);
    return t;
}

const char *nonempty(const char *s) { return s != nullptr && *s != '\0' ? s : nullptr; }

// The names of one entry.
struct entry_names {
    name_text path, uname, gname, link;
    bool link_is_hard = false;

    entry_names(struct ravlo_entry *e, bool is_hardlink)
    {
        const bool ascii_locale = locale_keeps_ascii();
        path = name_text_of(e, ravlo_entry_pathname(e), ravlo_entry_pathname_w, ascii_locale);
        uname = name_text_of(e, nonempty(ravlo_entry_uname(e)), ravlo_entry_uname_w, ascii_locale);
        gname = name_text_of(e, nonempty(ravlo_entry_gname(e)), ravlo_entry_gname_w, ascii_locale);
        link_is_hard = is_hardlink;
        link = is_hardlink ? name_text_of(e, nonempty(ravlo_entry_hardlink(e)),
                                          ravlo_entry_hardlink_w, ascii_locale)
                           : name_text_of(e, nonempty(ravlo_entry_symlink(e)),
                                          ravlo_entry_symlink_w, ascii_locale);
    }
};

// What the headers of one entry need, decided from the entry without
// changing it: the records of the extended header (none when empty) and
// what the main ustar header shows instead of the entry's own fields.
struct pax_plan {
    explicit pax_plan(ravlo_string *records_out) : records(records_out) {}

    ravlo_string *records;
    bool needs_extension = false;
    std::string main_path; // empty: the entry's own
    const char *main_link = nullptr;
    bool cut_uname = false, cut_gname = false;
    int64_t stored_size = 0;
    int64_t declared_size = 0;
    int status = RAVLO_OK;
    ravlo_string_owner warning; // the last character-set problem

    bool changes_main_header() const
    {
        return !main_path.empty() || main_link != nullptr || cut_uname || cut_gname ||
               stored_size != declared_size;
    }
};

// A name that cannot be put in UTF-8 is stored as raw bytes, and the header
// says so. An empty text has no wide form and needs none.
bool plan_charset(pax_plan *plan, const entry_names &n)
{
    bool binary = false;
    const std::pair<const name_text *, const char *> names[] = {
        {&n.path, "pathname"}, {&n.uname, "uname"}, {&n.gname, "gname"}, {&n.link, "linkpath"}};
    for (const auto &[t, what] : names) {
        if (t->translatable())
            continue;
        ravlo_string_reset(plan->warning.get());
        __ravlo_string_sprintf(plan->warning.get(), "Can't translate %s '%s' to UTF-8", what,
                               t->mbs);
        plan->status = RAVLO_WARN;
        binary = true;
    }
    if (binary)
        add_pax_attr(plan->records, "hdrcharset", "BINARY");
    return binary;
}

bool ustar_holds(const std::string &path)
{
    return path.size() <= USTAR_NAME_MAX ||
           __ravlo_write_ustar_split(path.c_str(), path.size()) != nullptr;
}

// The shortened name, or, when runs of slashes leave it no place where the
// header may split it, its last element alone (cut to the name field, with
// a directory's slash): the full name is in a record anyway.
std::string name_the_header_holds(std::string name)
{
    if (ustar_holds(name))
        return name;
    const bool slash = name.ends_with('/');
    while (name.ends_with('/'))
        name.pop_back();
    name.erase(0, name.find_last_of('/') + 1);
    name.resize(std::min(name.size(), USTAR_NAME_MAX - (slash ? 1 : 0)));
    if (name.empty())
        name = "PaxHeader";
    return slash ? name + "/" : name;
}

// Path, link target and owner names that the ustar fields cannot hold (or
// hold only in ASCII) go in records, and the main header gets what fits.
void plan_names(pax_plan *plan, const entry_names &n, bool binary)
{
    ravlo_string *as = plan->records;
    auto add_name = [&](std::string_view key, const name_text &t) {
        if (binary || t.ascii || t.wcs == nullptr)
            add_pax_attr(as, key, view_of(t.mbs));
        else
            add_pax_attr_w(as, key, t.wcs);
        plan->needs_extension = true;
    };

    if (n.path.mbs == nullptr) {
        if (n.path.wcs != nullptr) {
            add_pax_attr_w(as, "path", n.path.wcs);
            plan->main_path = "@WidePath";
            plan->needs_extension = true;
        }
    } else {
        size_t len = strlen(n.path.mbs);
        bool fits = len <= USTAR_NAME_MAX || __ravlo_write_ustar_split(n.path.mbs, len) != nullptr;
        if (n.path.non_ascii() || !fits) {
            add_name("path", n.path);
            ravlo_string_owner shortened;
            build_ustar_entry_name(shortened.get(), n.path.mbs, len, nullptr);
            plan->main_path = name_the_header_holds(shortened.c_str());
        }
    }

    if (n.link.mbs != nullptr) {
        size_t len = strlen(n.link.mbs);
        if (len > USTAR_NAME_MAX || n.link.non_ascii()) {
            add_name("linkpath", n.link);
            if (len > USTAR_NAME_MAX)
                plan->main_link = n.link_is_hard ? "././@LongHardLink" : "././@LongSymLink";
        }
    }

    // Owner names longer than the field holds with a terminator go in a
    // record too; the main header keeps what fits.
    if (n.gname.mbs != nullptr && (strlen(n.gname.mbs) > USTAR_USER_MAX || n.gname.non_ascii()))
        add_name("gname", n.gname);
    if (n.uname.mbs != nullptr && (strlen(n.uname.mbs) > USTAR_USER_MAX || n.uname.non_ascii()))
        add_name("uname", n.uname);
    plan->cut_gname = n.gname.mbs != nullptr && strlen(n.gname.mbs) > USTAR_NAME_FIELD;
    plan->cut_uname = n.uname.mbs != nullptr && strlen(n.uname.mbs) > USTAR_NAME_FIELD;
}

// Numbers beyond the ustar fields. Only regular files store data; hard
// links never do. The "size" record must describe the same data as the
// header, or a reader would take the following headers for data; a negative
// size (an entry built by hand) stores no data either.
void plan_numbers(pax_plan *plan, struct ravlo_entry *entry, bool is_hardlink)
{
    ravlo_string *as = plan->records;
    const unsigned filetype = ravlo_entry_filetype(entry);
    plan->declared_size = ravlo_entry_size(entry);
    plan->stored_size = (is_hardlink || filetype != RAVLO_IFREG || plan->declared_size < 0)
                            ? 0
                            : plan->declared_size;
    if (plan->stored_size >= USTAR_SIZE_LIMIT) {
        add_pax_attr_int(as, "size", plan->stored_size);
        plan->needs_extension = true;
    }
    const uint64_t gid = ravlo_entry_gid(entry);
    if (gid >= USTAR_ID_LIMIT) {
        add_pax_attr_int(as, "gid", static_cast<int64_t>(gid));
        plan->needs_extension = true;
    }
    const uint64_t uid = ravlo_entry_uid(entry);
    if (uid >= USTAR_ID_LIMIT) {
        add_pax_attr_int(as, "uid", static_cast<int64_t>(uid));
        plan->needs_extension = true;
    }
    // Device numbers at their full width (Linux minors run to 20 bits).
    if (filetype == RAVLO_IFBLK || filetype == RAVLO_IFCHR) {
        const std::pair<uint64_t, const char *> devices[] = {
            {ravlo_entry_rdevmajor(entry), "ZORMIK.devmajor"},
            {ravlo_entry_rdevminor(entry), "ZORMIK.devminor"}};
        for (const auto &[number, key] : devices) {
            if (number >= USTAR_ID_LIMIT) {
                add_pax_attr_uint(as, key, number);
                plan->needs_extension = true;
            }
        }
    }
}

bool mtime_beyond_ustar(int64_t mtime) { return mtime < 0 || mtime >= USTAR_TIME_LIMIT; }

// What the extended header carries beyond the ustar fields once it is
// written: sub-second and other times, file flags, ACLs, the identity of
// the file and its extended attributes (from the caller's entry, whose
// order a copy does not keep).
void plan_extras(pax_plan *plan, struct ravlo_entry *entry, struct ravlo_entry *original)
{
    ravlo_string *as = plan->records;
    const int64_t mtime = ravlo_entry_mtime(entry);
    const long mtime_nsec = ravlo_entry_mtime_nsec(entry);
    if (mtime_beyond_ustar(mtime) || mtime_nsec != 0)
        add_pax_attr_time(as, "mtime", mtime, mtime_nsec);
    if (ravlo_entry_ctime(entry) != 0 || ravlo_entry_ctime_nsec(entry) != 0)
        add_pax_attr_time(as, "ctime", ravlo_entry_ctime(entry), ravlo_entry_ctime_nsec(entry));
    if (ravlo_entry_atime(entry) != 0 || ravlo_entry_atime_nsec(entry) != 0)
        add_pax_attr_time(as, "atime", ravlo_entry_atime(entry), ravlo_entry_atime_nsec(entry));
    if (ravlo_entry_birthtime_is_set(entry) &&
        time_before(ravlo_entry_birthtime(entry), ravlo_entry_birthtime_nsec(entry), mtime,
                    mtime_nsec))
        add_pax_attr_time(as, "LIBRAVLO.creationtime", ravlo_entry_birthtime(entry),
                          ravlo_entry_birthtime_nsec(entry));
    if (const char *fflags = nonempty(ravlo_entry_fflags_text(entry)))
        add_pax_attr(as, "ZORMIK.fflags", fflags);
    const std::pair<int, const char *> acls[] = {{RAVLO_ACL_TYPE_ACCESS, "ZORMIK.acl.access"},
                                                 {RAVLO_ACL_TYPE_DEFAULT, "ZORMIK.acl.default"}};
    for (const auto &[type, key] : acls) {
        const wchar_t *acl = ravlo_entry_acl_text_w(entry, type | RAVLO_ACL_STYLE_EXTRA_ID);
        if (acl != nullptr && *acl != L'\0')
            add_pax_attr_w(as, key, acl);
    }
    add_pax_attr_uint(as, "ZORMIK.dev", static_cast<uint64_t>(ravlo_entry_dev(entry)));
    add_pax_attr_int(as, "ZORMIK.ino", ravlo_entry_ino64(entry));
    add_pax_attr_uint(as, "ZORMIK.nlink", ravlo_entry_nlink(entry));
    ravlo_write_pax_header_xattrs(as, original);
}

bool deleted(const std::vector<std::string> &patterns, const std::string &keyword)
{
    for (const std::string &pattern : patterns)
        if (fnmatch(pattern.c_str(), keyword.c_str(), 0) == 0)
            return true;
    return false;
}

// Appends the records of `from` (as add_pax_attr made them) whose keywords
// are not deleted.
void append_kept_records(ravlo_string *to, std::string_view from,
                         const std::vector<std::string> &patterns)
{
    while (!from.empty()) {
        size_t length = 0;
        std::from_chars(from.data(), from.data() + from.size(), length);
        if (length == 0 || length > from.size())
            break; // cannot happen with records of our own making
        std::string_view record = from.substr(0, length);
        size_t key_start = record.find(' ') + 1;
        std::string keyword(record.substr(key_start, record.find('=') - key_start));
        if (!deleted(patterns, keyword))
            ravlo_string_append_view(to, record);
        from.remove_prefix(length);
    }
}

// The records and overrides for `entry` (read, never changed), which is
// the caller's entry or a copy of it with a directory's slash.
void plan_pax_header(const ravlo_write *a, struct ravlo_entry *entry, struct ravlo_entry *original,
                     bool is_hardlink, pax_plan *plan)
{
    entry_names names(entry, is_hardlink);
    bool binary = plan_charset(plan, names);
    plan_names(plan, names, binary);
    plan_numbers(plan, entry, is_hardlink);
    // Without a record so far, these still call for an extension.
    if (mtime_beyond_ustar(ravlo_entry_mtime(entry)) ||
        nonempty(ravlo_entry_fflags_text(entry)) != nullptr ||
        ravlo_entry_acl_count(entry, RAVLO_ACL_TYPE_ACCESS | RAVLO_ACL_TYPE_DEFAULT) > 0 ||
        ravlo_entry_xattr_count(entry) > 0)
        plan->needs_extension = true;
    if (a->archive.format_code != RAVLO_FORMAT_TAR_PAX_INTERCHANGE && !plan->needs_extension)
        return;
    const std::vector<std::string> &patterns =
        static_cast<const pax_state *>(a->format_data)->deleted_keywords;
    if (patterns.empty()) {
        plan_extras(plan, entry, original);
        return;
    }
    ravlo_string_owner extras;
    pax_plan extras_plan(extras.get());
    plan_extras(&extras_plan, entry, original);
    append_kept_records(plan->records, ravlo_string_view(extras.get()), patterns);
}

// ---- Writing the headers ------------------------------------------------------

// The plan's overrides on the copy of the entry the main header is made of.
void apply_overrides(struct ravlo_entry *main, const pax_plan &plan, bool link_is_hard)
{
    if (!plan.main_path.empty())
        ravlo_entry_copy_pathname(main, plan.main_path.c_str());
    if (plan.main_link != nullptr && link_is_hard)
        ravlo_entry_copy_hardlink(main, plan.main_link);
    else if (plan.main_link != nullptr)
        ravlo_entry_copy_symlink(main, plan.main_link);
    auto cut = [](const char *text) { return std::string(text, USTAR_NAME_FIELD); };
    if (plan.cut_uname)
        ravlo_entry_copy_uname(main, cut(ravlo_entry_uname(main)).c_str());
    if (plan.cut_gname)
        ravlo_entry_copy_gname(main, cut(ravlo_entry_gname(main)).c_str());
    ravlo_entry_set_size(main, plan.stored_size);
}

// The extended header describes the main one: its name is built from the
// main header's, and its numbers are kept within what strict ustar holds.
int write_extended_header(ravlo_write *a, const ravlo_string *records,
                          struct ravlo_entry *entry_main)
{
    struct ravlo *_a = &a->archive;
    unique_entry pax_entry(ravlo_entry_new());
    if (pax_entry == nullptr)
        return ravlo_fail(_a, RAVLO_FATAL, ENOMEM, "Can't allocate pax data");
    struct ravlo_entry *pe = pax_entry.get();

    ravlo_string_owner name;
    build_pax_attribute_name(name.get(), ravlo_entry_pathname(entry_main));
    ravlo_entry_copy_pathname(pe, name_the_header_holds(name.c_str()).c_str());
    ravlo_entry_set_size(pe, static_cast<int64_t>(ravlo_string_length(records)));
    uid_t uid = ravlo_entry_uid(entry_main);
    gid_t gid = ravlo_entry_gid(entry_main);
    ravlo_entry_set_uid(pe, uid > EXT_HEADER_ID_MAX ? static_cast<uid_t>(EXT_HEADER_ID_MAX) : uid);
    ravlo_entry_set_gid(pe, gid > EXT_HEADER_ID_MAX ? static_cast<gid_t>(EXT_HEADER_ID_MAX) : gid);
    ravlo_entry_set_mode(pe, ravlo_entry_mode(entry_main) & ~static_cast<mode_t>(07000));
    if (const char *uname = ravlo_entry_uname(entry_main))
        ravlo_entry_copy_uname(pe, uname);
    if (const char *gname = ravlo_entry_gname(entry_main))
        ravlo_entry_copy_gname(pe, gname);
    int64_t mtime = ravlo_entry_mtime(entry_main);
    mtime = mtime < 0 ? 0 : mtime > USTAR_TIME_LIMIT ? USTAR_TIME_LIMIT : mtime;
    ravlo_entry_set_mtime(pe, static_cast<time_t>(mtime), 0);

    char header[RECORD];
    int r = __ravlo_write_format_header_ustar(a, header, pe, ravlo_tar::TYPE_PAX_EXTENDED, 1);
    if (r != RAVLO_OK)
        return r;
    size_t length = ravlo_string_length(records);
    r = __ravlo_write_output(a, header, RECORD);
    if (r == RAVLO_OK)
        r = __ravlo_write_output(a, records->s, length);
    if (r == RAVLO_OK)
        r = __ravlo_write_nulls(
            a, static_cast<size_t>(ravlo_tar::padding_for(static_cast<int64_t>(length))));
    return r == RAVLO_OK ? RAVLO_OK : RAVLO_FATAL;
}

int refuse_type(ravlo_write *a, unsigned filetype)
{
    if (filetype == RAVLO_IFSOCK)
        return ravlo_fail(&a->archive, RAVLO_WARN, RAVLO_ERRNO_FILE_FORMAT,
                          "tar format cannot archive socket");
    return ravlo_fail(&a->archive, RAVLO_WARN, RAVLO_ERRNO_FILE_FORMAT,
                      "tar format cannot archive this (type=0%lo)",
                      static_cast<unsigned long>(filetype));
}

bool archivable(unsigned filetype)
{
    switch (filetype) {
    case RAVLO_IFBLK:
    case RAVLO_IFCHR:
    case RAVLO_IFIFO:
    case RAVLO_IFREG:
    case RAVLO_IFLNK:
    case RAVLO_IFDIR: return true;
    default: return false;
    }
}

// Decides what the entry needs, then writes the extended header (when
// there are records) and the main header from a copy that carries the
// plan's overrides. The caller's entry only learns the size that was
// stored, so it knows whether data follows, and a directory's slash.
int ravlo_write_pax_header(ravlo_write *a, struct ravlo_entry *entry_original)
{
    struct ravlo *_a = &a->archive;
    pax_state *pax = state_of(a);
    const unsigned filetype = ravlo_entry_filetype(entry_original);
    const bool is_hardlink = ravlo_entry_hardlink(entry_original) != nullptr;
    if (!is_hardlink && !archivable(filetype))
        return refuse_type(a, filetype);

    bool no_memory = false;
    unique_entry slashed;
    if (!is_hardlink && filetype == RAVLO_IFDIR)
        slashed = with_directory_slash(entry_original, &no_memory);
    if (no_memory)
        return ravlo_fail(_a, RAVLO_FATAL, ENOMEM, "Can't allocate pax data");
    struct ravlo_entry *entry = slashed != nullptr ? slashed.get() : entry_original;

    ravlo_string_reset(pax->pax_attributes.get());
    pax_plan plan(pax->pax_attributes.get());
    plan_pax_header(a, entry, entry_original, is_hardlink, &plan);

    unique_entry main_copy;
    if (plan.changes_main_header()) {
        main_copy.reset(ravlo_entry_clone(entry));
        if (main_copy == nullptr)
            return ravlo_fail(_a, RAVLO_FATAL, ENOMEM, "Can't allocate pax data");
        entry = main_copy.get();
        apply_overrides(entry, plan, is_hardlink);
    }

    // What did not fit the ustar fields is in the records and the
    // overrides, so the header builder has nothing left to refuse.
    char header[RECORD];
    int r = __ravlo_write_format_header_ustar(a, header, entry, -1, 0);
    if (r != RAVLO_OK)
        return r;
    ravlo_clear_error(_a);
    if (plan.status == RAVLO_WARN)
        ravlo_set_error(_a, RAVLO_ERRNO_FILE_FORMAT, "%s", plan.warning.c_str());

    pax->data_remaining = pax->pad_remaining = 0;
    if (ravlo_string_length(plan.records) > 0) {
        r = write_extended_header(a, plan.records, entry);
        if (r != RAVLO_OK)
            return r;
    }
    r = __ravlo_write_output(a, header, RECORD);
    if (r != RAVLO_OK)
        return r;

    // What the caller learns: the size stored (so it knows whether data
    // follows) and a directory's name as tar has it, with its slash.
    ravlo_entry_set_size(entry_original, plan.stored_size);
    if (slashed != nullptr)
        copy_pathname(entry_original, slashed.get());
    pax->data_remaining = plan.stored_size;
    pax->pad_remaining = ravlo_tar::padding_for(plan.stored_size);
    return plan.status;
}

ssize_t ravlo_write_pax_data(ravlo_write *a, const void *bytes, size_t n)
{
    return __ravlo_write_entry_data(a, &state_of(a)->data_remaining, bytes, n);
}

int ravlo_write_pax_finish_entry(ravlo_write *a)
{
    pax_state *pax = state_of(a);
    return __ravlo_write_entry_fill(a, &pax->data_remaining, &pax->pad_remaining);
}

// "delete=PATTERN" (any number of times): see pax_state.
int ravlo_write_pax_options(ravlo_write *a, const char *key, const char *value)
{
    if (key == nullptr || strcmp(key, "delete") != 0 || value == nullptr || *value == '\0')
        return RAVLO_WARN;
    state_of(a)->deleted_keywords.emplace_back(value);
    return RAVLO_OK;
}

int ravlo_write_pax_destroy(ravlo_write *a)
{
    delete state_of(a);
    a->format_data = nullptr;
    return RAVLO_OK;
}

} // namespace

extern "C" {

int ravlo_write_set_format_pax(struct ravlo *_a)
{
    // Any state will do (a selector checks none), but only a write handle
    // has the slots it fills.
    __ravlo_check_magic(_a, RAVLO_WRITE_MAGIC, RAVLO_STATE_ANY, "ravlo_write_set_format_pax");
    ravlo_write *a = ravlo_write_cast(_a);
    __ravlo_write_drop_format(a);
    pax_state *pax = new (std::nothrow) pax_state;
    if (pax == nullptr)
        return ravlo_fail(_a, RAVLO_FATAL, ENOMEM, "Can't allocate pax data");
    a->format_data = pax;
    a->pad_to_block = 1;
    a->format_module_name = "pax";
    a->format_write_header = ravlo_write_pax_header;
    a->format_write_data = ravlo_write_pax_data;
    a->format_finish = __ravlo_write_tar_trailer;
    a->format_destroy = ravlo_write_pax_destroy;
    a->format_finish_entry = ravlo_write_pax_finish_entry;
    a->format_options = ravlo_write_pax_options;
    _a->format_code = RAVLO_FORMAT_TAR_PAX_INTERCHANGE;
    _a->format_name = "POSIX pax interchange";
    return RAVLO_OK;
}

int ravlo_write_set_format_pax_restricted(struct ravlo *_a)
{
    __ravlo_check_magic(_a, RAVLO_WRITE_MAGIC, RAVLO_STATE_ANY,
                        "ravlo_write_set_format_pax_restricted");
    int r = ravlo_write_set_format_pax(_a);
    if (r != RAVLO_OK)
        return r;
    _a->format_code = RAVLO_FORMAT_TAR_PAX_RESTRICTED;
    _a->format_name = "restricted POSIX pax interchange";
    return r;
}

} // extern "C"
