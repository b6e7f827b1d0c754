// The POSIX ustar writer: one 512-byte header per entry, the data padded to
// 512 bytes, two zero blocks at the end. Its header builder is shared with
// the pax writer, which calls it in lenient mode.
#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <new>
#include <string_view>

#include "libravlo/ravlo_entry.h"
#include "write/ravlo_write_private.h"

namespace {

struct ustar_state {
    int64_t data_remaining = 0;
    int64_t pad_remaining = 0;
};

// Field offsets and widths of the 512-byte header.
constexpr size_t NAME_OFFSET = 0, NAME_SIZE = 100;
constexpr size_t MODE_OFFSET = 100, MODE_SIZE = 6, MODE_MAX_SIZE = 8;
constexpr size_t UID_OFFSET = 108, UID_SIZE = 6, UID_MAX_SIZE = 8;
constexpr size_t GID_OFFSET = 116, GID_SIZE = 6, GID_MAX_SIZE = 8;
constexpr size_t SIZE_OFFSET = 124, SIZE_SIZE = 11, SIZE_MAX_SIZE = 12;
constexpr size_t MTIME_OFFSET = 136, MTIME_SIZE = 11, MTIME_MAX_SIZE = 11, MTIME_FIELD = 12;
constexpr size_t CHECKSUM_OFFSET = 148, CHECKSUM_SIZE = 8;
constexpr size_t TYPEFLAG_OFFSET = 156;
constexpr size_t LINKNAME_OFFSET = 157, LINKNAME_SIZE = 100;
constexpr size_t UNAME_OFFSET = 265, UNAME_SIZE = 32;
constexpr size_t GNAME_OFFSET = 297, GNAME_SIZE = 32;
constexpr size_t RDEVMAJOR_OFFSET = 329, RDEVMAJOR_SIZE = 6, RDEVMAJOR_MAX_SIZE = 8;
constexpr size_t RDEVMINOR_OFFSET = 337, RDEVMINOR_SIZE = 6, RDEVMINOR_MAX_SIZE = 8;
constexpr size_t PREFIX_OFFSET = 345, PREFIX_SIZE = 155;
constexpr size_t HEADER_SIZE = 512;

struct template_field {
    size_t offset;
    std::string_view bytes;
};

// Every header starts from this one; all bytes not listed are zero.
constexpr template_field template_fields[] = {
    {MODE_OFFSET, std::string_view("000000 \0", 8)},
    {UID_OFFSET, std::string_view("000000 \0", 8)},
    {GID_OFFSET, std::string_view("000000 \0", 8)},
    {SIZE_OFFSET, "00000000000 "},
    {MTIME_OFFSET, "00000000000 "},
    {CHECKSUM_OFFSET, "        "},
    {TYPEFLAG_OFFSET, "0"},
    {257, std::string_view("ustar\0", 6)},
    {263, "00"},
    {RDEVMAJOR_OFFSET, std::string_view("000000 \0", 8)},
    {RDEVMINOR_OFFSET, std::string_view("000000 \0", 8)},
};

struct header_template {
    char bytes[HEADER_SIZE];
};

constexpr header_template make_template()
{
    header_template t{};
    for (const auto &f : template_fields)
        for (size_t i = 0; i < f.bytes.size(); ++i)
            t.bytes[f.offset + i] = f.bytes[i];
    return t;
}

constexpr header_template ustar_template = make_template();

void copy_template(char *h) { memcpy(h, ustar_template.bytes, HEADER_SIZE); }

// The sum of the header's bytes, eight at a time: each 64-bit word adds its
// even and odd bytes into four 16-bit lanes, which cannot overflow in 64
// words (64 * 2 * 255 < 65536).
unsigned header_byte_sum(const char *h)
{
    constexpr uint64_t low_bytes = UINT64_C(0x00FF00FF00FF00FF);
    uint64_t lanes = 0;
    for (size_t i = 0; i < HEADER_SIZE; i += 8) {
        uint64_t w;
        memcpy(&w, h + i, 8);
        lanes += (w & low_bytes) + ((w >> 8) & low_bytes);
    }
    return static_cast<unsigned>((lanes & 0xFFFF) + ((lanes >> 16) & 0xFFFF) +
                                 ((lanes >> 32) & 0xFFFF) + (lanes >> 48));
}

// Exactly `digits` octal digits, zero-padded. A negative value writes zeros,
// one too large writes all sevens; both report the overflow (false).
bool format_octal(int64_t value, char *field, size_t digits)
{
    if (value < 0) {
        memset(field, '0', digits);
        return false;
    }
    uint64_t v = static_cast<uint64_t>(value);
    for (size_t i = digits; i > 0; --i) {
        field[i - 1] = static_cast<char>('0' + (v & 7));
        v >>= 3;
    }
    if (v != 0) {
        memset(field, '7', digits);
        return false;
    }
    return true;
}

// Big-endian two's complement over `width` bytes with the top bit set: the
// base-256 form that readers recognise by that bit.
void format_256(int64_t value, char *field, size_t width)
{
    uint64_t v = static_cast<uint64_t>(value);
    for (size_t i = width; i > 0; --i) {
        field[i - 1] = static_cast<char>(v & 0xff);
        // Sign-extend so that widths beyond 8 bytes stay correct.
        v = static_cast<uint64_t>(static_cast<int64_t>(v) >> 8);
    }
    field[0] = static_cast<char>(static_cast<unsigned char>(field[0]) | 0x80);
}

size_t octal_digits_needed(uint64_t v)
{
    size_t n = 1;
    while (v >>= 3)
        ++n;
    return n;
}

// Strict: plain octal in `digits` digits. Lenient: the fewest octal digits
// from `digits` up to `max_size`; past that, base-256 over `field_width`
// (the whole field, so that a reader decoding all of it gets the value).
bool format_number(int64_t value, char *field, size_t digits, size_t max_size,
                   size_t field_width, bool strict)
{
    if (strict)
        return format_octal(value, field, digits);
    if (value >= 0) {
        size_t needed = octal_digits_needed(static_cast<uint64_t>(value));
        if (needed <= max_size)
            return format_octal(value, field, needed > digits ? needed : digits);
    }
    format_256(value, field, field_width);
    return true;
}

// Copies up to `width` bytes of `text`; true when all of it fitted.
bool copy_field(char *field, const char *text, size_t width)
{
    size_t n = strlen(text);
    memcpy(field, text, n < width ? n : width);
    return n <= width;
}

const char *nonempty(const char *s) { return s != nullptr && *s != '\0' ? s : nullptr; }

int64_t entry_uid(struct ravlo_entry *e) { return static_cast<int64_t>(ravlo_entry_uid(e)); }
int64_t entry_gid(struct ravlo_entry *e) { return static_cast<int64_t>(ravlo_entry_gid(e)); }

ustar_state *state_of(ravlo_write *a) { return static_cast<ustar_state *>(a->format_data); }

int ravlo_write_ustar_header(ravlo_write *a, struct ravlo_entry *entry)
{
    ustar_state *state = state_of(a);
    if (ravlo_entry_hardlink(entry) != nullptr || ravlo_entry_symlink(entry) != nullptr ||
        ravlo_entry_filetype(entry) != RAVLO_IFREG)
        ravlo_entry_set_size(entry, 0);

    if (ravlo_entry_filetype(entry) == RAVLO_IFDIR) {
        const char *path = ravlo_entry_pathname(entry);
        size_t n = path != nullptr ? strlen(path) : 0;
        if (n > 0 && path[n - 1] != '/') {
            ravlo_string_owner with_slash;
            if (ravlo_string_set_bytes(with_slash.get(), path, n) == nullptr ||
                __ravlo_strappend_char(with_slash.get(), '/') == nullptr)
                return ravlo_fail(&a->archive, RAVLO_FATAL, ENOMEM, "Can't allocate ustar data");
            ravlo_entry_copy_pathname(entry, with_slash.c_str());
        }
    }

    char header[HEADER_SIZE];
    int r = __ravlo_write_format_header_ustar(a, header, entry, -1, 1);
    if (r < RAVLO_WARN)
        return r;
    int r2 = __ravlo_write_output(a, header, HEADER_SIZE);
    if (r2 < RAVLO_WARN)
        return r2;
    if (r2 < r)
        r = r2;

    int64_t size = ravlo_entry_size(entry);
    state->data_remaining = size > 0 ? size : 0;
    state->pad_remaining = (512 - state->data_remaining % 512) % 512;
    return r;
}

ssize_t ravlo_write_ustar_data(ravlo_write *a, const void *bytes, size_t n)
{
    return __ravlo_write_entry_data(a, &state_of(a)->data_remaining, bytes, n);
}

int ravlo_write_ustar_finish_entry(ravlo_write *a)
{
    ustar_state *state = state_of(a);
    return __ravlo_write_entry_fill(a, &state->data_remaining, &state->pad_remaining);
}

int ravlo_write_ustar_destroy(ravlo_write *a)
{
    delete state_of(a);
    a->format_data = nullptr;
    return RAVLO_OK;
}

// Keeps only the last problem found: the message tells what to fix first.
__attribute__((format(printf, 3, 4))) int problem(struct ravlo *a, int error_number,
                                                  const char *format, ...)
{
    ravlo_clear_error(a);
    va_list ap;
    va_start(ap, format);
    __ravlo_set_error_v(a, error_number, format, ap);
    va_end(ap);
    return RAVLO_FAILED;
}

} // namespace

