// cpio reader: the portable ASCII ("odc"), new ASCII ("newc", with and
// without CRC) and old binary (either byte order) header variants, hard links
// between members, and resynchronisation after garbage in ASCII archives.
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/ravlo_cpio_layout.h"
#include "core/ravlo_file_identity.h"
#include "libravlo/ravlo_entry.h"
#include "read/ravlo_read_private.h"

namespace {

using namespace ravlo_cpio;

// The bid of a stream that is no cpio archive: below any format's claim.
constexpr int NO_CLAIM = -20;

// A multiply-linked file seen and not yet complete: how many more members
// with its identity are expected, and the name of the first one.
struct cpio_link_note {
    int links_left;
    std::string first_name;
};

struct cpio_reader_state;

// Reads one fixed header into the entry; yields the name size and the
// padding that follows the name.
using header_parser = int (*)(ravlo_read *, cpio_reader_state *, ravlo_entry *,
                              int64_t *namesize, int64_t *name_pad);

struct cpio_reader_state {
    header_parser header_variant = nullptr;
    // Link sets not yet complete, by device and inode: an archive of a
    // million linked files must not cost a million steps per member.
    std::unordered_map<ravlo_file_identity, cpio_link_note, ravlo_file_identity_hash> link_list;
    ravlo_string_owner name_text;
    ravlo_string_owner link_text;
    int64_t bytes_remaining = 0;
    int64_t data_offset = 0;
    int64_t data_padding = 0;
};

cpio_reader_state *state_of(ravlo_read *a)
{
    return static_cast<cpio_reader_state *>(a->format->data);
}

// A look-ahead that came back empty: the core has already said why when it
// failed; running out of input is ours to report.
int short_input(ravlo_read *a, ssize_t available)
{
    if (available < 0)
        return RAVLO_FATAL;
    return ravlo_fail(&a->archive, RAVLO_FATAL, RAVLO_ERRNO_MISC, "Truncated cpio archive");
}

// ---- Finding a valid ASCII header --------------------------------------------

struct ascii_variant {
    size_t header_size;
    bool (*is_header)(const char *);
    bool (*is_candidate)(char); // byte 5 of the magic
};

bool all_digits(const char *p, size_t n, unsigned base)
{
    for (size_t i = 0; i < n; ++i)
        if (ravlo_digit_value(p[i], base) < 0)
            return false;
    return true;
}

std::string_view magic_of(const char *p) { return std::string_view(p, MAGIC_SIZE); }

bool is_odc_header(const char *p)
{
    return magic_of(p) == ODC_MAGIC && all_digits(p, ODC_HEADER_SIZE, 8);
}

bool is_newc_header(const char *p)
{
    return (magic_of(p) == NEWC_MAGIC || magic_of(p) == NEWC_CRC_MAGIC) &&
           all_digits(p, NEWC_HEADER_SIZE, 16);
}

// Byte 5 is the last of the magic, the one the variants differ in.
constexpr ascii_variant odc_variant = {ODC_HEADER_SIZE, is_odc_header,
                                       [](char c) { return c == ODC_MAGIC[5]; }};
constexpr ascii_variant newc_variant = {NEWC_HEADER_SIZE, is_newc_header, [](char c) {
                                            return c == NEWC_MAGIC[5] || c == NEWC_CRC_MAGIC[5];
                                        }};

// Positions the stream at the next valid header, skipping garbage. The scan
// steps are safe because every magic is made of '0' and one other digit: a
// byte that is neither cannot lie inside a magic that starts within 6 bytes.
int find_valid_header(ravlo_read *a, const ascii_variant &v)
{
    int64_t skipped = 0;
    for (;;) {
        ssize_t available;
        const char *h = static_cast<const char *>(__ravlo_read_ahead(a, v.header_size, &available));
        if (h == nullptr)
            return short_input(a, available);
        const char *p = h;
        const char *q = h + available;
        bool found = false;
        while (static_cast<size_t>(q - p) >= v.header_size) {
            if (v.is_candidate(p[5])) {
                if (v.is_header(p)) {
                    found = true;
                    break;
                }
                p += 2;
            } else if (p[5] == '0') {
                p += 1;
            } else {
                p += 6;
            }
        }
        __ravlo_read_consume(a, p - h);
        skipped += p - h;
        if (!found)
            continue;
        if (skipped == 0)
            return RAVLO_OK;
        return ravlo_fail(&a->archive, RAVLO_WARN, 0,
                          "Skipped %jd bytes before finding valid header",
                          static_cast<intmax_t>(skipped));
    }
}

// ---- Header parsers -----------------------------------------------------------

// Fields every variant carries, in host form.
struct common_fields {
    uint64_t ino, mode, uid, gid, nlink, mtime, filesize;
};

void set_common_fields(cpio_reader_state *cpio, ravlo_entry *entry, const common_fields &f)
{
    ravlo_entry_set_ino64(entry, static_cast<int64_t>(f.ino));
    ravlo_entry_set_mode(entry, static_cast<mode_t>(f.mode));
    ravlo_entry_set_uid(entry, static_cast<uid_t>(f.uid));
    ravlo_entry_set_gid(entry, static_cast<gid_t>(f.gid));
    ravlo_entry_set_nlink(entry, static_cast<unsigned>(f.nlink));
    ravlo_entry_set_mtime(entry, static_cast<time_t>(f.mtime), 0);
    ravlo_entry_set_size(entry, static_cast<int64_t>(f.filesize));
    cpio->bytes_remaining = static_cast<int64_t>(f.filesize);
}

int header_odc(ravlo_read *a, cpio_reader_state *cpio, ravlo_entry *entry, int64_t *namesize,
               int64_t *name_pad)
{
    a->archive.format_code = RAVLO_FORMAT_CPIO_POSIX;
    a->archive.format_name = "POSIX octet-oriented cpio";

    int r = find_valid_header(a, odc_variant);
    if (r < RAVLO_WARN)
        return r;
    ssize_t available;
    const char *h = static_cast<const char *>(__ravlo_read_ahead(a, ODC_HEADER_SIZE, &available));
    if (h == nullptr)
        return short_input(a, available);

    // The header was checked to be digits throughout; a digit outside the
    // base (an '8') ends its number, as it always has.
    ravlo_entry_set_dev(entry, static_cast<dev_t>(odc_field(h, odc::DEV)));
    ravlo_entry_set_rdev(entry, static_cast<dev_t>(odc_field(h, odc::RDEV)));
    set_common_fields(cpio, entry,
                      {odc_field(h, odc::INO), odc_field(h, odc::MODE), odc_field(h, odc::UID),
                       odc_field(h, odc::GID), odc_field(h, odc::NLINK), odc_field(h, odc::MTIME),
                       odc_field(h, odc::FILESIZE)});
    *namesize = static_cast<int64_t>(odc_field(h, odc::NAMESIZE));
    *name_pad = 0;
    cpio->data_padding = 0;
    __ravlo_read_consume(a, ODC_HEADER_SIZE);
    return r;
}

int header_newc(ravlo_read *a, cpio_reader_state *cpio, ravlo_entry *entry, int64_t *namesize,
                int64_t *name_pad)
{
    int r = find_valid_header(a, newc_variant);
    if (r < RAVLO_WARN)
        return r;
    ssize_t available;
    const char *h = static_cast<const char *>(__ravlo_read_ahead(a, NEWC_HEADER_SIZE, &available));
    if (h == nullptr)
        return short_input(a, available);

    if (magic_of(h) == NEWC_MAGIC) {
        a->archive.format_code = RAVLO_FORMAT_CPIO_SVR4_NOCRC;
        a->archive.format_name = "ASCII cpio (SVR4 with no CRC)";
    } else {
        a->archive.format_code = RAVLO_FORMAT_CPIO_SVR4_CRC;
        a->archive.format_name = "ASCII cpio (SVR4 with CRC)";
    }
    ravlo_entry_set_devmajor(entry, static_cast<dev_t>(newc_field(h, newc::DEVMAJOR)));
    ravlo_entry_set_devminor(entry, static_cast<dev_t>(newc_field(h, newc::DEVMINOR)));
    ravlo_entry_set_rdevmajor(entry, static_cast<dev_t>(newc_field(h, newc::RDEVMAJOR)));
    ravlo_entry_set_rdevminor(entry, static_cast<dev_t>(newc_field(h, newc::RDEVMINOR)));
    common_fields f = {newc_field(h, newc::INO),     newc_field(h, newc::MODE),
                       newc_field(h, newc::UID),     newc_field(h, newc::GID),
                       newc_field(h, newc::NLINK),   newc_field(h, newc::MTIME),
                       newc_field(h, newc::FILESIZE)};
    set_common_fields(cpio, entry, f);
    uint64_t size_of_name = newc_field(h, newc::NAMESIZE);
    *namesize = static_cast<int64_t>(size_of_name);
    *name_pad = newc_name_padding(size_of_name);
    cpio->data_padding = newc_data_padding(f.filesize);
    __ravlo_read_consume(a, NEWC_HEADER_SIZE);
    return r;
}

int header_bin(ravlo_read *a, cpio_reader_state *cpio, ravlo_entry *entry, int64_t *namesize,
               int64_t *name_pad, bool big_endian)
{
    if (big_endian) {
        a->archive.format_code = RAVLO_FORMAT_CPIO_BIN_BE;
        a->archive.format_name = "cpio (big-endian binary)";
    } else {
        a->archive.format_code = RAVLO_FORMAT_CPIO_BIN_LE;
        a->archive.format_name = "cpio (little-endian binary)";
    }
    ssize_t available;
    const unsigned char *h =
        static_cast<const unsigned char *>(__ravlo_read_ahead(a, BIN_HEADER_SIZE, &available));
    if (h == nullptr)
        return short_input(a, available);

    auto word = [&](field f) -> uint64_t { return bin_word(h, f, big_endian); };
    // The size is unsigned: taking it as signed would make a member of 2 GiB
    // or more deliver no data and lose our place in the stream.
    auto long_word = [&](field f) -> uint64_t { return bin_long(h, f, big_endian); };

    ravlo_entry_set_dev(entry, static_cast<dev_t>(word(bin::DEV)));
    ravlo_entry_set_rdev(entry, static_cast<dev_t>(word(bin::RDEV)));
    common_fields f = {word(bin::INO),          word(bin::MODE),  word(bin::UID),
                       word(bin::GID),          word(bin::NLINK), long_word(bin::MTIME),
                       long_word(bin::FILESIZE)};
    set_common_fields(cpio, entry, f);
    *namesize = static_cast<int64_t>(word(bin::NAMESIZE));
    *name_pad = bin_padding(static_cast<uint64_t>(*namesize));
    cpio->data_padding = bin_padding(f.filesize);
    __ravlo_read_consume(a, BIN_HEADER_SIZE);
    return RAVLO_OK;
}

int header_bin_le(ravlo_read *a, cpio_reader_state *cpio, ravlo_entry *entry, int64_t *namesize,
                  int64_t *name_pad)
{
    return header_bin(a, cpio, entry, namesize, name_pad, false);
}

int header_bin_be(ravlo_read *a, cpio_reader_state *cpio, ravlo_entry *entry, int64_t *namesize,
                  int64_t *name_pad)
{
    return header_bin(a, cpio, entry, namesize, name_pad, true);
}

// ---- Hard links -------------------------------------------------------------------

// The first member of a link set comes out as a plain entry; later members
// with the same device and inode become hard links to its name.
void record_hardlink(cpio_reader_state *cpio, ravlo_entry *entry)
{
    // A directory cannot be hard-linked, and its link count counts its
    // subdirectories: remembering it would only make a later hostile member
    // with the same identity a link to a directory.
    if (ravlo_entry_nlink(entry) <= 1 || ravlo_entry_filetype(entry) == RAVLO_IFDIR)
        return;
    ravlo_file_identity key{ravlo_entry_dev(entry), ravlo_entry_ino64(entry)};
    auto found = cpio->link_list.find(key);
    if (found != cpio->link_list.end()) {
        ravlo_entry_copy_hardlink(entry, found->second.first_name.c_str());
        if (--found->second.links_left <= 0)
            cpio->link_list.erase(found);
        return;
    }
    const char *name = ravlo_entry_pathname(entry);
    unsigned nlink = ravlo_entry_nlink(entry);
    int links_left = nlink > 0x7fffffffU ? 0x7fffffff : static_cast<int>(nlink - 1);
    cpio->link_list.emplace(key, cpio_link_note{links_left, name != nullptr ? name : ""});
}

// ---- Format operations -------------------------------------------------------------

int ravlo_read_format_cpio_bid(ravlo_read *a)
{
    cpio_reader_state *cpio = state_of(a);
    ssize_t available;
    const char *p = static_cast<const char *>(__ravlo_read_ahead(a, MAGIC_SIZE, &available));
    if (p == nullptr)
        return -1;
    if (magic_of(p) == ODC_MAGIC) {
        cpio->header_variant = header_odc;
        return 48;
    }
    if (magic_of(p) == NEWC_MAGIC || magic_of(p) == NEWC_CRC_MAGIC) {
        cpio->header_variant = header_newc;
        return 48;
    }
    const auto *u = reinterpret_cast<const unsigned char *>(p);
    if (bin_word(u, bin::MAGIC, true) == BIN_MAGIC) {
        cpio->header_variant = header_bin_be;
        return 16;
    }
    if (bin_word(u, bin::MAGIC, false) == BIN_MAGIC) {
        cpio->header_variant = header_bin_le;
        return 16;
    }
    return NO_CLAIM;
}

// Reads the name, bounded, into name_text and sets it on the entry.
int read_member_name(ravlo_read *a, cpio_reader_state *cpio, ravlo_entry *entry, int64_t namesize,
                     int64_t name_pad)
{
    // The name size counts the terminating NUL, so 0 cannot come from a
    // writer; such a header is damage, not an empty name.
    if (namesize <= 0)
        return ravlo_corrupt(&a->archive, RAVLO_FATAL, "Invalid cpio header: name size is 0");
    if (namesize > NAME_LIMIT)
        return ravlo_corrupt(&a->archive, RAVLO_FATAL,
                             "Invalid cpio header: name size %jd is too large",
                             static_cast<intmax_t>(namesize));
    size_t want = static_cast<size_t>(namesize + name_pad);
    ssize_t available;
    const char *h = static_cast<const char *>(__ravlo_read_ahead(a, want, &available));
    if (h == nullptr)
        return short_input(a, available);
    ravlo_string_reset(cpio->name_text.get());
    if (__ravlo_string_ensure(cpio->name_text.get(), static_cast<size_t>(namesize) + 1) == nullptr)
        __ravlo_errx(1, "Out of memory");
    size_t length = strnlen(h, static_cast<size_t>(namesize));
    __ravlo_string_append(cpio->name_text.get(), h, length);
    __ravlo_read_consume(a, static_cast<int64_t>(want));
    ravlo_entry_copy_pathname(entry, cpio->name_text.c_str());
    return RAVLO_OK;
}

// A symbolic link keeps its target as its data; it is read here so that the
// member delivers no data to the caller.
int read_symlink_body(ravlo_read *a, cpio_reader_state *cpio, ravlo_entry *entry)
{
    int64_t size = cpio->bytes_remaining;
    if (size > SYMLINK_LIMIT)
        return ravlo_corrupt(&a->archive, RAVLO_FATAL,
                             "Invalid cpio header: symbolic link of %jd bytes is too large",
                             static_cast<intmax_t>(size));
    ssize_t available;
    const char *h = static_cast<const char *>(__ravlo_read_ahead(a, static_cast<size_t>(size), &available));
    if (h == nullptr)
        return short_input(a, available);
    ravlo_string_reset(cpio->link_text.get());
    if (__ravlo_string_ensure(cpio->link_text.get(), static_cast<size_t>(size) + 1) == nullptr)
        __ravlo_errx(1, "Out of memory");
    __ravlo_string_append(cpio->link_text.get(), h, strnlen(h, static_cast<size_t>(size)));
    __ravlo_read_consume(a, size);
    cpio->bytes_remaining = 0;
    ravlo_entry_copy_symlink(entry, cpio->link_text.c_str());
    return RAVLO_OK;
}

int ravlo_read_format_cpio_read_header(ravlo_read *a, ravlo_entry *entry)
{
    cpio_reader_state *cpio = state_of(a);
    int64_t namesize = 0;
    int64_t name_pad = 0;
    int status = cpio->header_variant(a, cpio, entry, &namesize, &name_pad);
    if (status < RAVLO_WARN)
        return status;

    int r = read_member_name(a, cpio, entry, namesize, name_pad);
    if (r != RAVLO_OK)
        return r;
    cpio->data_offset = 0;

    if (ravlo_entry_filetype(entry) == RAVLO_IFLNK) {
        r = read_symlink_body(a, cpio, entry);
        if (r != RAVLO_OK)
            return r;
    }

    if (static_cast<uint64_t>(namesize) == TRAILER_NAMESIZE &&
        ravlo_string_view(cpio->name_text.get()) == TRAILER_NAME) {
        // A clean end carries no error, not even the number of an earlier
        // member's failure.
        ravlo_clear_error(&a->archive);
        a->archive.error_number = 0;
        return RAVLO_EOF;
    }

    record_hardlink(cpio, entry);
    return status;
}

int ravlo_read_format_cpio_read_data(ravlo_read *a, const void **buffer, size_t *size,
                                     int64_t *offset)
{
    cpio_reader_state *cpio = state_of(a);
    ssize_t available;
    if (cpio->bytes_remaining > 0) {
        const void *p = __ravlo_read_ahead(a, 1, &available);
        if (p == nullptr)
            return short_input(a, available);
        int64_t n = available < cpio->bytes_remaining ? available : cpio->bytes_remaining;
        *buffer = p;
        *size = static_cast<size_t>(n);
        *offset = cpio->data_offset;
        cpio->data_offset += n;
        cpio->bytes_remaining -= n;
        __ravlo_read_consume(a, n);
        return RAVLO_OK;
    }
    while (cpio->data_padding > 0) {
        if (__ravlo_read_ahead(a, 1, &available) == nullptr)
            return short_input(a, available);
        int64_t n = available < cpio->data_padding ? available : cpio->data_padding;
        __ravlo_read_consume(a, n);
        cpio->data_padding -= n;
    }
    *buffer = nullptr;
    *size = 0;
    *offset = cpio->data_offset;
    return RAVLO_EOF;
}

// Skipping by seek where the source allows it, instead of reading through
// data nobody wants.
int ravlo_read_format_cpio_read_data_skip(ravlo_read *a)
{
    cpio_reader_state *cpio = state_of(a);
    int64_t request = 0;
    if (ravlo_add_overflows(cpio->bytes_remaining, cpio->data_padding, &request))
        return ravlo_corrupt(&a->archive, RAVLO_FATAL,
                             "Invalid cpio header: member size out of range");
    if (request > 0 && __ravlo_read_skip(a, request) < 0)
        return RAVLO_FATAL;
    cpio->data_offset += cpio->bytes_remaining;
    cpio->bytes_remaining = 0;
    cpio->data_padding = 0;
    return RAVLO_OK;
}

int ravlo_read_format_cpio_cleanup(ravlo_read *a)
{
    cpio_reader_state *cpio = state_of(a);
    if (cpio == nullptr)
        return RAVLO_OK;
    delete cpio;
    a->format->data = nullptr;
    return RAVLO_OK;
}

} // namespace

extern "C" int ravlo_read_support_format_cpio(struct ravlo *_a)
{
    __ravlo_check_magic(_a, RAVLO_READ_MAGIC, RAVLO_STATE_NEW, "ravlo_read_support_format_cpio");
    ravlo_read *a = ravlo_read_cast(_a);
    auto *cpio = new (std::nothrow) cpio_reader_state;
    if (cpio == nullptr)
        return ravlo_fail(_a, RAVLO_FATAL, ENOMEM, "Can't allocate cpio data");
    cpio->header_variant = header_odc;
    int r = __ravlo_read_register_format(a, cpio, "cpio", ravlo_read_format_cpio_bid, nullptr,
                                         ravlo_read_format_cpio_read_header,
                                         ravlo_read_format_cpio_read_data,
                                         ravlo_read_format_cpio_read_data_skip,
                                         ravlo_read_format_cpio_cleanup);
    if (r != RAVLO_OK)
        delete cpio;
    return RAVLO_OK;
}
