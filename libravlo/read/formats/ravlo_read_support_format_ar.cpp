// ar reader: the member headers of both dialects, GNU/SVR4 (the "//" table of
// long names, the "/" symbol table) and BSD ("#1/" names at the front of the
// data, "__.SYMDEF"). Every member, the special ones included, is an entry.
#include <algorithm>
#include <cstring>
#include <new>
#include <string>
#include <string_view>

#include "core/ravlo_ar_layout.h"
#include "libravlo/ravlo_entry.h"
#include "read/ravlo_read_private.h"

namespace {

using namespace ravlo_ar;

struct ar_reader_state {
    int64_t bytes_remaining = 0; // of the current member's data
    int64_t data_offset = 0;     // of the next block within the member's data
    int64_t data_padding = 0;    // after the data: 0 or 1
    // The GNU long-name table, its names ended by NULs once checked; empty
    // when there is none (an empty table is refused).
    std::string name_table;
};

ar_reader_state *state_of(ravlo_read *a) { return static_cast<ar_reader_state *>(a->format->data); }

// A look-ahead that came back empty: the core has already said why when it
// failed; running out of input is ours to report.
int short_input(ravlo_read *a, ssize_t available)
{
    if (available < 0)
        return RAVLO_FATAL;
    return ravlo_fail(&a->archive, RAVLO_FATAL, RAVLO_ERRNO_MISC, "Truncated ar archive");
}

// Appends `length` bytes of input to `out` as the input delivers them, so a
// length taken from a header costs memory only for bytes that are there.
int read_exactly(ravlo_read *a, int64_t length, std::string *out)
{
    while (length > 0) {
        ssize_t available;
        const char *p = static_cast<const char *>(__ravlo_read_ahead(a, 1, &available));
        if (p == nullptr)
            return short_input(a, available);
        int64_t n = std::min<int64_t>(available, length);
        out->append(p, static_cast<size_t>(n));
        __ravlo_read_consume(a, n);
        length -= n;
    }
    return RAVLO_OK;
}

// Where a header should start and a full one is not there. Nothing at all
// is the end of the archive; so are zero bytes, which a writer that pads its
// last block to the block size leaves there. Anything else is an archive cut
// off inside a header, or junk in place of one.
int end_of_members(ravlo_read *a)
{
    for (;;) {
        ssize_t available;
        const char *p = static_cast<const char *>(__ravlo_read_ahead(a, 1, &available));
        if (p == nullptr)
            return available < 0 ? RAVLO_FATAL : RAVLO_EOF;
        if (std::any_of(p, p + available, [](char c) { return c != '\0'; }))
            return ravlo_corrupt_at(&a->archive, RAVLO_FATAL, a->archive.file_position,
                                    "Truncated ar archive: incomplete member header");
        __ravlo_read_consume(a, available);
    }
}

void set_variant(ravlo_read *a, std::string_view name)
{
    if (a->archive.format_code == RAVLO_FORMAT_AR) {
        if (name.starts_with(BSD_LONG_NAME_PREFIX))
            a->archive.format_code = RAVLO_FORMAT_AR_BSD;
        else if (name.find('/') != std::string_view::npos)
            a->archive.format_code = RAVLO_FORMAT_AR_GNU;
        else if (name.starts_with(BSD_SYMBOL_TABLE))
            a->archive.format_code = RAVLO_FORMAT_AR_BSD;
    }
    switch (a->archive.format_code) {
    case RAVLO_FORMAT_AR_GNU: a->archive.format_name = "ar (GNU/SVR4)"; break;
    case RAVLO_FORMAT_AR_BSD: a->archive.format_name = "ar (BSD)"; break;
    default: a->archive.format_name = "ar"; break;
    }
}

// The name as the member means it: without the blanks that pad the field
// and without the '/' that ends a GNU short name.
std::string_view trimmed_name(std::string_view field)
{
    field = field.substr(0, field.find('\0'));
    while (!field.empty() && field.back() == ' ')
        field.remove_suffix(1);
    if (!field.empty() && field.front() != '/' && field.back() == '/')
        field.remove_suffix(1);
    return field;
}

// What every member carries. Whatever the mode field says, a member is a
// regular file: ar holds the contents of files, and a type taken from it
// would let an archive make device nodes, FIFOs or links on extraction.
int fill_common_fields(ravlo_read *a, ar_reader_state *ar, const char *h, ravlo_entry *entry)
{
    parsed_number size = decimal_field(h, SIZE);
    if (!size.ok())
        return ravlo_corrupt_at(&a->archive, RAVLO_FATAL, a->header_position,
                                "Invalid ar header: bad member size");
    // The other numbers are taken as far as they go: blank fields (the name
    // table's, for one) read as 0.
    ravlo_entry_set_mtime(entry, static_cast<time_t>(decimal_field(h, DATE).value), 0);
    ravlo_entry_set_uid(entry, static_cast<uid_t>(decimal_field(h, UID).value));
    ravlo_entry_set_gid(entry, static_cast<gid_t>(decimal_field(h, GID).value));
    ravlo_entry_set_mode(entry, static_cast<mode_t>((mode_field(h).value & 07777) | RAVLO_IFREG));
    ravlo_entry_set_size(entry, size.value);
    ar->data_offset = 0;
    ar->data_padding = padding_for(size.value);
    ar->bytes_remaining = size.value;
    return RAVLO_OK;
}

// Replaces each name's "/\n" by NULs, so a reference reads up to a NUL.
// The table may end with one byte of padding, a newline or a backquote.
bool check_name_table(std::string *table)
{
    size_t last = table->size() - 1;
    size_t i = 0;
    while (i < last) {
        if ((*table)[i] == '/') {
            if ((*table)[i + 1] != '\n')
                return false;
            (*table)[i] = '\0';
            (*table)[i + 1] = '\0';
            i += 2;
        } else {
            ++i;
        }
    }
    if (i == last && (*table)[last] != '\n' && (*table)[last] != '`')
        return false;
    (*table)[last] = '\0';
    return true;
}

int read_name_table(ravlo_read *a, ar_reader_state *ar, ravlo_entry *entry)
{
    ravlo_entry_copy_pathname(entry, std::string(GNU_NAME_TABLE).c_str());
    int64_t size = ar->bytes_remaining;
    if (size > NAME_TABLE_LIMIT)
        return ravlo_fail(&a->archive, RAVLO_FATAL, RAVLO_ERRNO_MISC, "Filename table too large");
    if (size == 0)
        return ravlo_fail(&a->archive, RAVLO_WARN, EINVAL, "Invalid string table");
    if (!ar->name_table.empty())
        return ravlo_fail(&a->archive, RAVLO_WARN, EINVAL, "More than one string tables exist");
    int r = read_exactly(a, size, &ar->name_table);
    if (r != RAVLO_OK)
        return r;
    ar->bytes_remaining = 0;
    ravlo_entry_set_size(entry, 0);
    if (!check_name_table(&ar->name_table)) {
        ar->name_table.clear();
        return ravlo_fail(&a->archive, RAVLO_WARN, EINVAL, "Invalid string table");
    }
    return RAVLO_OK;
}

int resolve_long_name(ravlo_read *a, ar_reader_state *ar, const char *h, std::string_view name,
                      ravlo_entry *entry)
{
    parsed_number offset =
        parse_number_field(std::string_view(h + 1, NAME.width - 1), AR_DECIMAL_FIELD);
    if (offset.ok() && !ar->name_table.empty() &&
        static_cast<uint64_t>(offset.value) < ar->name_table.size()) {
        // The checked table ends with a NUL, so the name ends within it.
        ravlo_entry_copy_pathname(entry, ar->name_table.c_str() + offset.value);
        return RAVLO_OK;
    }
    ravlo_entry_copy_pathname(entry, std::string(name).c_str());
    return ravlo_fail(&a->archive, RAVLO_WARN, EINVAL, "Can't find long filename for entry");
}

int read_bsd_name(ravlo_read *a, ar_reader_state *ar, const char *h, ravlo_entry *entry)
{
    const size_t prefix = BSD_LONG_NAME_PREFIX.size();
    parsed_number length =
        parse_number_field(std::string_view(h + prefix, NAME.width - prefix), AR_DECIMAL_FIELD);
    if (!length.ok() || length.value > ar->bytes_remaining || length.value > BSD_NAME_LIMIT)
        return ravlo_fail(&a->archive, RAVLO_FATAL, RAVLO_ERRNO_MISC, "Bad input file size");
    ar->bytes_remaining -= length.value;
    ravlo_entry_set_size(entry, ar->bytes_remaining);
    std::string name;
    int r = read_exactly(a, length.value, &name);
    if (r != RAVLO_OK)
        return r;
    // Writers pad the name with NULs to keep the data aligned.
    name.resize(strnlen(name.c_str(), name.size()));
    ravlo_entry_copy_pathname(entry, name.c_str());
    return RAVLO_OK;
}

// ---- Format operations -------------------------------------------------------------

int ravlo_read_format_ar_bid(ravlo_read *a)
{
    if (a->archive.format_code != 0 &&
        (a->archive.format_code & RAVLO_FORMAT_BASE_MASK) != RAVLO_FORMAT_AR)
        return 0;
    ssize_t available;
    const char *p =
        static_cast<const char *>(__ravlo_read_ahead(a, GLOBAL_MAGIC.size(), &available));
    if (p == nullptr)
        return -1;
    return std::string_view(p, GLOBAL_MAGIC.size()) == GLOBAL_MAGIC ? 64 : -1;
}

int ravlo_read_format_ar_read_header(ravlo_read *a, ravlo_entry *entry)
{
    ar_reader_state *ar = state_of(a);
    ssize_t available;
    if (a->archive.file_position == 0) {
        if (__ravlo_read_ahead(a, GLOBAL_MAGIC.size(), &available) == nullptr)
            return short_input(a, available);
        __ravlo_read_consume(a, GLOBAL_MAGIC.size());
        a->archive.format_code = RAVLO_FORMAT_AR;
        a->archive.format_name = "ar";
        a->header_position = a->archive.file_position;
    }

    const char *p = static_cast<const char *>(__ravlo_read_ahead(a, HEADER_SIZE, &available));
    if (p == nullptr)
        return available < 0 ? RAVLO_FATAL : end_of_members(a);
    if (p[0] == '\0')
        return end_of_members(a);
    // The header is kept: later look-aheads may move the bytes `p` points to.
    char h[HEADER_SIZE];
    std::memcpy(h, p, HEADER_SIZE);
    __ravlo_read_consume(a, HEADER_SIZE);

    // Without its marker the header cannot be trusted for the size, and
    // without the size there is no finding the next member.
    if (!has_end_marker(h))
        return ravlo_corrupt_at(&a->archive, RAVLO_FATAL, a->header_position,
                                "Incorrect file header signature");

    std::string_view field(h, NAME.width);
    set_variant(a, field.substr(0, field.find('\0')));
    std::string_view name = trimmed_name(field);

    int r = fill_common_fields(a, ar, h, entry);
    if (r != RAVLO_OK)
        return r;
    if (name == GNU_NAME_TABLE)
        return read_name_table(a, ar, entry);
    if (name.size() >= 2 && name[0] == '/' && ravlo_digit_value(name[1], 10) >= 0)
        return resolve_long_name(a, ar, h, name, entry);
    if (name.starts_with(BSD_LONG_NAME_PREFIX))
        return read_bsd_name(a, ar, h, entry);
    ravlo_entry_copy_pathname(entry, std::string(name).c_str());
    return RAVLO_OK;
}

int ravlo_read_format_ar_read_data(ravlo_read *a, const void **buffer, size_t *size,
                                   int64_t *offset)
{
    ar_reader_state *ar = state_of(a);
    ssize_t available;
    if (ar->bytes_remaining > 0) {
        const void *p = __ravlo_read_ahead(a, 1, &available);
        if (p == nullptr)
            return short_input(a, available);
        int64_t n = std::min<int64_t>(available, ar->bytes_remaining);
        *buffer = p;
        *size = static_cast<size_t>(n);
        *offset = ar->data_offset;
        ar->data_offset += n;
        ar->bytes_remaining -= n;
        __ravlo_read_consume(a, n);
        return RAVLO_OK;
    }
    while (ar->data_padding > 0) {
        if (__ravlo_read_ahead(a, 1, &available) == nullptr) {
            // The padding byte of the last member may be missing; a
            // peer that leaves it out still wrote every byte of data.
            if (available == 0)
                break;
            return RAVLO_FATAL;
        }
        int64_t n = std::min<int64_t>(available, ar->data_padding);
        __ravlo_read_consume(a, n);
        ar->data_padding -= n;
    }
    ar->data_padding = 0;
    *buffer = nullptr;
    *size = 0;
    *offset = ar->data_offset;
    return RAVLO_EOF;
}

// Skipping by seek where the source allows it, instead of reading through
// data nobody wants.
int ravlo_read_format_ar_read_data_skip(ravlo_read *a)
{
    ar_reader_state *ar = state_of(a);
    if (ar->bytes_remaining > 0) {
        int64_t skipped = __ravlo_read_skip_lenient(a, ar->bytes_remaining);
        if (skipped < 0)
            return RAVLO_FATAL;
        if (skipped < ar->bytes_remaining)
            return short_input(a, 0);
    }
    ar->data_offset += ar->bytes_remaining;
    ar->bytes_remaining = 0;
    // As in read_data, a last member may end without its padding byte.
    if (ar->data_padding > 0 && __ravlo_read_skip_lenient(a, ar->data_padding) < 0)
        return RAVLO_FATAL;
    ar->data_padding = 0;
    return RAVLO_OK;
}

int ravlo_read_format_ar_cleanup(ravlo_read *a)
{
    delete state_of(a);
    a->format->data = nullptr;
    return RAVLO_OK;
}

} // namespace

extern "C" int ravlo_read_support_format_ar(struct ravlo *_a)
{
    __ravlo_check_magic(_a, RAVLO_READ_MAGIC, RAVLO_STATE_NEW, "ravlo_read_support_format_ar");
    ravlo_read *a = ravlo_read_cast(_a);
    auto *ar = new (std::nothrow) ar_reader_state;
    if (ar == nullptr)
        return ravlo_fail(_a, RAVLO_FATAL, ENOMEM, "Can't allocate ar data");
    int r = __ravlo_read_register_format(
        a, ar, "ar", ravlo_read_format_ar_bid, nullptr, ravlo_read_format_ar_read_header,
        ravlo_read_format_ar_read_data, ravlo_read_format_ar_read_data_skip,
        ravlo_read_format_ar_cleanup);
    if (r != RAVLO_OK) {
        delete ar;
        return r;
    }
    return RAVLO_OK;
}