const char *__ravlo_write_ustar_split(const char *path, size_t length)
{
    if (length <= NAME_SIZE)
        return nullptr;
    const char *p = strchr(path + length - NAME_SIZE - 1, '/');
    // A prefix that ends in "/" is read back without the separator that the
    // split drops (a//b would come back as a/b), so the slash after another
    // one is no place to split; nor is a leading one.
    while (p != nullptr && (p == path || p[-1] == '/'))
        p = strchr(p + 1, '/');
    if (p == nullptr || p[1] == '\0' || static_cast<size_t>(p - path) > PREFIX_SIZE)
        return nullptr;
    return p;
}

int __ravlo_write_format_header_ustar(ravlo_write *a, char h[512], struct ravlo_entry *entry,
                                      int tartype, int strict)
{
    struct ravlo *_a = &a->archive;
    int ret = RAVLO_OK;
    copy_template(h);

    // Path name: whole when it fits, else split into prefix and name.
    const char *path = ravlo_entry_pathname(entry);
    if (path == nullptr)
        path = "";
    size_t length = strlen(path);
    if (length <= NAME_SIZE) {
        memcpy(h + NAME_OFFSET, path, length);
    } else {
        const char *split = __ravlo_write_ustar_split(path, length);
        if (split == nullptr) {
            ret = problem(_a, ENAMETOOLONG, "Pathname too long");
        } else {
            memcpy(h + PREFIX_OFFSET, path, static_cast<size_t>(split - path));
            memcpy(h + NAME_OFFSET, split + 1, length - static_cast<size_t>(split - path) - 1);
        }
    }

    const char *hardlink = nonempty(ravlo_entry_hardlink(entry));
    const char *link = hardlink != nullptr ? hardlink : nonempty(ravlo_entry_symlink(entry));
    if (link != nullptr) {
        if (!copy_field(h + LINKNAME_OFFSET, link, LINKNAME_SIZE))
            ret = problem(_a, ENAMETOOLONG, "Link contents too long");
        if (hardlink != nullptr)
            h[TYPEFLAG_OFFSET] = '1';
    }

    if (const char *uname = nonempty(ravlo_entry_uname(entry)))
        if (!copy_field(h + UNAME_OFFSET, uname, UNAME_SIZE))
            ret = problem(_a, RAVLO_ERRNO_MISC, "Username too long");
    if (const char *gname = nonempty(ravlo_entry_gname(entry)))
        if (!copy_field(h + GNAME_OFFSET, gname, GNAME_SIZE))
            ret = problem(_a, RAVLO_ERRNO_MISC, "Group name too long");

    struct number_field {
        int64_t value;
        size_t offset, digits, max_size, width;
        const char *message;
    };
    const unsigned filetype = ravlo_entry_filetype(entry);
    const bool is_device = filetype == RAVLO_IFBLK || filetype == RAVLO_IFCHR;
    const number_field numbers[] = {
        {static_cast<int64_t>(ravlo_entry_mode(entry) & 07777), MODE_OFFSET, MODE_SIZE,
         MODE_MAX_SIZE, MODE_MAX_SIZE, "Numeric mode too large"},
        {entry_uid(entry), UID_OFFSET, UID_SIZE, UID_MAX_SIZE, UID_MAX_SIZE,
         "Numeric user ID too large"},
        {entry_gid(entry), GID_OFFSET, GID_SIZE, GID_MAX_SIZE, GID_MAX_SIZE,
         "Numeric group ID too large"},
        {ravlo_entry_size(entry), SIZE_OFFSET, SIZE_SIZE, SIZE_MAX_SIZE, SIZE_MAX_SIZE,
         "File size out of range"},
        {static_cast<int64_t>(ravlo_entry_mtime(entry)), MTIME_OFFSET, MTIME_SIZE, MTIME_MAX_SIZE,
         MTIME_FIELD, "File modification time too large"},
    };
    for (const auto &f : numbers)
        if (!format_number(f.value, h + f.offset, f.digits, f.max_size, f.width, strict != 0))
            ret = problem(_a, ERANGE, "%s", f.message);
    if (is_device) {
        if (!format_number(static_cast<int64_t>(ravlo_entry_rdevmajor(entry)), h + RDEVMAJOR_OFFSET,
                           RDEVMAJOR_SIZE, RDEVMAJOR_MAX_SIZE, RDEVMAJOR_MAX_SIZE, strict != 0))
            ret = problem(_a, ERANGE, "Major device number too large");
        if (!format_number(static_cast<int64_t>(ravlo_entry_rdevminor(entry)), h + RDEVMINOR_OFFSET,
                           RDEVMINOR_SIZE, RDEVMINOR_MAX_SIZE, RDEVMINOR_MAX_SIZE, strict != 0))
            ret = problem(_a, ERANGE, "Minor device number too large");
    }

    if (tartype >= 0) {
        h[TYPEFLAG_OFFSET] = static_cast<char>(tartype);
    } else if (hardlink != nullptr) {
        h[TYPEFLAG_OFFSET] = '1';
    } else {
        switch (filetype) {
        case RAVLO_IFREG: h[TYPEFLAG_OFFSET] = '0'; break;
        case RAVLO_IFLNK: h[TYPEFLAG_OFFSET] = '2'; break;
        case RAVLO_IFCHR: h[TYPEFLAG_OFFSET] = '3'; break;
        case RAVLO_IFBLK: h[TYPEFLAG_OFFSET] = '4'; break;
        case RAVLO_IFDIR: h[TYPEFLAG_OFFSET] = '5'; break;
        case RAVLO_IFIFO: h[TYPEFLAG_OFFSET] = '6'; break;
        case RAVLO_IFSOCK:
            return problem(_a, RAVLO_ERRNO_FILE_FORMAT,
                              "tar format cannot archive socket");
        default:
            ret = problem(_a, RAVLO_ERRNO_FILE_FORMAT,
                             "tar format cannot archive this (mode=0%lo)",
                             static_cast<unsigned long>(ravlo_entry_mode(entry)));
            break;
        }
    }

    // The checksum is summed with its own field still holding spaces.
    unsigned sum = header_byte_sum(h);
    h[CHECKSUM_OFFSET + 6] = '\0';
    format_octal(sum, h + CHECKSUM_OFFSET, 6);
    static_assert(CHECKSUM_SIZE == 8);
    return ret;
}

