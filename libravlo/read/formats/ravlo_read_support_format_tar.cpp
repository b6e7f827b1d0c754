// The tar reader: ustar, GNU and pre-POSIX headers, checksums, octal and
// base-256 numbers, GNU long names and links, the end-of-archive records,
// and entry data with its padding. Pax headers and sparse maps plug in
// through ravlo_read_support_format_tar_pax.cpp.
#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>

#include "libravlo/ravlo_entry.h"
#include "read/formats/ravlo_read_format_tar.h"

namespace ravlo_tar {

namespace {

int worse(int a, int b) { return a < b ? a : b; }

// Made-up device and inode numbers, so that entries never look like hard
// links of each other to a caller that compares them. They run across all
// handles of the process.
int64_t inode_counter = 0;
dev_t device_counter = 0;

// Copies a text field into the entry through a NUL-terminated scratch copy.
template <typename Setter>
void set_text(ravlo_string *scratch, std::string_view text, struct ravlo_entry *entry, Setter set)
{
    ravlo_string_reset(scratch);
    ravlo_string_append_view(scratch, text);
    set(entry, scratch->s != nullptr ? scratch->s : "");
}

int bid_on_record(const char *h)
{
    if (is_zero_record(h))
        return 10;
    if (!checksum_matches(h))
        return 0;
    int bid = 48;
    if (has_ustar_magic(h))
        bid += 56;
    if (has_gnu_magic(h))
        bid += 56;
    char type = type_flag(h);
    bool type_ok = type == '\0' || (type >= '0' && type <= '9') || (type >= 'A' && type <= 'Z') ||
                   (type >= 'a' && type <= 'z');
    if (!type_ok)
        return 0;
    unsigned char mode0 = static_cast<unsigned char>(h[MODE.offset]);
    if (!(mode0 == 0 || mode0 == 0xff || mode0 == ' ' || (mode0 >= '0' && mode0 <= '7')))
        return 0;
    return bid + 2;
}

tar_reader_state *state_of(ravlo_read *a) { return static_cast<tar_reader_state *>(a->format->data); }

int fail_size(ravlo_read *a)
{
    return ravlo_corrupt(&a->archive, RAVLO_FATAL, "Invalid size in tar header");
}

// ---- Header variants --------------------------------------------------------

void set_no_data(tar_reader_state *tar, struct ravlo_entry *entry)
{
    ravlo_entry_set_size(entry, 0);
    tar->data_remaining = 0;
    tar->real_size = 0;
}

int header_common(ravlo_read *a, tar_reader_state *tar, struct ravlo_entry *entry,
                  const char *header)
{
    std::string_view link = field_text(header, LINKNAME);
    ravlo_string_reset(tar->link_text.get());
    ravlo_string_append_view(tar->link_text.get(), link);

    ravlo_entry_set_mode(entry, static_cast<mode_t>(header_number(header, MODE)));
    ravlo_entry_set_uid(entry, static_cast<uid_t>(header_number(header, UID)));
    ravlo_entry_set_gid(entry, static_cast<gid_t>(header_number(header, GID)));
    int64_t size = header_number(header, SIZE);
    // A negative size would run the stream backwards, and one within a
    // record of the largest value overflows once padded.
    if (size < 0 || size > INT64_MAX - static_cast<int64_t>(RECORD))
        return fail_size(a);
    tar->data_remaining = size;
    tar->real_size = size;
    ravlo_entry_set_size(entry, size);
    ravlo_entry_set_mtime(entry, static_cast<time_t>(header_number(header, MTIME)), 0);

    const char *link_cstr = tar->link_text.c_str();
    switch (type_flag(header)) {
    case TYPE_HARDLINK:
        ravlo_entry_copy_hardlink(entry, link_cstr);
        if (size > 0)
            ravlo_entry_set_filetype(entry, RAVLO_IFREG);
        if (size != 0) {
            // Writers disagree on whether a hard link carries data. Pax says
            // it may; old tar and GNU tar never write any; for ustar, a valid
            // header right after this one says there is none.
            int family = a->archive.format_code;
            if (family == RAVLO_FORMAT_TAR_PAX_INTERCHANGE) {
                // the size stands
            } else if (family == RAVLO_FORMAT_TAR || family == RAVLO_FORMAT_TAR_GNUTAR) {
                set_no_data(tar, entry);
            } else {
                ssize_t avail = 0;
                const char *next = static_cast<const char *>(__ravlo_read_ahead(a, RECORD, &avail));
                if (next != nullptr && bid_on_record(next) > 50)
                    set_no_data(tar, entry);
            }
        }
        break;
    case TYPE_SYMLINK:
        ravlo_entry_set_filetype(entry, RAVLO_IFLNK);
        set_no_data(tar, entry);
        ravlo_entry_copy_symlink(entry, link_cstr);
        break;
    case TYPE_CHAR_DEVICE:
        ravlo_entry_set_filetype(entry, RAVLO_IFCHR);
        set_no_data(tar, entry);
        break;
    case TYPE_BLOCK_DEVICE:
        ravlo_entry_set_filetype(entry, RAVLO_IFBLK);
        set_no_data(tar, entry);
        break;
    case TYPE_DIRECTORY:
        ravlo_entry_set_filetype(entry, RAVLO_IFDIR);
        set_no_data(tar, entry);
        break;
    case TYPE_FIFO:
        ravlo_entry_set_filetype(entry, RAVLO_IFIFO);
        set_no_data(tar, entry);
        break;
    case TYPE_GNU_DUMPDIR: ravlo_entry_set_filetype(entry, RAVLO_IFDIR); break;
    case TYPE_GNU_MULTIVOLUME: break; // the type comes from the mode field
    default:
        ravlo_entry_set_filetype(entry, RAVLO_IFREG);
        break;
    }
    return RAVLO_OK;
}

bool is_device(const char *header)
{
    char type = type_flag(header);
    return type == TYPE_CHAR_DEVICE || type == TYPE_BLOCK_DEVICE;
}

void set_owner_names(tar_reader_state *tar, struct ravlo_entry *entry, const char *header)
{
    set_text(tar->uname_text.get(), field_text(header, UNAME), entry, ravlo_entry_copy_uname);
    set_text(tar->gname_text.get(), field_text(header, GNAME), entry, ravlo_entry_copy_gname);
}

void set_device(struct ravlo_entry *entry, const char *header)
{
    ravlo_entry_set_rdevmajor(entry, static_cast<dev_t>(header_number(header, DEVMAJOR)));
    ravlo_entry_set_rdevminor(entry, static_cast<dev_t>(header_number(header, DEVMINOR)));
}

int header_ustar(ravlo_read *a, tar_reader_state *tar, struct ravlo_entry *entry,
                 const char *header)
{
    std::string_view prefix = field_text(header, PREFIX);
    ravlo_string *path = tar->path_text.get();
    ravlo_string_reset(path);
    if (!prefix.empty()) {
        ravlo_string_append_view(path, prefix);
        if (prefix.back() != '/')
            __ravlo_strappend_char(path, '/');
    }
    ravlo_string_append_view(path, field_text(header, NAME));
    ravlo_entry_copy_pathname(entry, path->s != nullptr ? path->s : "");

    int r = header_common(a, tar, entry, header);
    if (r != RAVLO_OK)
        return r;
    set_owner_names(tar, entry, header);
    if (is_device(header))
        set_device(entry, header);
    tar->data_padding = padding_for(tar->data_remaining);
    return RAVLO_OK;
}

int header_old_tar(ravlo_read *a, tar_reader_state *tar, struct ravlo_entry *entry,
                   const char *header)
{
    set_text(tar->path_text.get(), field_text(header, NAME), entry, ravlo_entry_copy_pathname);
    int r = header_common(a, tar, entry, header);
    if (r != RAVLO_OK)
        return r;
    tar->data_padding = padding_for(tar->data_remaining);
    return RAVLO_OK;
}

int header_gnutar(ravlo_read *a, tar_reader_state *tar, struct ravlo_entry *entry,
                  const char *header)
{
    int r = header_common(a, tar, entry, header);
    if (r != RAVLO_OK)
        return r;
    set_text(tar->path_text.get(), field_text(header, NAME), entry, ravlo_entry_copy_pathname);
    set_owner_names(tar, entry, header);
    if (is_device(header))
        set_device(entry, header);
    else
        ravlo_entry_set_rdev(entry, 0);
    tar->data_padding = padding_for(tar->data_remaining);
    // GNU tar leaves these fields empty unless it was asked to keep the
    // times; an empty field is no time, not the epoch.
    if (header[GNU_ATIME.offset] != '\0')
        ravlo_entry_set_atime(entry, static_cast<time_t>(header_number(header, GNU_ATIME)), 0);
    if (header[GNU_CTIME.offset] != '\0')
        ravlo_entry_set_ctime(entry, static_cast<time_t>(header_number(header, GNU_CTIME)), 0);
    if (header[GNU_REALSIZE.offset] != '\0') {
        int64_t real_size = header_number(header, GNU_REALSIZE);
        if (real_size < 0)
            return fail_size(a);
        tar->real_size = real_size;
        ravlo_entry_set_size(entry, real_size);
    }
    if (header[GNU_SPARSE.offset] != '\0') {
        if (gnu_sparse_old_read(a, tar, header) != RAVLO_OK)
            return RAVLO_FATAL;
    }
    return RAVLO_OK;
}

// Reads the member's own header with the view its magic calls for.
int header_of_member(ravlo_read *a, tar_reader_state *tar, struct ravlo_entry *entry,
                     const char *header)
{
    struct ravlo *h = &a->archive;
    if (has_gnu_magic(header)) {
        h->format_code = RAVLO_FORMAT_TAR_GNUTAR;
        h->format_name = "GNU tar format";
        return header_gnutar(a, tar, entry, header);
    }
    if (!has_posix_magic_prefix(header)) {
        h->format_code = RAVLO_FORMAT_TAR;
        h->format_name = "tar (non-POSIX)";
        return header_old_tar(a, tar, entry, header);
    }
    if (h->format_code != RAVLO_FORMAT_TAR_PAX_INTERCHANGE) {
        h->format_code = RAVLO_FORMAT_TAR_USTAR;
        h->format_name = "POSIX ustar format";
    }
    return header_ustar(a, tar, entry, header);
}

bool is_special(char type)
{
    switch (type) {
    case TYPE_SOLARIS_ACL:
    case TYPE_PAX_GLOBAL:
    case TYPE_GNU_LONGLINK:
    case TYPE_GNU_LONGNAME:
    case TYPE_GNU_VOLUME:
    case TYPE_PAX_EXTENDED_SUN:
    case TYPE_PAX_EXTENDED: return true;
    default: return false;
    }
}

void set_pax_format(ravlo_read *a, const char *name)
{
    a->archive.format_code = RAVLO_FORMAT_TAR_PAX_INTERCHANGE;
    a->archive.format_name = name;
}

// Takes in one special header: its body goes where the member will find it.
int collect_special(ravlo_read *a, tar_reader_state *tar, special_headers *specials,
                    const char *header)
{
    switch (type_flag(header)) {
    case TYPE_SOLARIS_ACL:
        set_pax_format(a, "Solaris tar");
        specials->solaris_acl = true;
        return read_body_to_string(a, tar, tar->solaris_acl_body.get(), header);
    case TYPE_PAX_GLOBAL:
        set_pax_format(a, "POSIX pax interchange format");
        return collect_pax_global(a, tar, specials, header);
    case TYPE_GNU_LONGLINK:
        // Two in a row share the buffer: the later one wins.
        specials->long_link = true;
        return read_body_to_string(a, tar, tar->long_link_body.get(), header);
    case TYPE_GNU_LONGNAME:
        specials->long_name = true;
        return read_body_to_string(a, tar, tar->long_name_body.get(), header);
    case TYPE_PAX_EXTENDED_SUN:
        set_pax_format(a, "POSIX pax interchange format (Sun variant)");
        return collect_pax_extended(a, tar, specials, header);
    case TYPE_PAX_EXTENDED:
        set_pax_format(a, "POSIX pax interchange format");
        return collect_pax_extended(a, tar, specials, header);
    default: return RAVLO_OK; // a volume label describes the archive
    }
}

// The member's header first, then what the special headers said about it:
// a GNU long name or link replaces the header's field, the pax keywords
// (global ones, then the member's own) replace both, and a Solaris ACL is
// added.
int build_entry(ravlo_read *a, tar_reader_state *tar, struct ravlo_entry *entry, const char *header,
                const special_headers &specials)
{
    int r = header_of_member(a, tar, entry, header);
    if (r != RAVLO_OK)
        return RAVLO_FATAL;
    if (specials.long_link)
        ravlo_entry_copy_link(entry, tar->long_link_body.c_str());
    if (specials.long_name)
        ravlo_entry_copy_pathname(entry, tar->long_name_body.c_str());
    int result = specials.status;
    if (specials.extended || !tar->pax_globals.empty()) {
        r = apply_pax_records(a, tar, entry, specials);
        if (r == RAVLO_FATAL)
            return r;
        result = worse(result, r);
        // "size" may have changed the stored data.
        tar->data_padding = padding_for(tar->data_remaining);
    }
    if (specials.solaris_acl)
        result = worse(result, apply_solaris_acl(a, tar, entry));
    return result;
}

// ---- Format operations --------------------------------------------------------

// How far past a zero first record the bid looks for other bytes: beyond
// the 32 KiB of zeros that start an ISO 9660 image, a disk image or the like.
constexpr ssize_t EMPTY_ARCHIVE_CHECK = 64 * 1024;

// An empty archive is zeros through and through. Zeros followed by other
// data are something else (an image whose own header is damaged, say), and
// taking them for an empty archive would read a damaged file as success.
bool zeros_then_data(ravlo_read *a)
{
    ssize_t avail = 0;
    const void *p = __ravlo_read_ahead(a, EMPTY_ARCHIVE_CHECK, &avail);
    // A shorter input is all in the look-ahead now: ask for what is there.
    if (p == nullptr && avail >= 0)
        p = __ravlo_read_ahead(a, 1, &avail);
    if (p == nullptr || avail <= 0)
        return false;
    const auto *bytes = static_cast<const unsigned char *>(p);
    const size_t n = static_cast<size_t>(std::min(avail, EMPTY_ARCHIVE_CHECK));
    return std::any_of(bytes, bytes + n, [](unsigned char c) { return c != 0; });
}

int tar_bid(ravlo_read *a)
{
    ssize_t avail = 0;
    const char *h = static_cast<const char *>(__ravlo_read_ahead(a, RECORD, &avail));
    if (h == nullptr)
        return -1;
    // Judged before looking further ahead, which may move the record.
    const int bid = bid_on_record(h);
    if (is_zero_record(h) && zeros_then_data(a))
        return 0;
    return bid;
}

bool ends_in_slash(struct ravlo_entry *entry)
{
    const char *path = ravlo_entry_pathname(entry);
    if (path == nullptr)
        return false;
    size_t length = strlen(path);
    return length > 0 && path[length - 1] == '/';
}

int tar_read_entry(ravlo_read *a, struct ravlo_entry *entry)
{
    tar_reader_state *tar = state_of(a);

    ravlo_entry_set_dev(entry, 1 + device_counter);
    ravlo_entry_set_ino64(entry, ++inode_counter);
    if (inode_counter == 0xffff) {
        ++device_counter;
        inode_counter = 0;
    }
    gnu_clear_sparse_list(tar);
    tar->sparse_map_pending = false;
    tar->pending_offset = tar->pending_length = -1;
    tar->sparse_major = tar->sparse_minor = 0;
    tar->real_size = -1;

    int r = tar_read_header(a, tar, entry);
    // Only a sparse header (GNU or pax) leaves a map, or one to come.
    ravlo_entry_set_is_sparse(entry, !tar->sparse_blocks.empty() || tar->sparse_map_pending);

    if (tar->sparse_blocks.empty() &&
        gnu_add_sparse_entry(a, tar, 0, tar->data_remaining) != RAVLO_OK)
        return RAVLO_FATAL;
    // A 1.0 map is checked once it has been read from the data.
    if ((r == RAVLO_OK || r == RAVLO_WARN) && tar->real_size >= 0 && !tar->sparse_map_pending) {
        if (check_sparse_list(a, tar) != RAVLO_OK)
            return RAVLO_FATAL;
    }
    if (r == RAVLO_OK && ravlo_entry_filetype(entry) == RAVLO_IFREG && ends_in_slash(entry))
        ravlo_entry_set_filetype(entry, RAVLO_IFDIR);
    return r;
}

int tar_read_data(ravlo_read *a, const void **buffer, size_t *size, int64_t *offset)
{
    tar_reader_state *tar = state_of(a);
    *buffer = nullptr;
    *size = 0;
    *offset = 0;
    if (tar->sparse_map_pending) {
        int r = gnu_sparse_pending_map(a, tar);
        if (r != RAVLO_OK)
            return r;
    }
    while (tar->sparse_cursor < tar->sparse_blocks.size() &&
           tar->sparse_blocks[tar->sparse_cursor].remaining == 0)
        ++tar->sparse_cursor;

    if (tar->sparse_cursor == tar->sparse_blocks.size() || tar->data_remaining == 0) {
        if (__ravlo_read_skip(a, tar->data_padding) < 0)
            return RAVLO_FATAL;
        tar->data_padding = 0;
        *offset = tar->real_size;
        return RAVLO_EOF;
    }

    ssize_t avail = 0;
    const void *p = __ravlo_read_ahead(a, 1, &avail);
    if (avail < 0)
        return RAVLO_FATAL;
    if (p == nullptr)
        return ravlo_fail(&a->archive, RAVLO_FATAL, RAVLO_ERRNO_MISC, "Truncated tar archive");

    sparse_block *block = &tar->sparse_blocks[tar->sparse_cursor];
    int64_t count = avail;
    if (count > tar->data_remaining)
        count = tar->data_remaining;
    if (count > block->remaining)
        count = block->remaining;
    *buffer = p;
    *size = static_cast<size_t>(count);
    *offset = block->offset;
    block->offset += count;
    block->remaining -= count;
    tar->data_remaining -= count;
    __ravlo_read_consume(a, count);
    return RAVLO_OK;
}

int tar_read_data_skip(ravlo_read *a)
{
    tar_reader_state *tar = state_of(a);
    int64_t request = tar->data_remaining + tar->data_padding;
    if (__ravlo_read_skip(a, request) < 0)
        return RAVLO_FATAL;
    tar->data_remaining = 0;
    tar->data_padding = 0;
    gnu_clear_sparse_list(tar);
    return RAVLO_OK;
}

int tar_cleanup(ravlo_read *a)
{
    tar_reader_state *tar = state_of(a);
    delete tar;
    a->format->data = nullptr;
    return RAVLO_OK;
}

} // namespace

// ---- Pieces shared with the pax half ---------------------------------------------

int read_body_to_string(ravlo_read *a, tar_reader_state *, ravlo_string *body, const char *header)
{
    int64_t size = header_number(header, SIZE);
    if (size > SPECIAL_BODY_MAX || size < 0)
        return ravlo_fail(&a->archive, RAVLO_FATAL, EINVAL, "Special header too large");
    size_t length = static_cast<size_t>(size);
    if (__ravlo_string_ensure(body, length + 1) == nullptr)
        return ravlo_fail(&a->archive, RAVLO_FATAL, ENOMEM, "No memory");
    size_t padded = length + static_cast<size_t>(padding_for(size));
    ssize_t avail = 0;
    const void *p = __ravlo_read_ahead(a, padded, &avail);
    if (p == nullptr) {
        if (avail >= 0)
            ravlo_corrupt(&a->archive, RAVLO_FATAL, "Truncated tar archive");
        return RAVLO_FATAL;
    }
    memcpy(body->s, p, length);
    body->s[length] = '\0';
    body->length = length;
    __ravlo_read_consume(a, static_cast<int64_t>(padded));
    return RAVLO_OK;
}

namespace {

// The end of the archive: a zero record (a second one is consumed when it
// is there), or the end of the input on a record boundary.
int end_of_archive(ravlo_read *a)
{
    ravlo_clear_error(&a->archive);
    a->archive.error_number = 0;
    if (a->archive.format_name == nullptr) {
        a->archive.format_code = RAVLO_FORMAT_TAR;
        a->archive.format_name = "tar";
    }
    return RAVLO_EOF;
}

// Passes over the records after a damaged header up to the next one that
// is whole (or a zero record, or the end), so that a damaged stretch costs
// one warning and not one per record.
int skip_damaged_stretch(ravlo_read *a)
{
    for (;;) {
        ssize_t avail = 0;
        const char *h = static_cast<const char *>(__ravlo_read_ahead(a, RECORD, &avail));
        if (h == nullptr) {
            if (avail < 0)
                return RAVLO_FATAL; // the source has said why
            break;
        }
        if (is_zero_record(h) || checksum_matches(h))
            break;
        __ravlo_read_consume(a, RECORD);
    }
    return ravlo_fail(&a->archive, RAVLO_RETRY, EINVAL, "Damaged tar archive");
}

// The next header record into `header`: RAVLO_OK, RAVLO_EOF at the end of
// the archive, or the failure.
int read_record(ravlo_read *a, char *header, const special_headers &specials)
{
    // After special headers the member they describe is missing.
    auto missing_member = [&](int status) {
        if (!specials.describe_a_member())
            return status;
        return ravlo_fail(&a->archive, RAVLO_FATAL, EINVAL, "Damaged tar archive");
    };
    ssize_t avail = 0;
    const char *h = static_cast<const char *>(__ravlo_read_ahead(a, RECORD, &avail));
    if (avail < 0)
        return RAVLO_FATAL;
    if (h == nullptr) {
        __ravlo_read_ahead(a, 1, &avail);
        if (avail < 0)
            return RAVLO_FATAL;
        if (avail == 0)
            return missing_member(end_of_archive(a)); // no end marker: accepted
        return ravlo_corrupt(&a->archive, RAVLO_FATAL, "Truncated tar archive");
    }
    // Copy the record: looking ahead for a body or the next header may move
    // the bytes the pointer refers to.
    memcpy(header, h, RECORD);
    __ravlo_read_consume(a, RECORD);

    if (is_zero_record(header)) {
        if (__ravlo_read_ahead(a, RECORD, &avail) != nullptr)
            __ravlo_read_consume(a, RECORD);
        return missing_member(end_of_archive(a));
    }
    if (!checksum_matches(header)) {
        if (specials.count > 0)
            return ravlo_fail(&a->archive, RAVLO_FATAL, EINVAL, "Damaged tar archive");
        return skip_damaged_stretch(a);
    }
    return RAVLO_OK;
}

} // namespace

int tar_read_header(ravlo_read *a, tar_reader_state *tar, struct ravlo_entry *entry)
{
    special_headers specials;
    for (;;) {
        char header[RECORD];
        int r = read_record(a, header, specials);
        if (r != RAVLO_OK)
            return r;
        if (!is_special(type_flag(header)))
            return build_entry(a, tar, entry, header, specials);
        if (++specials.count > SPECIAL_HEADERS_MAX)
            return ravlo_fail(&a->archive, RAVLO_FATAL, EINVAL, "Too many special headers");
        r = collect_special(a, tar, &specials, header);
        if (r == RAVLO_FATAL)
            return r;
        specials.status = worse(specials.status, r);
    }
}

void gnu_clear_sparse_list(tar_reader_state *tar)
{
    tar->sparse_blocks.clear();
    tar->sparse_cursor = 0;
}

int gnu_add_sparse_entry(ravlo_read *a, tar_reader_state *tar, int64_t offset, int64_t length)
{
    auto refuse = [&](const char *why) {
        return ravlo_corrupt(&a->archive, RAVLO_FATAL, "Invalid sparse map (%s)", why);
    };
    int64_t end;
    if (offset < 0 || length < 0)
        return refuse("negative offset or length");
    if (ravlo_add_overflows(offset, length, &end))
        return refuse("block too large");
    if (!tar->sparse_blocks.empty() &&
        offset < tar->sparse_blocks.back().offset + tar->sparse_blocks.back().remaining)
        return refuse("blocks out of order or overlapping");
    if (tar->sparse_blocks.size() >= SPARSE_BLOCKS_MAX)
        return refuse("too many blocks");
    tar->sparse_blocks.push_back(sparse_block{offset, length});
    return RAVLO_OK;
}

// Order and overlap are refused as blocks are added; here the list is held
// against the real size, which may be known only once the header is read.
int check_sparse_list(ravlo_read *a, tar_reader_state *tar)
{
    for (size_t i = tar->sparse_cursor; i < tar->sparse_blocks.size(); ++i) {
        const sparse_block &b = tar->sparse_blocks[i];
        int64_t end;
        if (ravlo_add_overflows(b.offset, b.remaining, &end) || end > tar->real_size)
            return ravlo_corrupt(&a->archive, RAVLO_FATAL,
                                 "Sparse block beyond the end of the file");
    }
    return RAVLO_OK;
}

} // namespace ravlo_tar

extern "C" {

int ravlo_read_support_format_tar(struct ravlo *_a)
{
    using namespace ravlo_tar;
    __ravlo_check_magic(_a, RAVLO_READ_MAGIC, RAVLO_STATE_NEW, "ravlo_read_support_format_tar");
    auto *tar = new (std::nothrow) tar_reader_state{};
    if (tar == nullptr)
        return ravlo_fail(_a, RAVLO_FATAL, ENOMEM, "Can't allocate tar data");
    int r = __ravlo_read_register_format(ravlo_read_cast(_a), tar, "tar", tar_bid, nullptr,
                                         tar_read_entry, tar_read_data, tar_read_data_skip,
                                         tar_cleanup);
    if (r != RAVLO_OK)
        delete tar;
    return RAVLO_OK;
}

int ravlo_read_support_format_gnutar(struct ravlo *a) { return ravlo_read_support_format_tar(a); }

} // extern "C"
