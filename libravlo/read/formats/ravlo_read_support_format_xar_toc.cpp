// The xar table-of-contents parser: libxml2's streaming reader over the
// inflated XML, and a state machine over element starts, text and element
// ends that fills the reader's file and attribute records.
#include <algorithm>
#include <cctype>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <libxml/xmlreader.h>

#include "core/ravlo_base64.h"
#include "core/ravlo_number.h"
#include "read/formats/ravlo_read_format_xar.h"

namespace ravlo_xar {

namespace {

// States, named by the elements that lead to them. `file` covers file
// elements at any depth.
enum class toc_state : uint8_t {
    start, xar, toc, toc_creation_time, toc_checksum, toc_checksum_offset, toc_checksum_size,
    file,
    data, data_length, data_offset, data_size, data_encoding, data_archived_checksum,
    data_extracted_checksum, data_content,
    ea, ea_length, ea_offset, ea_size, ea_encoding, ea_archived_checksum, ea_extracted_checksum,
    ea_name, ea_fstype,
    ctime, mtime, atime, group, gid, user, uid, mode, device, device_major, device_minor,
    deviceno, inode, link, type, name,
    acl, acl_default, acl_access, acl_appleextended,
    flags, flag, ext2, ext2_flag,
    unknown,
};

struct transition {
    toc_state from;
    std::string_view element;
    toc_state to;
};

using enum toc_state;

// Every element a state knows, and where it leads; the end of an element
// leads back to the state it came from. File elements (in the toc or in
// another file), flag names and the unknown state are handled apart.
constexpr transition TRANSITIONS[] = {
    {start, "xar", xar},
    {xar, "toc", toc},
    {toc, "creation-time", toc_creation_time},
    {toc, "checksum", toc_checksum},
    {toc_checksum, "offset", toc_checksum_offset},
    {toc_checksum, "size", toc_checksum_size},
    {file, "data", data},
    {file, "ea", ea},
    {file, "ctime", ctime},
    {file, "mtime", mtime},
    {file, "atime", atime},
    {file, "group", group},
    {file, "gid", gid},
    {file, "user", user},
    {file, "uid", uid},
    {file, "mode", mode},
    {file, "device", device},
    {file, "deviceno", deviceno},
    {file, "inode", inode},
    {file, "link", link},
    {file, "type", type},
    {file, "name", name},
    {file, "acl", acl},
    {file, "flags", flags},
    {file, "ext2", ext2},
    {data, "length", data_length},
    {data, "offset", data_offset},
    {data, "size", data_size},
    {data, "encoding", data_encoding},
    {data, "archived-checksum", data_archived_checksum},
    {data, "extracted-checksum", data_extracted_checksum},
    {data, "content", data_content},
    {ea, "length", ea_length},
    {ea, "offset", ea_offset},
    {ea, "size", ea_size},
    {ea, "encoding", ea_encoding},
    {ea, "archived-checksum", ea_archived_checksum},
    {ea, "extracted-checksum", ea_extracted_checksum},
    {ea, "name", ea_name},
    {ea, "fstype", ea_fstype},
    {device, "major", device_major},
    {device, "minor", device_minor},
    {acl, "default", acl_default},
    {acl, "access", acl_access},
    {acl, "appleextended", acl_appleextended},
};

struct flag_name {
    std::string_view element;
    std::string_view word; // as the entry's file-flags text names it
};

constexpr flag_name FLAGS[] = {
    {"UserNoDump", "nodump"},       {"UserImmutable", "uimmutable"},
    {"UserAppend", "uappend"},      {"UserOpaque", "opaque"},
    {"UserNoUnlink", "nouunlink"},  {"SystemArchived", "archived"},
    {"SystemImmutable", "simmutable"}, {"SystemAppend", "sappend"},
    {"SystemNoUnlink", "nosunlink"}, {"SystemSnapshot", "snapshot"},
};

constexpr flag_name EXT2_FLAGS[] = {
    {"SecureDeletion", "securedeletion"}, {"Undelete", "nouunlink"}, {"Compress", "compress"},
    {"Synchronous", "sync"},     {"Immutable", "simmutable"}, {"AppendOnly", "sappend"},
    {"NoDump", "nodump"},        {"NoAtime", "noatime"},      {"CompDirty", "compdirty"},
    {"CompBlock", "comprblk"},   {"NoCompBlock", "nocomprblk"}, {"CompError", "comperr"},
    {"BTree", "btree"},          {"HashIndexed", "hashidx"},  {"iMagic", "imagic"},
    {"Journaled", "journal"},    {"NoTail", "notail"},        {"DirSync", "dirsync"},
    {"TopDir", "topdir"},        {"Reserved", "reserved"},
};

const flag_name *find_flag(std::span<const flag_name> table, std::string_view element)
{
    for (const flag_name &f : table)
        if (f.element == element)
            return &f;
    return nullptr;
}

toc_state parent_of(toc_state s)
{
    if (s == flag)
        return flags;
    if (s == ext2_flag)
        return ext2;
    for (const transition &t : TRANSITIONS)
        if (t.to == s)
            return t.from;
    return start;
}

// ---- Values -------------------------------------------------------------------

using attribute_list = std::vector<std::pair<std::string, std::string>>;

const std::string *attribute(const attribute_list &attributes, std::string_view name)
{
    const std::string *found = nullptr;
    for (const auto &[key, value] : attributes)
        if (key == name)
            found = &value; // the last one counts
    return found;
}

// A decimal text: digits from its start, saturated; a text that does not
// start with a number is 0. A leading '-' is kept for the caller to refuse.
int64_t decimal_value(std::string_view text, unsigned base = 10)
{
    parsed_number n = parse_number_text(text, base);
    return n.verdict == number_verdict::not_a_number ? 0 : n.value;
}

// A number for an unsigned field, saturated to the field's range; a
// negative text counts as no number, as it always has.
template <typename T>
T unsigned_value(std::string_view text, unsigned base = 10)
{
    int64_t v = decimal_value(text, base);
    if (v < 0)
        return 0;
    if (static_cast<uint64_t>(v) > std::numeric_limits<T>::max())
        return std::numeric_limits<T>::max();
    return static_cast<T>(v);
}

void parse_hex_checksum(std::string_view text, xar_checksum *sum)
{
    int length = 0;
    for (size_t i = 0; i + 1 < text.size() && length < static_cast<int>(MAX_DIGEST_LENGTH); i += 2) {
        int high = ravlo_digit_value(text[i], 16), low = ravlo_digit_value(text[i + 1], 16);
        if (high < 0 || low < 0) {
            sum->length = -1;
            return;
        }
        sum->value[static_cast<size_t>(length++)] = static_cast<unsigned char>(high << 4 | low);
    }
    sum->length = length;
}

constexpr int64_t days_from_civil(int64_t y, int64_t m, int64_t d)
{
    y -= m <= 2;
    int64_t era = (y >= 0 ? y : y - 399) / 400;
    int64_t yoe = y - era * 400;
    int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

// "YYYY-MM-DDThh:mm:ssZ" in UTC (the last character is not examined); a
// day past the end of its month runs into the next one. Anything else is 0.
time_t parse_toc_time(std::string_view text)
{
    if (text.size() != 20 || text[4] != '-' || text[7] != '-' || text[10] != 'T' ||
        text[13] != ':' || text[16] != ':')
        return 0;
    auto number = [&](size_t at, size_t width, int64_t *out) {
        int64_t v = 0;
        for (size_t i = at; i < at + width; ++i) {
            int d = ravlo_digit_value(text[i], 10);
            if (d < 0)
                return false;
            v = v * 10 + d;
        }
        *out = v;
        return true;
    };
    int64_t year, month, day, hour, minute, second;
    if (!number(0, 4, &year) || !number(5, 2, &month) || !number(8, 2, &day) ||
        !number(11, 2, &hour) || !number(14, 2, &minute) || !number(17, 2, &second))
        return 0;
    if (year < 1900 || month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 ||
        minute > 59 || second > 60)
        return 0;
    int64_t days = days_from_civil(year, month, 1) + day - 1;
    return static_cast<time_t>(days * 86400 + hour * 3600 + minute * 60 + second);
}

// The encoding an "encoding" element's style names.
int encoding_of(const attribute_list &attributes)
{
    static constexpr std::pair<std::string_view, int> STYLES[] = {
        {"application/octet-stream", ENCODING_NONE}, {"application/x-gzip", ENCODING_GZIP},
        {"application/x-bzip2", ENCODING_BZIP2},     {"application/x-lzma", ENCODING_LZMA},
        {"application/x-xz", ENCODING_XZ},
    };
    const std::string *style = attribute(attributes, "style");
    if (style == nullptr)
        return ENCODING_NONE;
    for (const auto &[name, code] : STYLES)
        if (*style == name)
            return code;
    // Decoding such bytes as stored would hand out the encoded form.
    return ENCODING_UNSUPPORTED;
}

bool equal_ignoring_case(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// The algorithm a checksum element's style names ("sha1", "md5", either
// case); others are not checked.
int checksum_algorithm_of(const attribute_list &attributes)
{
    const std::string *style = attribute(attributes, "style");
    if (style == nullptr)
        return CHECKSUM_NONE;
    if (equal_ignoring_case(*style, "sha1"))
        return CHECKSUM_SHA1;
    if (equal_ignoring_case(*style, "md5"))
        return CHECKSUM_MD5;
    return CHECKSUM_NONE;
}

// The file type a type element's text names. A text names every word it
// begins ("dir" is a directory); the last match in this order counts.
void apply_type(xar_file *f, std::string_view text)
{
    static constexpr std::pair<std::string_view, uint32_t> TYPES[] = {
        {"file", RAVLO_IFREG},     {"hardlink", RAVLO_IFREG},
        {"directory", RAVLO_IFDIR}, {"symlink", RAVLO_IFLNK},
        {"character special", RAVLO_IFCHR}, {"block special", RAVLO_IFBLK},
        {"socket", RAVLO_IFSOCK},  {"fifo", RAVLO_IFIFO},
    };
    for (const auto &[word, type] : TYPES)
        if (word.starts_with(text))
            f->mode = (f->mode & ~RAVLO_IFMT) | type;
    f->present |= HAS_TYPE;
}

// ---- The state machine ------------------------------------------------------------

struct toc_parser {
    ravlo_read *a = nullptr;
    xar_reader_state *x = nullptr;
    toc_state state = start;
    toc_state saved_state = start;
    unsigned unknown_depth = 0; // open elements since the state became unknown
    bool base64_name = false;
    // The text of the element that entered the current state, gathered over
    // its text pieces and applied at its end.
    std::string text;
    bool text_seen = false;
    bool failed = false;    // the error is set
    bool xml_error = false; // the parser's first error is set
};

void append_flag(xar_file *f, std::string_view word)
{
    if (!f->fflags_text.empty())
        f->fflags_text.push_back(',');
    f->fflags_text.append(word);
}

uint64_t id_of(const attribute_list &attributes)
{
    const std::string *id = attribute(attributes, "id");
    return id == nullptr ? 0 : unsigned_value<uint64_t>(*id);
}

void enter_unknown(toc_parser *p)
{
    if (p->unknown_depth++ == 0) {
        p->saved_state = p->state;
        p->state = unknown;
    }
}

void note_type_links(toc_parser *p, const attribute_list &attributes)
{
    xar_file *f = p->x->current_file;
    for (const auto &[key, value] : attributes) {
        if (key != "link")
            continue;
        if (value == "original") {
            p->x->link_originals.push_back(f);
        } else {
            f->link_id = unsigned_value<uint64_t>(value);
            if (f->link_id != 0)
                xar_add_link(p->x, f);
        }
    }
}

// The state an element leads to from the current one; unknown for one it
// does not know. File elements and flag names are looked up apart.
toc_state next_state(toc_state from, std::string_view element)
{
    if ((from == toc || from == file) && element == "file")
        return file;
    if (from == flags)
        return find_flag(FLAGS, element) != nullptr ? flag : unknown;
    if (from == ext2)
        return find_flag(EXT2_FLAGS, element) != nullptr ? ext2_flag : unknown;
    if (from != unknown)
        for (const transition &t : TRANSITIONS)
            if (t.from == from && t.element == element)
                return t.to;
    return unknown;
}

void xml_start(toc_parser *p, std::string_view element, const attribute_list &attributes)
{
    toc_state to = next_state(p->state, element);
    if (to == unknown) {
        // Text around an unknown element still belongs to the one that
        // holds it.
        enter_unknown(p);
        return;
    }
    p->base64_name = false;
    p->text.clear();
    p->text_seen = false;
    xar_reader_state *x = p->x;
    if (to == file) {
        if (xar_file_new(p->a, x, id_of(attributes)) == nullptr)
            p->failed = true;
        p->state = file;
        return;
    }
    if (to == flag || to == ext2_flag) {
        const flag_name *f = to == flag ? find_flag(FLAGS, element) : find_flag(EXT2_FLAGS, element);
        append_flag(x->current_file, f->word);
        if (to == flag)
            x->current_file->present |= HAS_FFLAGS;
        p->state = to;
        return;
    }
    p->state = to;
    switch (p->state) {
    case ea:
        if (xar_xattr_new(p->a, x, id_of(attributes)) == nullptr)
            p->failed = true;
        break;
    case type: note_type_links(p, attributes); break;
    case name: {
        const std::string *enctype = attribute(attributes, "enctype");
        p->base64_name = enctype != nullptr && *enctype == "base64";
        break;
    }
    case data_encoding: x->current_file->data.encoding = encoding_of(attributes); break;
    case data_archived_checksum:
        x->current_file->data.archived_sum.algorithm = checksum_algorithm_of(attributes);
        break;
    case data_extracted_checksum:
        x->current_file->data.extracted_sum.algorithm = checksum_algorithm_of(attributes);
        break;
    case ea_encoding: x->current_xattr->stored.encoding = encoding_of(attributes); break;
    // Attribute checksums are checked as file data's are.
    case ea_archived_checksum:
        x->current_xattr->stored.archived_sum.algorithm = checksum_algorithm_of(attributes);
        break;
    case ea_extracted_checksum:
        x->current_xattr->stored.extracted_sum.algorithm = checksum_algorithm_of(attributes);
        break;
    default: break;
    }
}

// A length, offset or size: a negative one cannot describe stored bytes.
bool location_value(toc_parser *p, std::string_view text, int64_t *out)
{
    int64_t v = decimal_value(text);
    if (v < 0) {
        ravlo_corrupt(&p->a->archive, RAVLO_FATAL, "Negative length, offset or size in xar TOC");
        p->failed = true;
        return false;
    }
    *out = v;
    return true;
}

bool stored_value(toc_parser *p, xar_stored *s, toc_state state, std::string_view text)
{
    switch (state) {
    case data_length:
    case ea_length: return location_value(p, text, &s->length);
    case data_offset:
    case ea_offset: return location_value(p, text, &s->offset);
    case data_size:
    case ea_size: return location_value(p, text, &s->size);
    case data_archived_checksum:
    case ea_archived_checksum: parse_hex_checksum(text, &s->archived_sum); return true;
    case data_extracted_checksum:
    case ea_extracted_checksum: parse_hex_checksum(text, &s->extracted_sum); return true;
    default: return false;
    }
}

void file_name(toc_parser *p, xar_file *f, std::string_view text)
{
    f->name.clear();
    if (p->base64_name)
        ravlo_base64::decode(text, f->name);
    else
        f->name.assign(text);
    f->present |= HAS_PATHNAME;
}

// The text of the element that ends now, by the state it entered.
void apply_text(toc_parser *p, std::string_view text)
{
    xar_reader_state *x = p->x;
    switch (p->state) {
    case toc_checksum_offset: location_value(p, text, &x->toc_checksum_offset); return;
    case toc_checksum_size: location_value(p, text, &x->toc_checksum_size); return;
    default: break;
    }
    xar_file *f = x->current_file;
    if (f == nullptr)
        return;
    switch (p->state) {
    case data_length:
    case data_offset:
    case data_size:
        if (stored_value(p, &f->data, p->state, text))
            f->present |= HAS_DATA;
        return;
    case data_archived_checksum:
    case data_extracted_checksum: stored_value(p, &f->data, p->state, text); return;
    case ea_length:
    case ea_offset:
    case ea_size:
    case ea_archived_checksum:
    case ea_extracted_checksum:
    case ea_name:
    case ea_fstype:
        if (xar_xattr *xa = x->current_xattr) {
            if (p->state == ea_name)
                xa->name.assign(text);
            else if (p->state == ea_fstype)
                xa->fstype.assign(text);
            else
                stored_value(p, &xa->stored, p->state, text);
        }
        f->present |= HAS_XATTR;
        return;
    case ctime:
    case mtime:
    case atime:
        (p->state == ctime ? f->ctime : p->state == mtime ? f->mtime : f->atime) =
            parse_toc_time(text);
        f->present |= HAS_TIME;
        return;
    case group:
        f->gname.assign(text);
        f->present |= HAS_GID;
        return;
    case gid:
        f->gid = unsigned_value<uint32_t>(text);
        f->present |= HAS_GID;
        return;
    case user:
        f->uname.assign(text);
        f->present |= HAS_UID;
        return;
    case uid:
        f->uid = unsigned_value<uint32_t>(text);
        f->present |= HAS_UID;
        return;
    case mode:
        f->mode = (f->mode & RAVLO_IFMT) | (unsigned_value<uint32_t>(text, 8) & 07777);
        f->present |= HAS_MODE;
        return;
    case device_major:
        f->devmajor = unsigned_value<uint64_t>(text);
        f->present |= HAS_DEVMAJOR;
        return;
    case device_minor:
        f->devminor = unsigned_value<uint64_t>(text);
        f->present |= HAS_DEVMINOR;
        return;
    case deviceno:
        f->dev = unsigned_value<uint64_t>(text);
        f->present |= HAS_DEV;
        return;
    case inode:
        f->ino = unsigned_value<int64_t>(text);
        f->present |= HAS_INO;
        return;
    case link:
        f->symlink.assign(text);
        f->present |= HAS_SYMLINK;
        return;
    case type: apply_type(f, text); return;
    case name: file_name(p, f, text); return;
    case acl_default:
    case acl_access:
    case acl_appleextended: f->present |= HAS_ACL; return;
    default: return;
    }
}

void xml_end(toc_parser *p)
{
    if (p->state == unknown) {
        if (--p->unknown_depth == 0)
            p->state = p->saved_state;
        return;
    }
    if (p->text_seen)
        apply_text(p, p->text);
    p->text.clear();
    p->text_seen = false;

    xar_reader_state *x = p->x;
    switch (p->state) {
    case file: {
        // The text reader hands out well-formed XML only, so an end in
        // this state closes the current file element.
        xar_file *f = x->current_file;
        xar_file *parent = f->parent;
        if (parent != nullptr && (f->mode & RAVLO_IFMT) == RAVLO_IFDIR)
            ++parent->subdirs;
        x->current_file = parent;
        x->current_xattr = nullptr;
        if (parent == nullptr)
            p->state = toc;
        return;
    }
    case ea:
        x->current_xattr = nullptr;
        p->state = file;
        return;
    default: p->state = parent_of(p->state); return;
    }
}

void xml_text(toc_parser *p, std::string_view text)
{
    if (p->state == unknown)
        return;
    // Only what the table of contents can hold, which is bounded already.
    p->text.append(text);
    p->text_seen = true;
}

// ---- Driving libxml2 -----------------------------------------------------------------

int read_callback(void *context, char *buffer, int size)
{
    auto *p = static_cast<toc_parser *>(context);
    return xar_toc_input(p->a, p->x, buffer, size);
}

int close_callback(void *) { return 0; }

void error_callback(void *context, const char *message, xmlParserSeverities severity,
                    xmlTextReaderLocatorPtr)
{
    auto *p = static_cast<toc_parser *>(context);
    // A failing input has said why; the parser's complaint about the
    // input ending would only bury that. Messages join in the handle, so
    // only the first error is kept, and warnings (which do not stop the
    // parse) are not kept at all.
    if (p->x->toc_input_failed || p->failed || p->xml_error)
        return;
    if (severity != XML_PARSER_SEVERITY_ERROR && severity != XML_PARSER_SEVERITY_VALIDITY_ERROR)
        return;
    p->xml_error = true;
    std::string text = message != nullptr ? message : "";
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    ravlo_set_error(&p->a->archive, RAVLO_ERRNO_MISC, "XML Parsing error: %s", text.c_str());
}

// The element's local name and attributes; false when the reader failed
// while moving through them.
bool read_element(xmlTextReaderPtr reader, std::string *element, attribute_list *attributes)
{
    const xmlChar *local = xmlTextReaderConstLocalName(reader);
    element->assign(local != nullptr ? reinterpret_cast<const char *>(local) : "");
    attributes->clear();
    int r = xmlTextReaderMoveToFirstAttribute(reader);
    while (r == 1) {
        const xmlChar *key = xmlTextReaderConstLocalName(reader);
        const xmlChar *value = xmlTextReaderConstValue(reader);
        attributes->emplace_back(key != nullptr ? reinterpret_cast<const char *>(key) : "",
                                 value != nullptr ? reinterpret_cast<const char *>(value) : "");
        r = xmlTextReaderMoveToNextAttribute(reader);
    }
    return r == 0;
}

using unique_text_reader = c_owner<xmlTextReader, xmlFreeTextReader>;

} // namespace

int xar_parse_toc(ravlo_read *a, xar_reader_state *x)
{
    toc_parser p;
    p.a = a;
    p.x = x;
    // The table of contents is data, not a document to fetch more from: no
    // network, and neither DTDs nor external entities are loaded or
    // entities substituted (no XML_PARSE_DTDLOAD, no XML_PARSE_NOENT).
    unique_text_reader reader(
        xmlReaderForIO(read_callback, close_callback, &p, nullptr, nullptr, XML_PARSE_NONET));
    if (x->toc_input_failed)
        return RAVLO_FATAL;
    if (!reader)
        return ravlo_fail(&a->archive, RAVLO_FATAL, ENOMEM, "Couldn't allocate memory for xml parser");
    xmlTextReaderSetErrorHandler(reader.get(), error_callback, &p);

    std::string element;
    attribute_list attributes;
    int r = 0;
    while (!p.failed && (r = xmlTextReaderRead(reader.get())) == 1) {
        switch (xmlTextReaderNodeType(reader.get())) {
        case XML_READER_TYPE_ELEMENT: {
            bool empty = xmlTextReaderIsEmptyElement(reader.get()) == 1;
            if (!read_element(reader.get(), &element, &attributes)) {
                r = -1;
                break;
            }
            xml_start(&p, element, attributes);
            if (empty && !p.failed)
                xml_end(&p);
            break;
        }
        case XML_READER_TYPE_TEXT:
        case XML_READER_TYPE_CDATA:
        case XML_READER_TYPE_WHITESPACE:
        case XML_READER_TYPE_SIGNIFICANT_WHITESPACE: {
            const xmlChar *value = xmlTextReaderConstValue(reader.get());
            if (value != nullptr)
                xml_text(&p, reinterpret_cast<const char *>(value));
            break;
        }
        case XML_READER_TYPE_END_ELEMENT: xml_end(&p); break;
        default: break; // entity references stay unresolved, and are passed over
        }
        if (r < 0)
            break;
    }
    if (p.failed || x->toc_input_failed || r != 0) {
        if (!p.failed && !x->toc_input_failed && a->archive.error == nullptr)
            ravlo_set_error(&a->archive, RAVLO_ERRNO_MISC, "XML Parsing error");
        return RAVLO_FATAL;
    }
    return RAVLO_OK;
}

} // namespace ravlo_xar