extern "C" int ravlo_write_set_format_ustar(struct ravlo *_a)
{
    // Any state will do (a selector checks none), but only a write handle
    // has the slots it fills.
    __ravlo_check_magic(_a, RAVLO_WRITE_MAGIC, RAVLO_STATE_ANY, "ravlo_write_set_format_ustar");
    ravlo_write *a = ravlo_write_cast(_a);
    __ravlo_write_drop_format(a);
    ustar_state *state = new (std::nothrow) ustar_state;
    if (state == nullptr)
        return ravlo_fail(_a, RAVLO_FATAL, ENOMEM, "Can't allocate ustar data");
    a->format_data = state;
    a->pad_to_block = 1;
    a->format_module_name = "ustar";
    a->format_options = nullptr;
    a->format_write_header = ravlo_write_ustar_header;
    a->format_write_data = ravlo_write_ustar_data;
    a->format_finish = __ravlo_write_tar_trailer;
    a->format_destroy = ravlo_write_ustar_destroy;
    a->format_finish_entry = ravlo_write_ustar_finish_entry;
    _a->format_code = RAVLO_FORMAT_TAR_USTAR;
    _a->format_name = "POSIX ustar";
    return RAVLO_OK;
}

int __ravlo_write_tar_trailer(ravlo_write *a)
{
    if (a->compressor.write == nullptr)
        return RAVLO_OK;
    return __ravlo_write_nulls(a, 2 * HEADER_SIZE);
}
