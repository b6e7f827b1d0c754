// xar reader: the header, the zlib-compressed table of contents and its
// checksum, then the files in the order of their ids, with their extended
// attributes and data read from the heap, decoded, and checked against the
// sizes and checksums the table of contents gives.
#include <algorithm>
#include <climits>
#include <cstring>
#include <new>
#include <string>

#include "libravlo/ravlo_entry.h"
#include "read/formats/ravlo_read_format_xar.h"

namespace ravlo_xar {

namespace {

// ---- Moving through the archive --------------------------------------------------

void consume(ravlo_read *a, xar_reader_state *x, size_t count)
{
    x->position += __ravlo_read_consume(a, static_cast<int64_t>(count));
}

bool behind(const xar_reader_state *x, int64_t offset) { return offset < x->position - x->heap_base; }

// Moves forward to `offset` in the heap. The archive is read as a stream,
// so a target behind the read position gives RAVLO_FAILED ("Cannot seek.").
int move_to(ravlo_read *a, xar_reader_state *x, int64_t offset)
{
    int64_t here = x->position - x->heap_base;
    if (offset == here)
        return RAVLO_OK;
    if (behind(x, offset))
        return ravlo_fail(&a->archive, RAVLO_FAILED, RAVLO_ERRNO_MISC, "Cannot seek.");
    int64_t skipped = __ravlo_read_skip(a, offset - here);
    if (skipped < 0)
        return static_cast<int>(skipped);
    x->position += skipped;
    return RAVLO_OK;
}

// ---- Reading stored bytes ---------------------------------------------------------------

// Sets up the decoder and both checksums for a new stream.
int init_stream(ravlo_read *a, xar_reader_state *x, const xar_stored &s)
{
    int r = x->decoder.init(&a->archive, s.encoding);
    if (r != RAVLO_OK)
        return r;
    if (!x->archived_digest.init(s.archived_sum.algorithm) ||
        !x->extracted_digest.init(s.extracted_sum.algorithm))
        return ravlo_fail(&a->archive, RAVLO_FATAL, RAVLO_ERRNO_MISC, "Can't initialize checksum");
    return RAVLO_OK;
}

// Output room for a stream that must decode to `size` bytes and has made
// `total`: one byte more than is still due, so that a stream that runs
// long is seen at once instead of being decoded to its end.
size_t output_room(int64_t size, int64_t total)
{
    uint64_t due = total < size ? static_cast<uint64_t>(size - total) : 0;
    return due >= SIZE_MAX - 1 ? SIZE_MAX : static_cast<size_t>(due + 1);
}

struct piece {
    const unsigned char *output = nullptr;
    size_t produced = 0;
    size_t used = 0; // stored bytes consumed by the decoder
};

// Decodes one piece of at most `remaining` stored bytes into `out` (the
// decode buffer when none; stored bytes are then handed out in place).
// The stored bytes are fed to the archived checksum and the output to the
// extracted one; nothing is consumed here.
int read_piece(ravlo_read *a, xar_reader_state *x, unsigned char *out, size_t room,
               int64_t remaining, piece *p)
{
    ssize_t available = 0;
    const auto *in = static_cast<const unsigned char *>(__ravlo_read_ahead(a, 1, &available));
    if (in == nullptr) {
        if (available < 0)
            return RAVLO_FATAL;
        return ravlo_fail(&a->archive, RAVLO_FATAL, RAVLO_ERRNO_MISC, "Truncated archive file");
    }
    size_t offered = static_cast<uint64_t>(available) < static_cast<uint64_t>(remaining)
                         ? static_cast<size_t>(available)
                         : static_cast<size_t>(remaining);
    if (x->decoder.encoding() == ENCODING_NONE && out == nullptr) {
        p->output = in;
        p->produced = p->used = std::min(offered, room);
    } else {
        if (out == nullptr) {
            out = x->decode_buffer.data();
            room = std::min(room, x->decode_buffer.size());
        }
        size_t in_size = offered, out_size = room;
        int r = x->decoder.decode(&a->archive, in, &in_size, out, &out_size,
                                  static_cast<int64_t>(offered) == remaining);
        if (r != RAVLO_OK)
            return r;
        // Every decoder moves when it has input and room; one that does
        // not would have the caller ask again forever.
        if (in_size == 0 && out_size == 0)
            return ravlo_fail(&a->archive, RAVLO_FATAL, RAVLO_ERRNO_MISC,
                              "File decompression failed (no progress)");
        p->output = out;
        p->produced = out_size;
        p->used = in_size;
    }
    x->archived_digest.update(in, p->used);
    x->extracted_digest.update(p->output, p->produced);
    return RAVLO_OK;
}

int sumcheck(ravlo_read *a, xar_reader_state *x, const xar_stored &s, int status)
{
    bool archived = x->archived_digest.finish_matches(s.archived_sum);
    bool extracted = x->extracted_digest.finish_matches(s.extracted_sum);
    if (archived && extracted)
        return RAVLO_OK;
    return ravlo_fail(&a->archive, status, RAVLO_ERRNO_MISC, "Sumcheck error");
}

int size_error(ravlo_read *a)
{
    return ravlo_fail(&a->archive, RAVLO_FATAL, RAVLO_ERRNO_MISC, "Decompressed size error");
}

// ---- The table of contents ---------------------------------------------------------------

int check_toc_checksum(ravlo_read *a, xar_reader_state *x, int algorithm)
{
    int r = move_to(a, x, x->toc_checksum_offset);
    if (r != RAVLO_OK)
        return r == RAVLO_FAILED ? RAVLO_FATAL : r;
    xar_stored expected;
    expected.archived_sum.algorithm = algorithm;
    // A stored checksum of any other size cannot agree; it is not read.
    if (x->toc_checksum_size != static_cast<int64_t>(digest_length(algorithm))) {
        x->archived_digest.finish_matches(expected.archived_sum);
        return ravlo_fail(&a->archive, RAVLO_FATAL, RAVLO_ERRNO_MISC, "Sumcheck error");
    }
    size_t size = static_cast<size_t>(x->toc_checksum_size);
    ssize_t available = 0;
    const void *p = __ravlo_read_ahead(a, size, &available);
    if (p == nullptr) {
        if (available < 0)
            return RAVLO_FATAL;
        return ravlo_corrupt(&a->archive, RAVLO_FATAL, "Truncated archive file");
    }
    expected.archived_sum.length = static_cast<int>(size);
    memcpy(expected.archived_sum.value.data(), p, size);
    r = sumcheck(a, x, expected, RAVLO_FATAL);
    consume(a, x, size);
    return r;
}

// Hard links: every file that names an original gets its path as link
// target, and the whole group its link count.
void resolve_links(xar_reader_state *x)
{
    // The last original declared with an id takes its group.
    for (auto it = x->link_originals.rbegin(); it != x->link_originals.rend(); ++it) {
        xar_file *original = *it;
        auto group = x->link_groups.find(original->id);
        if (group == x->link_groups.end())
            continue;
        unsigned count = static_cast<unsigned>(std::min<size_t>(group->second.size(), UINT_MAX - 1));
        original->nlink = count + 1;
        for (xar_file *f : group->second) {
            f->nlink = count + 1;
            if (f != original)
                f->hardlink = original;
        }
        x->link_groups.erase(group);
    }
    x->link_originals.clear();
    x->link_groups.clear();
}

// Paths are joined from the names up the chain of parents; parents are
// declared before their children, so one pass in declaration order
// measures them all.
int measure_paths(ravlo_read *a, xar_reader_state *x)
{
    for (const auto &f : x->files) {
        f->path_length = f->name.size();
        if (f->parent != nullptr)
            f->path_length += f->parent->path_length + 1;
        if (f->path_length > PATH_MAX_BYTES)
            return ravlo_corrupt(&a->archive, RAVLO_FATAL, "Pathname in xar TOC too long");
    }
    return RAVLO_OK;
}

std::string path_of(const xar_file *f)
{
    std::string path;
    path.resize(f->path_length);
    size_t end = f->path_length;
    for (; f != nullptr; f = f->parent) {
        end -= f->name.size();
        path.replace(end, f->name.size(), f->name);
        if (f->parent != nullptr)
            path[--end] = '/';
    }
    return path;
}

int read_toc(ravlo_read *a, xar_reader_state *x)
{
    ssize_t available = 0;
    const auto *p = static_cast<const unsigned char *>(__ravlo_read_ahead(a, HEADER_SIZE, &available));
    if (p == nullptr) {
        if (available < 0)
            return RAVLO_FATAL;
        return ravlo_corrupt(&a->archive, RAVLO_FATAL, "Truncated archive header");
    }
    header h = read_header(p);
    if (h.magic != MAGIC_VALUE)
        return ravlo_corrupt(&a->archive, RAVLO_FATAL, "Invalid header magic");
    if (h.version != VERSION_VALUE)
        return ravlo_corrupt(&a->archive, RAVLO_FATAL, "Unsupported header version(%d)", h.version);
    if (h.toc_compressed > static_cast<uint64_t>(INT64_MAX) - HEADER_SIZE)
        return ravlo_corrupt(&a->archive, RAVLO_FATAL, "Invalid xar TOC length");
    if (h.toc_uncompressed > static_cast<uint64_t>(TOC_MAX))
        return ravlo_corrupt(&a->archive, RAVLO_FATAL, "xar TOC too large (%ju bytes)",
                             static_cast<uintmax_t>(h.toc_uncompressed));
    a->archive.format_code = RAVLO_FORMAT_XAR;
    a->archive.format_name = "xar";

    x->toc_remaining = static_cast<int64_t>(h.toc_compressed);
    x->toc_length = static_cast<int64_t>(h.toc_uncompressed);
    x->toc_total = 0;
    consume(a, x, HEADER_SIZE);

    xar_stored toc;
    toc.encoding = ENCODING_GZIP;
    toc.archived_sum.algorithm = static_cast<int>(h.checksum_algorithm);
    int r = init_stream(a, x, toc);
    if (r != RAVLO_OK)
        return r;
    r = xar_parse_toc(a, x);
    if (r != RAVLO_OK)
        return r;
    // The heap begins after the whole stored TOC, whether or not the
    // parser asked for all of it; the rest is read for the checksum.
    char rest[4096];
    while ((r = xar_toc_input(a, x, rest, sizeof rest)) > 0) {
    }
    if (r < 0)
        return RAVLO_FATAL;
    x->heap_base = x->position;
    if (x->toc_total != x->toc_length)
        return ravlo_fail(&a->archive, RAVLO_FATAL, RAVLO_ERRNO_MISC, "TOC uncompressed size error");
    if (h.checksum_algorithm != CHECKSUM_NONE) {
        r = check_toc_checksum(a, x, static_cast<int>(h.checksum_algorithm));
        if (r != RAVLO_OK)
            return r;
    }

    resolve_links(x);
    r = measure_paths(a, x);
    if (r != RAVLO_OK)
        return r;
    x->queue.reserve(x->files.size());
    for (const auto &f : x->files)
        x->queue.push_back(f.get());
    std::stable_sort(x->queue.begin(), x->queue.end(),
                     [](const xar_file *l, const xar_file *r) { return l->id < r->id; });
    return RAVLO_OK;
}

// ---- Headers ------------------------------------------------------------------------------

// Permissions for a file the table of contents gives none for: those of a
// fresh file or directory, not everything for everyone. A symbolic link's
// permissions mean nothing and are shown as they are on disk.
uint32_t default_permissions(uint32_t type)
{
    switch (type) {
    case RAVLO_IFDIR: return 0755;
    case RAVLO_IFLNK: return 0777;
    default: return 0644;
    }
}

void fill_entry(xar_file *f, struct ravlo_entry *entry)
{
    ravlo_entry_set_atime(entry, f->atime, 0);
    ravlo_entry_set_ctime(entry, f->ctime, 0);
    ravlo_entry_set_mtime(entry, f->mtime, 0);
    ravlo_entry_set_gid(entry, f->gid);
    if (!f->gname.empty())
        ravlo_entry_update_gname_utf8(entry, f->gname.c_str());
    ravlo_entry_set_uid(entry, f->uid);
    if (!f->uname.empty())
        ravlo_entry_update_uname_utf8(entry, f->uname.c_str());
    uint32_t type = f->mode & RAVLO_IFMT;
    uint32_t mode = f->mode;
    if ((f->present & HAS_MODE) == 0)
        mode = type | default_permissions(type);
    ravlo_entry_set_mode(entry, mode);
    ravlo_entry_update_pathname_utf8(entry, path_of(f).c_str());
    if (!f->symlink.empty())
        ravlo_entry_update_symlink_utf8(entry, f->symlink.c_str());
    ravlo_entry_set_nlink(entry, type == RAVLO_IFDIR ? f->subdirs + 2 : f->nlink);
    ravlo_entry_set_size(entry, f->data.size);
    if (f->hardlink != nullptr)
        ravlo_entry_update_hardlink_utf8(entry, path_of(f->hardlink).c_str());
    ravlo_entry_set_ino64(entry, f->ino);
    if (f->present & HAS_DEV)
        ravlo_entry_set_dev(entry, static_cast<dev_t>(f->dev));
    // The device element describes the node itself: the number a device
    // file is made with.
    if (f->present & HAS_DEVMAJOR)
        ravlo_entry_set_rdevmajor(entry, static_cast<dev_t>(f->devmajor));
    if (f->present & HAS_DEVMINOR)
        ravlo_entry_set_rdevminor(entry, static_cast<dev_t>(f->devminor));
    if (!f->fflags_text.empty())
        ravlo_entry_copy_fflags_text(entry, f->fflags_text.c_str());
}

// One extended attribute, decoded whole: RAVLO_OK when it was added to the
// entry, RAVLO_WARN when it was left out (the error says why).
int read_xattr(ravlo_read *a, xar_reader_state *x, const xar_xattr &xa, struct ravlo_entry *entry)
{
    const xar_stored &s = xa.stored;
    int r = move_to(a, x, s.offset);
    if (r == RAVLO_FAILED)
        return RAVLO_WARN;
    if (r != RAVLO_OK)
        return r;
    if (s.size > XATTR_MAX)
        return ravlo_fail(&a->archive, RAVLO_WARN, RAVLO_ERRNO_FILE_FORMAT,
                          "Extended attribute %s too large", xa.name.c_str());
    r = init_stream(a, x, s);
    if (r != RAVLO_OK)
        return r == RAVLO_FAILED ? RAVLO_WARN : r;
    std::string value;
    for (int64_t remaining = s.length; remaining > 0;) {
        piece p;
        r = read_piece(a, x, nullptr, output_room(s.size, static_cast<int64_t>(value.size())),
                       remaining, &p);
        if (r != RAVLO_OK)
            return r;
        value.append(reinterpret_cast<const char *>(p.output), p.produced);
        consume(a, x, p.used);
        remaining -= static_cast<int64_t>(p.used);
        if (static_cast<int64_t>(value.size()) > s.size)
            return size_error(a);
    }
    if (static_cast<int64_t>(value.size()) != s.size)
        return size_error(a);
    r = sumcheck(a, x, s, RAVLO_WARN);
    if (r != RAVLO_OK)
        return r;
    ravlo_entry_xattr_add_entry(entry, xa.name.c_str(), value.data(), value.size());
    return RAVLO_OK;
}

int xar_read_header(ravlo_read *a, struct ravlo_entry *entry)
{
    xar_reader_state *x = xar_state_of(a);
    if (!x->toc_read) {
        x->toc_read = true;
        int r = read_toc(a, x);
        if (r != RAVLO_OK)
            return r;
    }
    xar_file *f = nullptr;
    while (f == nullptr) {
        if (x->queue_next == x->queue.size()) {
            x->end_of_file = true;
            return RAVLO_EOF;
        }
        f = x->queue[x->queue_next++];
        // A directory described by nothing but its name stands only for
        // the path of what is inside it.
        if ((f->mode & RAVLO_IFMT) == RAVLO_IFDIR && f->present == (HAS_PATHNAME | HAS_TYPE))
            f = nullptr;
    }
    fill_entry(f, entry);

    x->entry_init = true;
    x->entry_unreachable = false;
    x->entry_total = 0;
    x->entry_remaining = f->data.length;
    x->entry_data = f->data;

    // A left-out attribute is a warning; the first one's message is kept
    // (messages join in the handle) and given when the header is done.
    std::string warning;
    for (const xar_xattr &xa : f->xattrs) {
        int r = read_xattr(a, x, xa, entry);
        if (r < RAVLO_WARN)
            return r;
        if (r == RAVLO_WARN && warning.empty())
            warning = a->archive.error != nullptr ? a->archive.error : "";
        ravlo_clear_error(&a->archive);
    }
    if (x->entry_remaining != 0) {
        if (behind(x, f->data.offset)) {
            x->entry_remaining = 0;
            if (f->hardlink != nullptr) {
                // The data of a hard link that lies behind is that of its
                // original, already read: the link needs none of its own.
                ravlo_entry_set_size(entry, 0);
                x->entry_data.size = 0;
            } else {
                // The header is sound; its data cannot be reached in this
                // stream, which reading it will say.
                x->entry_unreachable = true;
            }
        } else {
            int r = move_to(a, x, f->data.offset);
            if (r != RAVLO_OK)
                return r;
        }
    }
    if (warning.empty())
        return RAVLO_OK;
    return ravlo_fail(&a->archive, RAVLO_WARN, RAVLO_ERRNO_MISC, "%s", warning.c_str());
}

// ---- Data ------------------------------------------------------------------------------------

int no_block(const void **buffer, size_t *size, int64_t *offset, int64_t at, int status)
{
    *buffer = nullptr;
    *size = 0;
    *offset = at;
    return status;
}

int xar_read_data(ravlo_read *a, const void **buffer, size_t *size, int64_t *offset)
{
    xar_reader_state *x = xar_state_of(a);
    if (x->end_of_file)
        return no_block(buffer, size, offset, x->entry_total, RAVLO_EOF);
    if (x->entry_unreachable) {
        x->entry_unreachable = false;
        return no_block(buffer, size, offset, x->entry_total,
                        ravlo_fail(&a->archive, RAVLO_FAILED, RAVLO_ERRNO_MISC, "Cannot seek."));
    }
    if (x->entry_remaining == 0) {
        // Nothing stored where the table of contents promises bytes.
        bool missing = x->entry_init && x->entry_data.size != 0;
        x->entry_init = false;
        return no_block(buffer, size, offset, x->entry_total, missing ? size_error(a) : RAVLO_EOF);
    }
    if (x->entry_init) {
        x->entry_init = false;
        int r = init_stream(a, x, x->entry_data);
        if (r != RAVLO_OK) {
            x->entry_remaining = 0;
            return no_block(buffer, size, offset, x->entry_total, r);
        }
    }
    piece p;
    int r = read_piece(a, x, nullptr, output_room(x->entry_data.size, x->entry_total),
                       x->entry_remaining, &p);
    if (r != RAVLO_OK)
        return no_block(buffer, size, offset, x->entry_total, r);
    *buffer = p.output;
    *size = p.produced;
    *offset = x->entry_total;
    x->entry_total += static_cast<int64_t>(p.produced);
    x->entry_remaining -= static_cast<int64_t>(p.used);
    consume(a, x, p.used);

    if (x->entry_total > x->entry_data.size)
        return no_block(buffer, size, offset, *offset, size_error(a));
    if (x->entry_remaining == 0) {
        if (x->entry_total != x->entry_data.size)
            return no_block(buffer, size, offset, *offset, size_error(a));
        r = sumcheck(a, x, x->entry_data, RAVLO_FAILED);
        if (r != RAVLO_OK)
            return no_block(buffer, size, offset, *offset, r);
    }
    return RAVLO_OK;
}

int xar_read_data_skip(ravlo_read *a)
{
    xar_reader_state *x = xar_state_of(a);
    if (x->end_of_file)
        return RAVLO_EOF;
    int64_t skipped = __ravlo_read_skip(a, x->entry_remaining);
    if (skipped < 0)
        return RAVLO_FATAL;
    x->position += skipped;
    x->entry_remaining = 0;
    x->entry_unreachable = false;
    return RAVLO_OK;
}

int xar_bid(ravlo_read *a)
{
    ssize_t available = 0;
    const auto *p = static_cast<const unsigned char *>(__ravlo_read_ahead(a, HEADER_SIZE, &available));
    if (p == nullptr)
        return -1;
    return is_known_header(read_header(p)) ? 96 : 0;
}

int xar_cleanup(ravlo_read *a)
{
    xar_reader_state *x = xar_state_of(a);
    if (x == nullptr)
        return RAVLO_OK;
    int r = x->decoder.end(&a->archive);
    delete x;
    a->format->data = nullptr;
    return r;
}

} // namespace

// ---- Records for the parser -----------------------------------------------------------------

xar_file *xar_file_new(ravlo_read *a, xar_reader_state *x, uint64_t id)
{
    if (x->records++ >= MAX_RECORDS) {
        ravlo_corrupt(&a->archive, RAVLO_FATAL, "Too many files in xar TOC");
        return nullptr;
    }
    auto f = std::make_unique<xar_file>();
    f->id = id;
    f->parent = x->current_file;
    f->atime = f->mtime = time(nullptr);
    x->current_file = f.get();
    x->current_xattr = nullptr;
    x->files.push_back(std::move(f));
    return x->current_file;
}

xar_xattr *xar_xattr_new(ravlo_read *a, xar_reader_state *x, uint64_t id)
{
    if (x->records++ >= MAX_RECORDS) {
        ravlo_corrupt(&a->archive, RAVLO_FATAL, "Too many files in xar TOC");
        return nullptr;
    }
    // Kept in ascending id, after those of an equal one.
    std::vector<xar_xattr> &list = x->current_file->xattrs;
    auto at = std::upper_bound(list.begin(), list.end(), id,
                               [](uint64_t v, const xar_xattr &e) { return v < e.id; });
    at = list.insert(at, xar_xattr{});
    at->id = id;
    x->current_xattr = &*at;
    return x->current_xattr;
}

void xar_add_link(xar_reader_state *x, xar_file *f)
{
    x->link_groups[f->link_id].push_back(f);
}

int xar_toc_input(ravlo_read *a, xar_reader_state *x, char *buffer, int size)
{
    if (x->toc_input_failed || size <= 0)
        return x->toc_input_failed ? -1 : 0;
    // A piece of input may give no XML (a zlib header byte); the parser
    // takes 0 for the end, so go on until some comes or the TOC ends.
    while (x->toc_remaining > 0) {
        piece p;
        size_t room = std::min(static_cast<size_t>(size), output_room(x->toc_length, x->toc_total));
        int r = read_piece(a, x, reinterpret_cast<unsigned char *>(buffer), room, x->toc_remaining, &p);
        if (r != RAVLO_OK) {
            x->toc_input_failed = true;
            return -1;
        }
        consume(a, x, p.used);
        x->toc_remaining -= static_cast<int64_t>(p.used);
        x->toc_total += static_cast<int64_t>(p.produced);
        if (x->toc_total > x->toc_length) {
            ravlo_fail(&a->archive, RAVLO_FATAL, RAVLO_ERRNO_MISC, "TOC uncompressed size error");
            x->toc_input_failed = true;
            return -1;
        }
        if (p.produced > 0)
            return static_cast<int>(p.produced);
    }
    return 0;
}

} // namespace ravlo_xar

extern "C" int ravlo_read_support_format_xar(struct ravlo *_a)
{
    __ravlo_check_magic(_a, RAVLO_READ_MAGIC, RAVLO_STATE_NEW, "ravlo_read_support_format_xar");
    ravlo_read *a = ravlo_read_cast(_a);
    auto *x = new (std::nothrow) ravlo_xar::xar_reader_state;
    if (x == nullptr)
        return ravlo_fail(_a, RAVLO_FATAL, ENOMEM, "Can't allocate xar data");
    int r = __ravlo_read_register_format(a, x, "xar", ravlo_xar::xar_bid, nullptr,
                                         ravlo_xar::xar_read_header, ravlo_xar::xar_read_data,
                                         ravlo_xar::xar_read_data_skip, ravlo_xar::xar_cleanup);
    if (r != RAVLO_OK)
        delete x;
    return r;
}
