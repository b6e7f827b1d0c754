// The tar reader's second half: pax extended and global headers, the
// Solaris ACL header, and the four GNU ways of describing sparse files, all
// of which end up as the entry's list of data blocks.
#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "core/ravlo_entry_private.h"
#include "core/ravlo_utf8.h"
#include "libravlo/ravlo_entry.h"
#include "read/formats/ravlo_read_format_tar.h"

namespace ravlo_tar {

namespace {

// Keeps the more serious of two results. It relies on the RAVLO_ codes getting numerically lower
// as they get worse, so the smaller value wins.
int worse(int a, int b) { return a < b ? a : b; }

// ---- Text conversions ---------------------------------------------------------

// An ACL text as wide characters, in the reader's reused buffer. Damage
// becomes '?', which the ACL parser then refuses where it matters.
const wchar_t *utf8_to_wide(tar_reader_state *tar, std::string_view text)
{
    // The buffer is shared by the ACL callers, so a returned pointer is good only until the next
    // conversion. Both callers pass it straight to the ACL parser.
    tar->wide_buffer.clear();
    // When the text holds no NUL, find gives npos and substr keeps the whole text.
    utf8_to_wide(text.substr(0, text.find('\0')), tar->wide_buffer, UTF8_SUBSTITUTE);
    return tar->wide_buffer.c_str();
}

// '%' and two hexadecimal digits become that byte; the result ends at its
// first NUL.
void url_decode(ravlo_string *out, std::string_view in)
{
    // "a%3Db" becomes "a=b", since 3 * 16 + 13 is 61, the code of '='. Attribute names need this
    // because parse_pax_records ends a key at its first '='.
    ravlo_string_reset(out);
    for (size_t i = 0; i < in.size(); ++i) {
        char c = in[i];
        // Both digits must lie inside the input. A '%' too near the end, or one followed by
        // anything but two hexadecimal digits, is kept as a plain character.
        if (c == '%' && i + 2 < in.size()) {
            int high = __ravlo_hex_digit(in[i + 1]);
            int low = __ravlo_hex_digit(in[i + 2]);
            if (high >= 0 && low >= 0) {
                c = static_cast<char>(high * 16 + low);
                i += 2;
            }
        }
        // The test comes after decoding, so "%00" ends the name just as a raw NUL does.
        if (c == '\0')
            break;
        __ravlo_strappend_char(out, c);
    }
}

// Gives the six-bit value of a character in the standard base64 alphabet, or -1 for any other
// character, which base64_decode skips.
int base64_value(unsigned char c)
{
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}

// Collects six bits per character and writes three bytes for every four characters. Input stops at
// '=' or '_', and characters outside the alphabet, such as line breaks, are passed over. The
// output may contain NUL bytes, so callers must go by its length.
void base64_decode(ravlo_string *out, std::string_view in)
{
    ravlo_string_reset(out);
    uint32_t group = 0;
    int count = 0;
    for (char ch : in) {
        unsigned char c = static_cast<unsigned char>(ch);
        if (c == '=' || c == '_')
            break;
        int v = base64_value(c);
        if (v < 0)
            continue;
        group = (group << 6) | static_cast<uint32_t>(v);
        if (++count == 4) {
            __ravlo_strappend_char(out, static_cast<char>(group >> 16));
            __ravlo_strappend_char(out, static_cast<char>(group >> 8));
            __ravlo_strappend_char(out, static_cast<char>(group));
            group = 0;
            count = 0;
        }
    }
    // Two leftover characters hold 12 bits, of which the top 8 are a byte; three hold 18 bits,
    // which make two bytes. "QUI=" leaves 16, 20 and 8, so group is 66824: shifted by 10 it gives
    // 65, shifted by 2 its low byte is 66, which is "AB". A single leftover character has only six
    // bits and yields nothing.
    if (count == 2) {
        __ravlo_strappend_char(out, static_cast<char>(group >> 4));
    } else if (count == 3) {
        __ravlo_strappend_char(out, static_cast<char>(group >> 10));
        __ravlo_strappend_char(out, static_cast<char>(group >> 2));
    }
}

// Ends reading with a fatal error. Besides negative sizes, the "size" keyword also uses it for
// values too close to the top of int64_t.
int refuse_negative(ravlo_read *a)
{
    return ravlo_corrupt(&a->archive, RAVLO_FATAL, "Invalid size in pax extended header");
}

// ---- Sparse maps ------------------------------------------------------------------

int add_pending_block(ravlo_read *a, tar_reader_state *tar)
{
    int r = gnu_add_sparse_entry(a, tar, tar->pending_offset, tar->pending_length);
    // Both halves go back to -1, the mark for "not given", whether or not the block was accepted,
    // so no value is carried into the next block.
    tar->pending_offset = tar->pending_length = -1;
    return r;
}

// "offset,length,offset,length,...": digits only.
int parse_sparse_map_01(ravlo_read *a, tar_reader_state *tar, std::string_view map)
{
    // -1 means that the next number is an offset; a real offset can't be mistaken for it because
    // negative tokens are refused. "0,512,1024,512" thus adds the blocks (0, 512) and (1024, 512).
    int64_t offset = -1;
    size_t start = 0;
    // The comparison includes the end of the map so that the text after a final comma is looked at
    // too, even when it is empty.
    while (start <= map.size()) {
        size_t comma = map.find(',', start);
        size_t end = comma == std::string_view::npos ? map.size() : comma;
        std::string_view token = map.substr(start, end - start);
        parsed_number n = parse_number_text(token);
        // A bad token only warns, and the blocks added before it stay in the list. A block that
        // can't be added is fatal instead.
        if (!n.ok() || token[0] == '-')
            return RAVLO_WARN;
        if (offset < 0) {
            offset = n.value;
        } else {
            if (gnu_add_sparse_entry(a, tar, offset, n.value) != RAVLO_OK)
                return RAVLO_FATAL;
            offset = -1;
        }
        if (comma == std::string_view::npos)
            break;
        start = comma + 1;
    }
    return RAVLO_OK;
}

// ---- pax records ---------------------------------------------------------------

struct pax_context {
    bool sparse_size_seen; // a sparse real size was given, so "size" is the stored size only
};

// Records the expanded size of a sparse file. The flag makes the outcome independent of record
// order: a "size" seen earlier is overwritten here, and one that comes later leaves the real size
// alone.
int set_real_size(ravlo_read *a, tar_reader_state *tar, struct ravlo_entry *entry, int64_t v,
                  pax_context *ctx)
{
    if (v < 0)
        return refuse_negative(a);
    tar->real_size = v;
    ravlo_entry_set_size(entry, v);
    ctx->sparse_size_seen = true;
    return RAVLO_OK;
}

int parse_acl(tar_reader_state *tar, struct ravlo_entry *entry, std::string_view value, int type)
{
    __ravlo_entry_acl_parse_w(entry, utf8_to_wide(tar, value), type);
    return RAVLO_OK;
}

// A record whose number or time does not parse says nothing: what the
// ustar header holds stands, and the entry comes with a warning.
int malformed_value(ravlo_read *a, std::string_view key)
{
    // The key is a view with no promised terminator, so it is copied into a string of its own
    // before it goes through %s.
    ravlo_string_owner name;
    ravlo_string_append_view(name.get(), key);
    return ravlo_corrupt(&a->archive, RAVLO_WARN,
                         "Ignoring malformed value of pax extended attribute %s", name.c_str());
}

// Carries out one record. Numbers, times, ACLs and attributes go to the entry or the reader state
// at once, while names are only stored: apply_pax_records sets them after the last record, when
// the character set and any sparse name are known.
int pax_attribute(ravlo_read *a, tar_reader_state *tar, struct ravlo_entry *entry,
                  std::string_view key, std::string_view value, pax_context *ctx)
{
    auto set_bytes = [&](ravlo_string *s) { ravlo_string_set_bytes(s, value.data(), value.size()); };
    // Hands a well-formed number or time to `apply`.
    auto with_number = [&](auto apply) {
        parsed_number n = parse_number_text(value);
        if (!n.ok())
            return malformed_value(a, key);
        return apply(n.value);
    };
    auto with_time = [&](auto apply) {
        parsed_time t = parse_decimal_time(value);
        if (!t.ok())
            return malformed_value(a, key);
        apply(static_cast<time_t>(t.seconds), t.nanoseconds);
        return RAVLO_OK;
    };
    // Only the type of `cast` matters, its value is never used: callers pass something like
    // gid_t{} to name the type the parsed number is converted to.
    auto set = [&](auto setter, auto cast) {
        return with_number([&](int64_t v) {
            setter(entry, static_cast<decltype(cast)>(v));
            return RAVLO_OK;
        });
    };

    if (key == "atime") {
        return with_time([&](time_t s, long ns) { ravlo_entry_set_atime(entry, s, ns); });
    } else if (key == "ctime") {
        return with_time([&](time_t s, long ns) { ravlo_entry_set_ctime(entry, s, ns); });
    } else if (key == "mtime") {
        return with_time([&](time_t s, long ns) { ravlo_entry_set_mtime(entry, s, ns); });
    } else if (key == "gid") {
        return set(ravlo_entry_set_gid, gid_t{});
    } else if (key == "uid") {
        return set(ravlo_entry_set_uid, uid_t{});
    } else if (key == "gname") {
        set_bytes(tar->gname_text.get());
    } else if (key == "uname") {
        set_bytes(tar->uname_text.get());
    } else if (key == "linkpath") {
        set_bytes(tar->link_text.get());
    } else if (key == "path") {
        set_bytes(tar->path_text.get());
    } else if (key == "hdrcharset") {
        // A value other than these two leaves the current setting as it is.
        if (value == "BINARY")
            tar->names_are_binary = 1;
        else if (value == "ISO-IR 10646 2000 UTF-8")
            tar->names_are_binary = 0;
    } else if (key == "size") {
        return with_number([&](int64_t v) {
            // The upper bound leaves room for one more RECORD, so adding that much to the size
            // can't overflow.
            if (v < 0 || v > INT64_MAX - static_cast<int64_t>(RECORD))
                return refuse_negative(a);
            // This is the number of bytes stored in the archive. It is set even for sparse files,
            // where it is smaller than or unrelated to the expanded size.
            tar->data_remaining = v;
            // Without a sparse real size, the stored size is the file's
            // size: the ustar field may have been too small to hold it.
            if (!ctx->sparse_size_seen) {
                tar->real_size = v;
                ravlo_entry_set_size(entry, v);
            }
            return RAVLO_OK;
        });
    } else if (key == "GNU.sparse.numblocks") {
        // Starts a fresh block list in the form that gives offsets and lengths as separate,
        // repeated keywords; the version pair 0 and 0 stands for that form.
        tar->pending_offset = tar->pending_length = -1;
        tar->sparse_major = tar->sparse_minor = 0;
    } else if (key == "GNU.sparse.offset") {
        return with_number([&](int64_t v) {
            tar->pending_offset = v;
            return tar->pending_length != -1 ? add_pending_block(a, tar) : RAVLO_OK;
        });
    } else if (key == "GNU.sparse.numbytes") {
        return with_number([&](int64_t v) {
            tar->pending_length = v;
            return tar->pending_length != -1 ? add_pending_block(a, tar) : RAVLO_OK;
        });
    } else if (key == "GNU.sparse.size" || key == "GNU.sparse.realsize" ||
               key == "ZORMIK.realsize") {
        return with_number([&](int64_t v) { return set_real_size(a, tar, entry, v, ctx); });
    } else if (key == "GNU.sparse.map") {
        // The keyword itself tells the version, 0.1, and the whole map is in its value, so nothing
        // has to be read from the entry's data.
        tar->sparse_major = 0;
        tar->sparse_minor = 1;
        return parse_sparse_map_01(a, tar, value);
    } else if (key == "GNU.sparse.major" || key == "GNU.sparse.minor") {
        return with_number([&](int64_t v) {
            // A version beyond int is no version this reader knows.
            int version = v < 0 || v > INT_MAX ? -1 : static_cast<int>(v);
            (key == "GNU.sparse.major" ? tar->sparse_major : tar->sparse_minor) = version;
            // Only marks that a map may lie at the front of the entry's data. The header records
            // are still being handled here, so the map is read later by gnu_sparse_pending_map,
            // which also turns away the -1 of an unknown version.
            tar->sparse_map_pending = true;
            return RAVLO_OK;
        });
    } else if (key == "GNU.sparse.name") {
        // Kept apart from "path" because it takes precedence over it, in whichever order the two
        // records come.
        set_bytes(tar->sparse_real_name.get());
    } else if (key == "LIBRAVLO.creationtime") {
        return with_time([&](time_t s, long ns) { ravlo_entry_set_birthtime(entry, s, ns); });
    } else if (key.size() > 15 && key.substr(0, 15) == "LIBRAVLO.xattr.") {
        // The prefix is 15 characters long, and the size test makes sure that at least one
        // character of name follows it.
        ravlo_string_owner name, decoded;
        url_decode(name.get(), key.substr(15));
        base64_decode(decoded.get(), value);
        // A name that decodes to nothing is skipped. An empty value is still added, with "" in
        // place of a null pointer.
        if (name.str.s != nullptr && name.str.length > 0)
            ravlo_entry_xattr_add_entry(entry, name.str.s,
                                        decoded.str.s != nullptr ? decoded.str.s : "",
                                        decoded.str.length);
    } else if (key == "ZORMIK.acl.access") {
        return parse_acl(tar, entry, value, RAVLO_ACL_TYPE_ACCESS);
    } else if (key == "ZORMIK.acl.default") {
        return parse_acl(tar, entry, value, RAVLO_ACL_TYPE_DEFAULT);
    } else if (key == "ZORMIK.devmajor") {
        return set(ravlo_entry_set_rdevmajor, dev_t{});
    } else if (key == "ZORMIK.devminor") {
        return set(ravlo_entry_set_rdevminor, dev_t{});
    } else if (key == "ZORMIK.fflags") {
        ravlo_string_owner text;
        ravlo_string_set_bytes(text.get(), value.data(), value.size());
        ravlo_entry_copy_fflags_text(entry, text.c_str());
    } else if (key == "ZORMIK.dev") {
        return set(ravlo_entry_set_dev, dev_t{});
    } else if (key == "ZORMIK.ino") {
        return set(ravlo_entry_set_ino64, int64_t{});
    } else if (key == "ZORMIK.nlink") {
        return set(ravlo_entry_set_nlink, unsigned{});
    }
    // "charset", "comment" and unknown keys are ignored.
    return RAVLO_OK;
}

using utf8_setter = int (*)(struct ravlo_entry *, const char *);
using mbs_setter = void (*)(struct ravlo_entry *, const char *);

// Sets one stored name on the entry. No text means that no record gave the name, so the value from
// the ustar header stays. Otherwise the bytes are taken unchanged when the header declared them
// binary, or else converted from UTF-8, where a failure gives a warning and not an error.
int apply_name(ravlo_read *a, tar_reader_state *tar, struct ravlo_entry *entry,
               const ravlo_string *text, mbs_setter binary, utf8_setter utf8, const char *what)
{
    if (ravlo_string_length(text) == 0)
        return RAVLO_OK;
    if (tar->names_are_binary) {
        binary(entry, text->s);
        return RAVLO_OK;
    }
    if (utf8(entry, text->s))
        return RAVLO_OK;
    return ravlo_corrupt(&a->archive, RAVLO_WARN,
                         "%s in pax header can't be converted to current locale.", what);
}

// Name keywords: a body that turns out malformed keeps the direct effects
// of the records before the damage, but not its names.
bool is_name_keyword(std::string_view key)
{
    return key == "path" || key == "linkpath" || key == "uname" || key == "gname" ||
           key == "GNU.sparse.name";
}

// Splits a pax body into its records, appending them to `out`. RAVLO_OK;
// RAVLO_WARN at a malformed record (those before it stay, but for their
// names); RAVLO_FATAL for a key that starts with "=".
int parse_pax_records(ravlo_read *a, std::string_view body, std::vector<pax_record> *out)
{
    // `out` may already hold records of an earlier header. Only those from here on belong to this
    // body, so damage in it can't remove earlier names.
    const size_t first = out->size();
    auto malformed = [&](const char *message) {
        // remove_if moves the records to keep to the front in their order, and erase then cuts off
        // the rest.
        auto names = std::remove_if(out->begin() + static_cast<std::ptrdiff_t>(first), out->end(),
                                    [](const pax_record &r) { return is_name_keyword(r.key); });
        out->erase(names, out->end());
        return ravlo_fail(&a->archive, RAVLO_WARN, RAVLO_ERRNO_MISC, "%s", message);
    };
    // Each record is "length key=value\n", and the length counts the whole record, its own digits
    // and the newline included. For "13 path=file\n" the space is at i = 2, so the text starts at
    // 3 and is 13 - 2 - 2 = 9 characters long: "path=file".
    while (!body.empty()) {
        size_t record_length = 0;
        size_t i = 0;
        for (; i < body.size() && body[i] != ' '; ++i) {
            if (body[i] < '0' || body[i] > '9')
                return malformed("Ignoring malformed pax extended attributes");
            record_length = record_length * 10 + static_cast<size_t>(body[i] - '0');
            // Checking after every digit keeps the number small, so the multiplication can't
            // overflow however many digits there are.
            if (record_length > 999999)
                return malformed("Rejecting pax extended attribute > 1MB");
        }
        // A length that ends within the digits or at the space fails here as well, because the
        // byte there is no newline. This is what keeps the subtraction below from wrapping around.
        if (record_length > body.size() || record_length == 0 || body[record_length - 1] != '\n')
            return malformed("Ignoring malformed pax extended attribute");
        // The digits and the space always come before the newline, so the
        // key starts inside the record.
        std::string_view record = body.substr(i + 1, record_length - i - 2);
        // This moves only the view and not the bytes, so `record` stays usable.
        body.remove_prefix(record_length);
        if (!record.empty() && record[0] == '=')
            return ravlo_corrupt(&a->archive, RAVLO_FATAL, "Invalid pax extended attribute");
        // The first '=' separates key and value, so a value may itself contain '=', as base64
        // padding does. It may also contain newlines, since the length sets its end.
        size_t equals = record.find('=');
        if (equals == std::string_view::npos)
            return malformed("Invalid pax extended attributes");
        std::string_view key = record.substr(0, equals);
        // A key ends at its first NUL, like the text it was written from.
        key = key.substr(0, key.find('\0'));
        out->push_back(pax_record{std::string(key), std::string(record.substr(equals + 1))});
    }
    return RAVLO_OK;
}

// What a record counts towards PAX_RECORDS_BYTES_MAX: its text alone, without the container's own
// overhead.
size_t record_bytes(const pax_record &r) { return r.key.size() + r.value.size(); }

int too_much(ravlo_read *a)
{
    return ravlo_fail(&a->archive, RAVLO_FATAL, EINVAL, "Too many special headers");
}

// An empty value unsets a keyword: the header's own field stands. An
// extended attribute's value may be empty, though; that is an attribute.
bool empty_value_unsets(const pax_record &r)
{
    return r.value.empty() && r.key.rfind("LIBRAVLO.xattr.", 0) != 0;
}

// The effective keywords of the member: the global ones, then its own in
// the order they came; an empty value takes away what came before it.
std::vector<const pax_record *> effective_records(const std::vector<pax_record> &globals,
                                                  const std::vector<pax_record> &own)
{
    // The result points into both vectors, so neither may change while it is in use. Repeated
    // keywords are kept on purpose: for simple values the last one wins, and the sparse offset and
    // length keywords need every occurrence.
    std::vector<const pax_record *> out;
    for (const pax_record &r : globals)
        out.push_back(&r);
    for (const pax_record &r : own) {
        // With a global "uid" and an own "uid" that is empty, the global record is dropped too,
        // and the entry keeps the uid of its ustar header.
        if (empty_value_unsets(r))
            std::erase_if(out, [&](const pax_record *e) { return e->key == r.key; });
        else
            out.push_back(&r);
    }
    return out;
}

} // namespace

// Reads an extended header's body and adds its records to those collected for the coming member.
// Nothing touches the entry yet; apply_pax_records does that. A warning from a damaged body is
// passed on, with the records that survived it.
int collect_pax_extended(ravlo_read *a, tar_reader_state *tar, special_headers *specials,
                         const char *header)
{
    int r = read_body_to_string(a, tar, tar->pax_body.get(), header);
    if (r != RAVLO_OK)
        return r;
    specials->extended = true;
    const size_t first = specials->records.size();
    r = parse_pax_records(a, ravlo_string_view(tar->pax_body.get()), &specials->records);
    // Counts just the new records. The total runs on over all extended headers gathered in the
    // same `specials`, so splitting the records among many headers doesn't get past the limit.
    for (size_t i = first; i < specials->records.size(); ++i)
        specials->record_bytes += record_bytes(specials->records[i]);
    if (specials->record_bytes > PAX_RECORDS_BYTES_MAX)
        return too_much(a);
    return r;
}

int collect_pax_global(ravlo_read *a, tar_reader_state *tar, special_headers *, const char *header)
{
    int r = read_body_to_string(a, tar, tar->pax_body.get(), header);
    if (r != RAVLO_OK)
        return r;
    // Parsed into a list of its own, so that a fatal error leaves the stored globals as they were.
    // After a mere warning the surviving records are still merged.
    std::vector<pax_record> records;
    r = parse_pax_records(a, ravlo_string_view(tar->pax_body.get()), &records);
    if (r == RAVLO_FATAL)
        return r;
    // A later global header changes the keywords it names; an empty value
    // takes the keyword away.
    for (pax_record &record : records) {
        // The test also does the accounting: erase_if calls it exactly once per element, so each
        // removed record is subtracted once. Removing the old record first means that a keyword
        // repeated in global headers is stored and counted once.
        std::erase_if(tar->pax_globals, [&](const pax_record &g) {
            if (g.key != record.key)
                return false;
            tar->pax_global_bytes -= record_bytes(g);
            return true;
        });
        if (empty_value_unsets(record))
            continue;
        // The size has to be taken before the move below, which may leave the record's strings
        // empty.
        tar->pax_global_bytes += record_bytes(record);
        tar->pax_globals.push_back(std::move(record));
    }
    if (tar->pax_global_bytes > PAX_RECORDS_BYTES_MAX)
        return too_much(a);
    return r;
}

// Applies all effective records to the entry, then the names. The worst result is returned, so one
// bad value gives a warning without stopping the others; only a fatal result ends the work at
// once.
int apply_pax_records(ravlo_read *a, tar_reader_state *tar, struct ravlo_entry *entry,
                      const special_headers &specials)
{
    // The character set and the name buffers belong to the reader and outlive a member. Without
    // this reset, a name from the previous member could end up on this one. Global records are
    // applied afresh for each entry, so their settings come back by themselves.
    tar->names_are_binary = 0;
    for (ravlo_string *s : {tar->gname_text.get(), tar->link_text.get(), tar->path_text.get(),
                            tar->sparse_real_name.get(), tar->uname_text.get()})
        ravlo_string_reset(s);

    pax_context ctx{false};
    int result = RAVLO_OK;
    for (const pax_record *record : effective_records(tar->pax_globals, specials.records)) {
        int r = pax_attribute(a, tar, entry, record->key, record->value, &ctx);
        if (r == RAVLO_FATAL)
            return RAVLO_FATAL;
        result = worse(result, r);
    }

    // The names wait until here because "hdrcharset" may come after the names it governs.
    int r = apply_name(a, tar, entry, tar->gname_text.get(), ravlo_entry_copy_gname,
                       ravlo_entry_update_gname_utf8, "Gname");
    result = worse(result, r);
    r = apply_name(a, tar, entry, tar->link_text.get(), ravlo_entry_copy_link,
                   ravlo_entry_update_link_utf8, "Linkname");
    result = worse(result, r);
    // For a sparse file the name in GNU.sparse.name is used and "path" is ignored.
    const ravlo_string *path = ravlo_string_length(tar->sparse_real_name.get()) > 0
                                   ? tar->sparse_real_name.get()
                                   : tar->path_text.get();
    r = apply_name(a, tar, entry, path, ravlo_entry_copy_pathname,
                   ravlo_entry_update_pathname_utf8, "Pathname");
    result = worse(result, r);
    r = apply_name(a, tar, entry, tar->uname_text.get(), ravlo_entry_copy_uname,
                   ravlo_entry_update_uname_utf8, "Uname");
    return worse(result, r);
}

namespace {

// ---- Solaris ACLs -------------------------------------------------------------------

} // namespace

// The body is an octal number, a NUL and then the ACL as text. Each problem found here gives a
// warning, and the ACL is not parsed unless the number passes its checks.
int apply_solaris_acl(ravlo_read *a, tar_reader_state *tar, struct ravlo_entry *entry)
{
    const char *body = tar->solaris_acl_body.str.s;
    size_t size = tar->solaris_acl_body.str.length;
    std::string_view digits(body, strnlen(body, size));
    // strnlen keeps the number within the body even if it has no NUL at all.
    parsed_number n = parse_number_text(digits, 8);
    if (!digits.empty() && (digits[0] == '-' || n.verdict == number_verdict::not_a_number ||
                            n.verdict == number_verdict::trailing_junk))
        return ravlo_fail(&a->archive, RAVLO_WARN, RAVLO_ERRNO_MISC,
                          "Malformed Solaris ACL attribute (invalid digit)");
    if (n.verdict == number_verdict::overflow || n.value > 077777777)
        return ravlo_fail(&a->archive, RAVLO_WARN, RAVLO_ERRNO_MISC,
                          "Malformed Solaris ACL attribute (count too large)");
    const uint64_t type = static_cast<uint64_t>(n.value);
    size_t i = digits.size();
    // The low 18 bits are masked off, since they hold the count and the bits above them the type.
    // "1000004" is octal, so it leaves 01000000, the accepted type, with a count of 4. The count
    // is not compared with the text.
    switch (type & ~uint64_t{0777777}) {
    case 01000000: break;
    case 03000000:
        return ravlo_fail(&a->archive, RAVLO_WARN, RAVLO_ERRNO_MISC,
                          "Solaris NFSv4 ACLs not supported");
    default:
        return ravlo_fail(&a->archive, RAVLO_WARN, RAVLO_ERRNO_MISC,
                          "Malformed Solaris ACL attribute (unsupported type %o)",
                          static_cast<unsigned>(type));
    }
    // Steps over the NUL after the digits. If the body ends there, no ACL text follows.
    ++i;
    if (i >= size)
        return ravlo_fail(&a->archive, RAVLO_WARN, RAVLO_ERRNO_MISC,
                          "Malformed Solaris ACL attribute (body overflow)");
    std::string_view text(body + i, strnlen(body + i, size - i));
    int r = __ravlo_entry_acl_parse_w(entry, utf8_to_wide(tar, text), RAVLO_ACL_TYPE_ACCESS);
    if (r != RAVLO_OK)
        ravlo_set_error(&a->archive, RAVLO_ERRNO_MISC, "Malformed Solaris ACL attribute (unparsable)");
    return r;
}

namespace {

// ---- GNU 1.0 map lines -------------------------------------------------------------

// One line of at most `limit` bytes, newline included; none on failure.
const char *read_map_line(ravlo_read *a, tar_reader_state *tar, size_t limit, size_t *length)
{
    ravlo_string_reset(tar->line_buffer.get());
    for (;;) {
        ssize_t avail = 0;
        const char *p = static_cast<const char *>(__ravlo_read_ahead(a, 1, &avail));
        // Zero bytes available means that the archive ended inside the map. A negative count is a
        // read error, for which no message is set here.
        if (p == nullptr) {
            if (avail >= 0)
                ravlo_corrupt(&a->archive, RAVLO_FATAL,
                              "Truncated tar archive detected while reading sparse file data");
            return nullptr;
        }
        size_t have = tar->line_buffer.str.length;
        // The limit covers the whole line, so what earlier rounds collected is taken off. With a
        // limit of 100 and 60 bytes held, the newline must be among the next 40.
        size_t room = limit > have ? limit - have : 0;
        size_t look = std::min(static_cast<size_t>(avail), room);
        const void *nl = memchr(p, '\n', look);
        // Without a newline, this is an error only if the line has used up its limit. If fewer
        // bytes were available, they are stored and the loop reads on. A limit of 0 fails here as
        // well.
        if (nl == nullptr && static_cast<size_t>(avail) >= room) {
            ravlo_corrupt(&a->archive, RAVLO_FATAL, "Line too long");
            return nullptr;
        }
        size_t take = nl != nullptr ? static_cast<size_t>(static_cast<const char *>(nl) - p) + 1
                                    : static_cast<size_t>(avail);
        // A line that lies whole in the read-ahead data is returned in place, without a copy. The
        // caller must be done with it before it reads again, and read_map_number is.
        if (nl != nullptr && have == 0) {
            __ravlo_read_consume(a, static_cast<int64_t>(take));
            *length = take;
            return p;
        }
        if (__ravlo_string_append(tar->line_buffer.get(), p, take) == nullptr) {
            ravlo_set_error(&a->archive, ENOMEM, "Can't allocate working buffer");
            return nullptr;
        }
        __ravlo_read_consume(a, static_cast<int64_t>(take));
        if (nl != nullptr) {
            *length = tar->line_buffer.str.length;
            return tar->line_buffer.str.s;
        }
    }
}

// A decimal number on its own line, '#' lines skipped. Counts the bytes it
// used against `unread`. RAVLO_OK, or RAVLO_FATAL with the reason.
int read_map_number(ravlo_read *a, tar_reader_state *tar, int64_t *unread, int64_t *value)
{
    const char *line;
    size_t length;
    do {
        // No line may be longer than what is left of the entry's data, so the map can't run into
        // the next header and `unread` never drops below zero.
        size_t limit = *unread < 100 ? static_cast<size_t>(*unread) : 100;
        line = read_map_line(a, tar, limit, &length);
        if (line == nullptr)
            return RAVLO_FATAL;
        *unread -= static_cast<int64_t>(length);
    } while (line[0] == '#');
    // A returned line always has its newline, so the length is at least 1 and the subtraction
    // can't wrap.
    std::string_view digits(line, length - 1); // without its newline
    parsed_number n = parse_number_text(digits);
    if (n.verdict == number_verdict::overflow && digits[0] != '-')
        n = {INT64_MAX, number_verdict::ok}; // a map so large fails against the data size
    if (!n.ok() || digits[0] == '-')
        return ravlo_corrupt(&a->archive, RAVLO_FATAL, "Invalid sparse map (not a number)");
    *value = n.value;
    return RAVLO_OK;
}

// The map at the start of a 1.0 entry's data; `*map_size` is its size with
// padding.
int gnu_sparse_10_read(ravlo_read *a, tar_reader_state *tar, int64_t *map_size)
{
    gnu_clear_sparse_list(tar);
    // Counts down a copy, because data_remaining is still needed below as the starting point.
    int64_t unread = tar->data_remaining;
    int64_t count = 0;
    if (read_map_number(a, tar, &unread, &count) != RAVLO_OK)
        return RAVLO_FATAL;
    // The count comes from the archive but can't keep the loop running for long: each pair takes
    // at least four bytes of `unread`, as in "0\n0\n", and reading fails once that is used up.
    for (int64_t i = 0; i < count; ++i) {
        int64_t offset = 0, length = 0;
        if (read_map_number(a, tar, &unread, &offset) != RAVLO_OK ||
            read_map_number(a, tar, &unread, &length) != RAVLO_OK ||
            gnu_add_sparse_entry(a, tar, offset, length) != RAVLO_OK)
            return RAVLO_FATAL;
    }
    // The stored data begins on a record boundary after the map. The map "1\n0\n512\n" uses 8
    // bytes, so with tar's 512-byte records 504 bytes of padding follow and the map size is 512.
    int64_t used = tar->data_remaining - unread;
    int64_t padding = padding_for(used);
    // Refusing this keeps data_remaining from going negative when the caller subtracts the map
    // size.
    if (used + padding > tar->data_remaining)
        return ravlo_corrupt(&a->archive, RAVLO_FATAL,
                             "Invalid sparse map (larger than the entry's data)");
    if (__ravlo_read_skip(a, padding) < 0)
        return RAVLO_FATAL;
    *map_size = used + padding;
    return RAVLO_OK;
}

} // namespace

// ---- Entry points from the header dispatch -----------------------------------------------

int gnu_sparse_old_read(ravlo_read *a, tar_reader_state *tar, const char *header)
{
    // Reads up to `pairs` offset and length fields starting at `map`. The header and its extension
    // records share it, as they differ only in where the map lies and how many pairs fit.
    auto read_pairs = [&](const char *record, size_t map, size_t pairs) {
        for (size_t i = 0; i < pairs; ++i) {
            field offset_field = sparse_offset_field(map, i);
            // An offset field that starts with NUL is unused and ends the list early.
            if (record[offset_field.offset] == '\0')
                break;
            int64_t offset = header_number(record, offset_field);
            int64_t length = header_number(record, sparse_length_field(map, i));
            if (gnu_add_sparse_entry(a, tar, offset, length) != RAVLO_OK)
                return RAVLO_FATAL;
        }
        return RAVLO_OK;
    };
    if (read_pairs(header, GNU_SPARSE.offset, GNU_HEADER_PAIRS) != RAVLO_OK)
        return RAVLO_FATAL;
    bool extended = header[GNU_IS_EXTENDED.offset] != '\0';
    // Each extension record says whether another follows. They come straight after the header and
    // are not part of the entry's data, so data_remaining is left alone.
    while (extended) {
        ssize_t avail = 0;
        const char *p = static_cast<const char *>(__ravlo_read_ahead(a, RECORD, &avail));
        if (avail < 0)
            return RAVLO_FATAL;
        if (p == nullptr)
            return ravlo_corrupt(&a->archive, RAVLO_FATAL,
                                 "Truncated tar archive detected while reading sparse file data");
        // The record is copied because its pairs and its continuation flag are read after the
        // input has been consumed.
        char record[RECORD];
        memcpy(record, p, RECORD);
        __ravlo_read_consume(a, RECORD);
        if (read_pairs(record, GNU_EXTENSION_MAP, GNU_EXTENSION_PAIRS) != RAVLO_OK)
            return RAVLO_FATAL;
        extended = record[GNU_EXTENSION_IS_EXTENDED.offset] != '\0';
    }
    return RAVLO_OK;
}

int gnu_sparse_pending_map(ravlo_read *a, tar_reader_state *tar)
{
    // Only version 1.0 keeps its map in the data. For any other pair nothing is read, and the
    // warning leaves the entry's data where it was.
    if (tar->sparse_major != 1 || tar->sparse_minor != 0)
        return ravlo_fail(&a->archive, RAVLO_WARN, RAVLO_ERRNO_MISC,
                          "Unrecognized GNU sparse file format");
    tar->sparse_map_pending = false;
    int64_t map_size = 0;
    if (gnu_sparse_10_read(a, tar, &map_size) != RAVLO_OK)
        return RAVLO_FATAL;
    // The map counted as stored data until now. With 1024 bytes stored and a map of 512, the
    // blocks have 512 bytes left. This must come before the check of the list, so that it sees the
    // size without the map.
    tar->data_remaining -= map_size;
    return check_sparse_list(a, tar);
}

} // namespace ravlo_tar
