// The POSIX ustar writer: one 512-byte header per entry, the data padded to
// 512 bytes, two zero blocks at the end. Its header builder is shared with
// the pax writer, which calls it in lenient mode.
#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <new>
#include <string_view>

#include "core/ravlo_tar_layout.h"
#include "libravlo/ravlo_entry.h"
#include "write/ravlo_write_private.h"

namespace {

struct ustar_state {
    int64_t data_remaining = 0;
    int64_t pad_remaining = 0;
};

using namespace ravlo_tar;

// Octal digits this writer puts in each number field: one short of the
// field for the terminating space or NUL (the checksum's own six come with
// the layout), or all of it where that is what readers expect.
constexpr size_t MODE_DIGITS = 6, ID_DIGITS = 6, SIZE_DIGITS = 11, MTIME_DIGITS = 11,
                 DEVICE_DIGITS = 6;

struct template_field {
    field f;
    std::string_view bytes;
};

// Every header starts from this one; all bytes not listed are zero.
constexpr template_field template_fields[] = {
    {MODE, std::string_view("000000 \0", 8)},
    {UID, std::string_view("000000 \0", 8)},
    {GID, std::string_view("000000 \0", 8)},
    {SIZE, "00000000000 "},
    {MTIME, "00000000000 "},
    {CHECKSUM, "        "},
    {TYPEFLAG, "0"},
    {MAGIC, USTAR_MAGIC},
    {VERSION, USTAR_VERSION},
    {DEVMAJOR, std::string_view("000000 \0", 8)},
    {DEVMINOR, std::string_view("000000 \0", 8)},
};

struct header_template {
    char bytes[RECORD];
};

constexpr header_template make_template()
{
    header_template t{};
    for (const auto &f : template_fields)
        for (size_t i = 0; i < f.bytes.size(); ++i)
            t.bytes[f.f.offset + i] = f.bytes[i];
    return t;
}

constexpr header_template ustar_template = make_template();

void copy_template(char *h) { memcpy(h, ustar_template.bytes, RECORD); }

// Exactly `digits` octal digits, zero-padded. A negative value writes zeros,
// one too large writes all sevens; both report the overflow (false).
bool format_octal(int64_t value, char *h, field f, size_t digits)
{
    if (put_octal(h, f, value, digits))
        return true;
    memset(h + f.offset, value < 0 ? '0' : '7', digits);
    return false;
}

size_t octal_digits_needed(uint64_t v)
{
    size_t n = 1;
    while (v >>= 3)
        ++n;
    return n;
}

// Strict: plain octal in `digits` digits. Lenient: the fewest octal digits
// from `digits` up to the whole field; past that, base-256 over the field
// (the whole field, so that a reader decoding all of it gets the value).
// In octal, mtime keeps its terminating space (at most 11 digits).
bool format_number(int64_t value, char *h, field f, size_t digits, size_t max_digits, bool strict)
{
    if (strict)
        return format_octal(value, h, f, digits);
    if (value >= 0) {
        size_t needed = octal_digits_needed(static_cast<uint64_t>(value));
        if (needed <= max_digits)
            return format_octal(value, h, f, needed > digits ? needed : digits);
    }
    put_base256(h, f, value);
    return true;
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

    char header[RECORD];
    int r = __ravlo_write_format_header_ustar(a, header, entry, -1, 1);
    if (r < RAVLO_WARN)
        return r;
    int r2 = __ravlo_write_output(a, header, RECORD);
    if (r2 < RAVLO_WARN)
        return r2;
    if (r2 < r)
        r = r2;

    int64_t size = ravlo_entry_size(entry);
    state->data_remaining = size > 0 ? size : 0;
    state->pad_remaining = padding_for(state->data_remaining);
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
    if (length <= NAME.width)
        return nullptr;
    const char *p = strchr(path + length - NAME.width - 1, '/');
    // A prefix that ends in "/" is read back without the separator that the
    // split drops (a//b would come back as a/b), so the slash after another
    // one is no place to split; nor is a leading one.
    while (p != nullptr && (p == path || p[-1] == '/'))
        p = strchr(p + 1, '/');
    if (p == nullptr || p[1] == '\0' || static_cast<size_t>(p - path) > PREFIX.width)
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
    if (length <= NAME.width) {
        put_text(h, NAME, std::string_view(path, length));
    } else {
        const char *split = __ravlo_write_ustar_split(path, length);
        if (split == nullptr) {
            ret = problem(_a, ENAMETOOLONG, "Pathname too long");
        } else {
            put_text(h, PREFIX, std::string_view(path, static_cast<size_t>(split - path)));
            put_text(h, NAME,
                     std::string_view(split + 1, length - static_cast<size_t>(split - path) - 1));
        }
    }

    const char *hardlink = nonempty(ravlo_entry_hardlink(entry));
    const char *link = hardlink != nullptr ? hardlink : nonempty(ravlo_entry_symlink(entry));
    if (link != nullptr) {
        if (!put_text(h, LINKNAME, link))
            ret = problem(_a, ENAMETOOLONG, "Link contents too long");
        if (hardlink != nullptr)
            h[TYPEFLAG.offset] = TYPE_HARDLINK;
    }

    if (const char *uname = nonempty(ravlo_entry_uname(entry)))
        if (!put_text(h, UNAME, uname))
            ret = problem(_a, RAVLO_ERRNO_MISC, "Username too long");
    if (const char *gname = nonempty(ravlo_entry_gname(entry)))
        if (!put_text(h, GNAME, gname))
            ret = problem(_a, RAVLO_ERRNO_MISC, "Group name too long");

    struct number_field {
        int64_t value;
        field f;
        size_t digits, max_digits;
        const char *message;
    };
    const unsigned filetype = ravlo_entry_filetype(entry);
    const bool is_device = filetype == RAVLO_IFBLK || filetype == RAVLO_IFCHR;
    const number_field numbers[] = {
        {static_cast<int64_t>(ravlo_entry_mode(entry) & 07777), MODE, MODE_DIGITS, MODE.width,
         "Numeric mode too large"},
        {entry_uid(entry), UID, ID_DIGITS, UID.width, "Numeric user ID too large"},
        {entry_gid(entry), GID, ID_DIGITS, GID.width, "Numeric group ID too large"},
        {ravlo_entry_size(entry), SIZE, SIZE_DIGITS, SIZE.width, "File size out of range"},
        {static_cast<int64_t>(ravlo_entry_mtime(entry)), MTIME, MTIME_DIGITS, MTIME_DIGITS,
         "File modification time too large"},
    };
    for (const auto &n : numbers)
        if (!format_number(n.value, h, n.f, n.digits, n.max_digits, strict != 0))
            ret = problem(_a, ERANGE, "%s", n.message);
    if (is_device) {
        if (!format_number(static_cast<int64_t>(ravlo_entry_rdevmajor(entry)), h, DEVMAJOR,
                           DEVICE_DIGITS, DEVMAJOR.width, strict != 0))
            ret = problem(_a, ERANGE, "Major device number too large");
        if (!format_number(static_cast<int64_t>(ravlo_entry_rdevminor(entry)), h, DEVMINOR,
                           DEVICE_DIGITS, DEVMINOR.width, strict != 0))
            ret = problem(_a, ERANGE, "Minor device number too large");
    }

    char &type = h[TYPEFLAG.offset];
    if (tartype >= 0) {
        type = static_cast<char>(tartype);
    } else if (hardlink != nullptr) {
        type = TYPE_HARDLINK;
    } else {
        switch (filetype) {
        case RAVLO_IFREG: type = TYPE_REGULAR; break;
        case RAVLO_IFLNK: type = TYPE_SYMLINK; break;
        case RAVLO_IFCHR: type = TYPE_CHAR_DEVICE; break;
        case RAVLO_IFBLK: type = TYPE_BLOCK_DEVICE; break;
        case RAVLO_IFDIR: type = TYPE_DIRECTORY; break;
        case RAVLO_IFIFO: type = TYPE_FIFO; break;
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

    put_checksum(h);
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
    return __ravlo_write_nulls(a, END_RECORDS * RECORD);
}
