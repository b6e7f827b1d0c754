// The tar reader: ustar, GNU and pre-POSIX headers, checksums, octal and
// base-256 numbers, GNU long names and links, the end-of-archive records,
// and entry data with its padding. Pax headers and sparse maps plug in
// through ravlo_read_support_format_tar_pax.cpp.
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>

#include "libravlo/ravlo_entry.h"
#include "read/formats/ravlo_read_format_tar.h"

namespace ravlo_tar {

namespace {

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
    ravlo_string_reset(&tar->link_text);
    ravlo_string_append_view(&tar->link_text, link);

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

    const char *link_cstr = tar->link_text.s != nullptr ? tar->link_text.s : "";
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
    set_text(&tar->uname_text, field_text(header, UNAME), entry, ravlo_entry_copy_uname);
    set_text(&tar->gname_text, field_text(header, GNAME), entry, ravlo_entry_copy_gname);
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
    ravlo_string *path = &tar->path_text;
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
    set_text(&tar->path_text, field_text(header, NAME), entry, ravlo_entry_copy_pathname);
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
    set_text(&tar->path_text, field_text(header, NAME), entry, ravlo_entry_copy_pathname);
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

// 'K' and 'L': the body replaces the link target or name of the entry
// that follows. The following header is read first, so the body wins over
// that header's own field.
int header_long_text(ravlo_read *a, tar_reader_state *tar, struct ravlo_entry *entry,
                     const char *header, bool is_link)
{
    ravlo_string *body = is_link ? &tar->long_link_body : &tar->long_name_body;
    int r = read_body_to_string(a, tar, body, header);
    if (r != RAVLO_OK)
        return r;
    r = tar_read_header(a, tar, entry);
    if (r != RAVLO_OK && r != RAVLO_WARN)
        return r;
    if (is_link)
        ravlo_entry_copy_link(entry, body->s);
    else
        ravlo_entry_copy_pathname(entry, body->s);
    return r;
}

int dispatch(ravlo_read *a, tar_reader_state *tar, struct ravlo_entry *entry, const char *header)
{
    struct ravlo *h = &a->archive;
    switch (type_flag(header)) {
    case TYPE_SOLARIS_ACL:
        h->format_code = RAVLO_FORMAT_TAR_PAX_INTERCHANGE;
        h->format_name = "Solaris tar";
        return header_solaris_acl(a, tar, entry, header);
    case TYPE_PAX_GLOBAL:
        h->format_code = RAVLO_FORMAT_TAR_PAX_INTERCHANGE;
        h->format_name = "POSIX pax interchange format";
        return header_pax_global(a, tar, entry, header);
    case TYPE_GNU_LONGLINK: return header_long_text(a, tar, entry, header, true);
    case TYPE_GNU_LONGNAME: return header_long_text(a, tar, entry, header, false);
    case TYPE_GNU_VOLUME: return tar_read_header(a, tar, entry);
    case TYPE_PAX_EXTENDED_SUN:
        h->format_code = RAVLO_FORMAT_TAR_PAX_INTERCHANGE;
        h->format_name = "POSIX pax interchange format (Sun variant)";
        return header_pax_extensions(a, tar, entry, header);
    case TYPE_PAX_EXTENDED:
        h->format_code = RAVLO_FORMAT_TAR_PAX_INTERCHANGE;
        h->format_name = "POSIX pax interchange format";
        return header_pax_extensions(a, tar, entry, header);
    default:
        break;
    }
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

// ---- Format operations --------------------------------------------------------

int tar_bid(ravlo_read *a)
{
    ssize_t avail = 0;
    const char *h = static_cast<const char *>(__ravlo_read_ahead(a, RECORD, &avail));
    if (h == nullptr)
        return -1;
    return bid_on_record(h);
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
    gnu_clear_sparse_list(tar);
    for (ravlo_string *s : {&tar->solaris_acl_body, &tar->path_text, &tar->sparse_real_name,
                            &tar->link_text, &tar->uname_text, &tar->gname_text,
                            &tar->long_link_body, &tar->long_name_body, &tar->pax_body,
                            &tar->pax_global_body, &tar->line_buffer})
        __ravlo_string_free(s);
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

int tar_read_header(ravlo_read *a, tar_reader_state *tar, struct ravlo_entry *entry)
{
    ssize_t avail = 0;
    const char *h = static_cast<const char *>(__ravlo_read_ahead(a, RECORD, &avail));
    if (avail < 0)
        return static_cast<int>(avail);
    if (h == nullptr) {
        __ravlo_read_ahead(a, 1, &avail);
        if (avail < 0)
            return static_cast<int>(avail);
        if (avail == 0)
            return RAVLO_EOF; // ends on a record boundary without a marker
        return ravlo_corrupt(&a->archive, RAVLO_FATAL, "Truncated tar archive");
    }
    // Copy the record: looking ahead for a body or the next header may move
    // the bytes the pointer refers to.
    char header[RECORD];
    memcpy(header, h, RECORD);
    __ravlo_read_consume(a, RECORD);

    if (is_zero_record(header)) {
        const char *second = static_cast<const char *>(__ravlo_read_ahead(a, RECORD, &avail));
        if (second != nullptr)
            __ravlo_read_consume(a, RECORD);
        ravlo_clear_error(&a->archive);
        a->archive.error_number = 0;
        if (a->archive.format_name == nullptr) {
            a->archive.format_code = RAVLO_FORMAT_TAR;
            a->archive.format_name = "tar";
        }
        return RAVLO_EOF;
    }
    if (!checksum_matches(header))
        return ravlo_fail(&a->archive, RAVLO_RETRY, EINVAL, "Damaged tar archive");

    if (++tar->special_depth > SPECIAL_DEPTH_MAX) {
        --tar->special_depth;
        return ravlo_fail(&a->archive, RAVLO_WARN, EINVAL, "Too many special headers");
    }
    int r = dispatch(a, tar, entry, header);
    --tar->special_depth;

    if (r == RAVLO_OK || r == RAVLO_WARN)
        return r;
    // A volume label and a pax global header describe the archive, not a
    // following entry: GNU tar writes a label and the end marker for a
    // labelled archive of no files, and python's tarfile a global header.
    if (r == RAVLO_EOF &&
        (type_flag(header) == TYPE_GNU_VOLUME || type_flag(header) == TYPE_PAX_GLOBAL))
        return RAVLO_EOF;
    if (r == RAVLO_EOF)
        ravlo_set_error(&a->archive, EINVAL, "Damaged tar archive");
    return RAVLO_FATAL;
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
