// ISO 9660 reader: the volume descriptors, the directory tree read strictly
// forward (directories first, then every file in the order of its data),
// Joliet names, multi-extent files, hard links by shared extent, and the
// relocation of deep directories that Rock Ridge images carry.
#include <cinttypes>
#include <cstring>
#include <new>
#include <string>
#include <string_view>

#include "core/ravlo_iso9660_layout.h"
#include "core/ravlo_utf8.h"
#include "libravlo/ravlo_entry.h"
#include "read/formats/ravlo_read_format_iso9660.h"

namespace {

using namespace ravlo_iso;

// Looks at upcoming input without consuming it. A null result means fewer than `minimum` bytes
// could be had, and `available` then tells a read error (negative) from the end of the input.
const unsigned char *ahead(ravlo_read *a, size_t minimum, ssize_t *available)
{
    return static_cast<const unsigned char *>(__ravlo_read_ahead(a, minimum, available));
}

// ---- The bid: volume descriptors -----------------------------------------------------

unsigned char byte_at(const unsigned char *d, field f) { return d[f.offset]; }

// Checks shared by the primary, supplementary and enhanced descriptors. The
// root is looked up at a multiple of 2048 whatever the descriptor says, so
// any other block size would read the wrong bytes as directories.
bool volume_fields_ok(const unsigned char *d)
{
    // Both path tables must start inside the volume, after block 18 and before the last block's
    // end. The L table location is read as little-endian and the M table location as big-endian,
    // as each is stored.
    uint32_t volume_blocks = le32_at(d, vd::VOLUME_SPACE_SIZE);
    uint32_t l_table = le32_at(d, vd::L_PATH_TABLE);
    uint32_t m_table = be32_at(d, vd::M_PATH_TABLE_BE);
    return le16_at(d, vd::LOGICAL_BLOCK_SIZE) == SECTOR && volume_blocks > 20 && l_table > 18 &&
           l_table < volume_blocks && m_table > 18 && m_table < volume_blocks &&
           byte_at(d, vd::RESERVED_882) == 0 && all_zero(d, vd::RESERVED_1395) &&
           all_zero(d, vd::UNUSED_72) && d[vd::ROOT_RECORD.offset] == vd::ROOT_RECORD.width;
}

bool is_primary(const unsigned char *d)
{
    // The escape field has to be all zero here; in a supplementary descriptor the same bytes
    // announce the character set, which is how Joliet is recognised.
    return byte_at(d, vd::TYPE) == TYPE_PRIMARY && byte_at(d, vd::VERSION) == 1 &&
           byte_at(d, vd::UNUSED_7) == 0 && all_zero(d, vd::ESCAPES) &&
           byte_at(d, vd::FILE_STRUCTURE_VERSION) == 1 && volume_fields_ok(d);
}

bool is_supplementary(const unsigned char *d)
{
    // Neither the version nor the escape bytes are tested, so a Joliet descriptor passes as well.
    // The bid therefore asks for Joliet before it accepts a descriptor as merely supplementary.
    return byte_at(d, vd::TYPE) == TYPE_SUPPLEMENTARY &&
           byte_at(d, vd::FILE_STRUCTURE_VERSION) == 1 && volume_fields_ok(d);
}

int joliet_level_of_descriptor(const unsigned char *d)
{
    // The first two escape bytes mark the descriptor as Joliet and the third selects the level.
    // Zero means "not Joliet", and the rest of the reader takes a zero `joliet_level` to mean
    // plain ISO names.
    const unsigned char *escape = d + vd::ESCAPES.offset;
    if (!is_supplementary(d) || escape[0] != JOLIET_ESCAPE_0 || escape[1] != JOLIET_ESCAPE_1)
        return 0;
    return joliet_level_of(escape[2]);
}

bool is_enhanced(const unsigned char *d)
{
    // Shares its type byte with the supplementary descriptor and is told apart by a 2 in both the
    // version and the file structure version. It is accepted but its root is not used.
    return byte_at(d, vd::TYPE) == TYPE_SUPPLEMENTARY && byte_at(d, vd::VERSION) == 2 &&
           byte_at(d, vd::UNUSED_7) == 0 && all_zero(d, vd::ESCAPES) &&
           byte_at(d, vd::FILE_STRUCTURE_VERSION) == 2 && volume_fields_ok(d);
}

bool is_boot_record(const unsigned char *d)
{
    return byte_at(d, vd::TYPE) == TYPE_BOOT_RECORD && byte_at(d, vd::VERSION) == 1;
}

bool is_partition(const unsigned char *d, uint32_t volume_blocks)
{
    // The location is stored in both byte orders and the two copies must agree. `volume_blocks`
    // comes from the volume descriptor recorded last, so this test depends on the order of the
    // descriptors.
    uint32_t location = le32_at(d, vd::PARTITION_LOCATION);
    return byte_at(d, vd::TYPE) == TYPE_PARTITION && byte_at(d, vd::VERSION) == 1 &&
           byte_at(d, vd::UNUSED_7) == 0 && location > 16 && location < volume_blocks &&
           location == be32_at(d, vd::PARTITION_LOCATION_BE);
}

bool is_terminator(const unsigned char *d)
{
    // Everything after the seven header bytes must be zero, up to the end of the sector.
    if (byte_at(d, vd::TYPE) != TYPE_TERMINATOR || byte_at(d, vd::VERSION) != 1)
        return false;
    for (size_t i = 7; i < SECTOR; ++i)
        if (d[i] != 0)
            return false;
    return true;
}

iso_root_location root_of(const unsigned char *d)
{
    // The descriptor embeds a complete directory record for the root. Its location counts blocks
    // while its length counts bytes; read_root() turns the location into a byte offset.
    const unsigned char *root = d + vd::ROOT_RECORD.offset;
    return {le32_at(root, dr::EXTENT), le32_at(root, dr::DATA_LENGTH)};
}

void record_volume(iso_reader_state *iso, const unsigned char *d)
{
    // Runs for the primary volume and again for the first Joliet one, so the values of the later
    // descriptor stay. The product is widened first: 2097152 blocks of 2048 bytes are 4 GiB, which
    // no longer fits in 32 bits.
    iso->block_size = le16_at(d, vd::LOGICAL_BLOCK_SIZE);
    iso->volume_blocks = le32_at(d, vd::VOLUME_SPACE_SIZE);
    iso->volume_bytes = uint64_t{iso->block_size} * iso->volume_blocks;
}

int iso_bid(ravlo_read *a)
{
    // Walks the descriptors sector by sector and records the roots on the way, so a successful bid
    // also prepares the state that read_tree() uses. Nothing is consumed: `position` still refers
    // to the start of the input.
    iso_reader_state *iso = iso_state_of(a);
    ssize_t available = 0;
    const unsigned char *p = ahead(a, BID_BYTES, &available);
    if (p == nullptr)
        return -1;
    // Cleared on entry so that results of an earlier bid on other data cannot count for this one.
    iso->have_primary = false;
    iso->joliet_level = 0;
    bool terminated = false;
    size_t end = static_cast<size_t>(available);
    // Ends without a terminator when the buffered bytes run out; the bid then comes to 0, because
    // a descriptor set that is not closed is not accepted.
    for (size_t at = FIRST_DESCRIPTOR; end - at > SECTOR; at += SECTOR) {
        const unsigned char *d = p + at;
        unsigned char type = byte_at(d, vd::TYPE);
        // An unknown type or a missing standard identifier rejects the input at once, before the
        // costlier checks of whole fields.
        if ((type > TYPE_PARTITION && type != TYPE_TERMINATOR) ||
            std::string_view(reinterpret_cast<const char *>(d) + vd::STANDARD_ID.offset,
                             vd::STANDARD_ID.width) != STANDARD_IDENTIFIER)
            return 0;
        // The order of these branches matters. The first primary and the first Joliet descriptor
        // are recorded; a further Joliet descriptor falls through to is_supplementary() and is
        // passed over.
        if (!iso->have_primary && is_primary(d)) {
            iso->have_primary = true;
            record_volume(iso, d);
            iso->primary_root = root_of(d);
        } else if (int level = joliet_level_of_descriptor(d); iso->joliet_level == 0 && level != 0) {
            iso->joliet_level = level;
            record_volume(iso, d);
            iso->joliet_root = root_of(d);
        } else if (is_boot_record(d) || is_enhanced(d) || is_supplementary(d) ||
                   is_partition(d, iso->volume_blocks)) {
            continue;
        } else if (is_terminator(d)) {
            terminated = true;
            break;
        } else {
            return 0;
        }
    }
    return terminated && iso->have_primary && iso->primary_root.location > 16 ? 48 : 0;
}

// ---- Directory records ------------------------------------------------------------------

int invalid_record(ravlo_read *a, const char *message)
{
    return ravlo_fail(&a->archive, RAVLO_FATAL, RAVLO_ERRNO_MISC, "%s", message);
}

// The name of an ISO 9660 identifier: without the version ";1" and then
// without the dot that ends a name with no extension.
std::string_view iso_name(std::string_view id)
{
    // Worked example: "README.;1" loses ";1" and then the dot, giving "README". The size checks
    // keep at least one character, so ";1" and "." stay as they are. The final cut at a NUL makes
    // the one-byte zero identifier of a root an empty name, which build_pathname() relies on.
    if (id.size() > 2 && id.ends_with(";1"))
        id.remove_suffix(2);
    if (id.size() > 1 && id.back() == '.')
        id.remove_suffix(1);
    return id.substr(0, id.find('\0'));
}

// Joliet identifiers are UTF-16 big-endian. At most 103 units are taken, as
// the longest Joliet names writers produce; a lone surrogate becomes '?'.
constexpr size_t JOLIET_NAME_BYTES = 206;

// Parses one directory record (exactly `record`, whose first byte is its
// length) below `parent` (none for a root) into a new registered record.
int parse_file_info(ravlo_read *a, iso_reader_state *iso, iso_file *parent,
                    std::span<const unsigned char> record, iso_file **out)
{
    const unsigned char *r = record.data();
    size_t length = record.size();
    // The fixed fields are read without further checks below, so the length has to be tested
    // first. The name length is then checked against what is left after the fixed part.
    if (length < dr::MIN_LENGTH)
        return invalid_record(a, "Invalid length of directory record");
    size_t name_length = r[dr::NAME_LENGTH.offset];
    if (name_length == 0 || name_length > length - dr::NAME)
        return invalid_record(a, "Invalid length of file identifier");
    uint32_t location = le32_at(r, dr::EXTENT);
    if (location >= iso->volume_blocks)
        return invalid_record(a, "Invalid location of extent of file");

    // The record is registered before it is complete, and its address is then kept as a parent, in
    // the heaps and in the ready queue. The container must therefore leave existing records in
    // place when it grows.
    iso_file &f = iso->registered_files.emplace_back();
    f.serial = static_cast<uint32_t>(iso->registered_files.size());
    f.parent = parent;
    f.depth = parent != nullptr ? parent->depth + 1 : 0;
    // Extents are held as byte offsets from here on, comparable with `position` and
    // `volume_bytes`. The multiplication is done in 64 bits.
    f.offset = uint64_t{iso->block_size} * location;
    f.size = le32_at(r, dr::DATA_LENGTH);
    f.mtime = f.atime = f.ctime = decode_date7(r + dr::DATE.offset);

    std::string_view id(reinterpret_cast<const char *>(r) + dr::NAME, name_length);
    if (iso->joliet_level != 0) {
        // Clearing the lowest bit drops half a unit at the end: an identifier of 7 bytes is read
        // as 6, that is 3 units.
        id = id.substr(0, std::min(id.size(), JOLIET_NAME_BYTES) & ~size_t{1});
        utf16_to_utf8(id, utf16_order::big_endian, f.name, UTF8_SUBSTITUTE);
    } else {
        f.name = iso_name(id);
    }

    unsigned char flags = r[dr::FLAGS.offset];
    f.mode = (flags & FLAG_DIRECTORY) != 0 ? (RAVLO_IFDIR | 0700) : (RAVLO_IFREG | 0400);
    f.multi_extent = (flags & FLAG_MULTI_EXTENT) != 0;
    // Files that share a starting block are taken as names of one file. Empty files have no data
    // to share, and their extent may be arbitrary, so -1 keeps them out of that comparison.
    f.link_id = f.size == 0 ? -1 : int64_t{location};

    // The system use area follows the identifier and holds the Rock Ridge fields. When the name
    // reaches the end of the record the span stays empty, and the parser is still called with it.
    size_t system_use = system_use_start(name_length);
    if (iso->opt_rockridge) {
        std::span<const unsigned char> area;
        if (system_use < length)
            area = record.subspan(system_use);
        int status = iso_parse_system_use(a, iso, &f, area, parent == nullptr);
        if (status != RAVLO_OK) {
            // The failed record is the last one registered, and neither a heap nor the queue has
            // been given it by this function, so it can be taken off the end again.
            iso->registered_files.pop_back();
            return status;
        }
    }
    // Set after the system use area is parsed, so a count stored from there would not last.
    // next_record() raises it for shared extents and deliver() replaces it for directories.
    f.nlinks = 1;
    // A record with a child link only stands in for a directory stored elsewhere. relocate()
    // counts the real directory when it moves it here, so counting both would give one too many.
    if (parent != nullptr && f.is_directory() && !f.has_child_link)
        ++parent->subdir_count;
    *out = &f;
    return RAVLO_OK;
}

// ---- The ready queue ------------------------------------------------------------------

void enqueue(iso_reader_state *iso, iso_file *f)
{
    // The position is kept so that a child can later be put right behind this record. It has to
    // stay valid while other records enter and leave the queue.
    f->queue_position = iso->ready_queue.insert(iso->ready_queue.end(), f);
    f->queued = true;
}

// Right after `parent` when it waits in the queue, else at the end.
void enqueue_after(iso_reader_state *iso, iso_file *parent, iso_file *f)
{
    // `queue_position` means something only while `queued` is set, hence the test before it is
    // used.
    auto at = parent->queued ? std::next(parent->queue_position) : iso->ready_queue.end();
    f->queue_position = iso->ready_queue.insert(at, f);
    f->queued = true;
}

iso_file *dequeue(iso_reader_state *iso)
{
    // The queue must not be empty. Clearing `queued` keeps enqueue_after() from using the position
    // that has just been removed.
    iso_file *f = iso->ready_queue.front();
    iso->ready_queue.pop_front();
    f->queued = false;
    return f;
}

// ---- Reading the tree ---------------------------------------------------------------------

// Skips forward to `offset`; the reader never goes back.
int advance_to(ravlo_read *a, iso_reader_state *iso, uint64_t offset)
{
    // An offset already passed gives RAVLO_OK without moving. Callers that need the exact place
    // must compare `position` with the offset themselves, as deliver() and next_extent() do.
    if (offset <= static_cast<uint64_t>(iso->position))
        return RAVLO_OK;
    int64_t gap = static_cast<int64_t>(offset - static_cast<uint64_t>(iso->position));
    if (__ravlo_read_skip(a, gap) < 0)
        return RAVLO_FATAL;
    iso->position += gap;
    return RAVLO_OK;
}

int short_directory(ravlo_read *a, ssize_t available)
{
    // A read error that has left its own message keeps it. In other cases, such as input that ends
    // early, the message below is set.
    if (available < 0 && a->archive.error != nullptr)
        return RAVLO_FATAL;
    return ravlo_fail(&a->archive, RAVLO_FATAL, RAVLO_ERRNO_MISC,
                      "Failed to read full block when scanning ISO9660 directory list");
}

bool is_self_or_parent(std::span<const unsigned char> record)
{
    // The size is tested before the name length is read. A record that is too short gives false
    // and goes on to parse_file_info(), which reports it.
    return record.size() >= dr::MIN_LENGTH && record[dr::NAME_LENGTH.offset] == 1 &&
           (record[dr::NAME] == SELF_IDENTIFIER || record[dr::NAME] == PARENT_IDENTIFIER);
}

// Files the children of one directory: links to relocated directories,
// extents of multi-extent files, files without data (which must not end the
// tree reading, whatever extent a writer gave them) and the rest.
struct child_filer {
    // One filer serves one directory, so a run of extents cannot continue into the records of the
    // next directory.
    iso_reader_state *iso;
    std::vector<iso_file *> &empty_files;
    iso_file *multi = nullptr; // the multi-extent file being collected

    void add(iso_file *child)
    {
        // The link itself does not become an entry. It waits under the offset of its target until
        // place_relocated() brings the two together.
        if (child->has_child_link) {
            iso->child_links.push(child->child_link_offset, child);
            return;
        }
        // The first record of a run becomes the file, and later ones add just their extent and
        // size. Three records of 4096, 4096 and 100 bytes, the last without the flag, make one
        // file of 8292 bytes with three extents. This test precedes the one for empty files so
        // that an empty last extent still closes the run.
        if (multi != nullptr || (child->multi_extent && !child->is_directory())) {
            if (multi == nullptr) {
                multi = child;
                child->extents.push_back({child->offset, child->size});
                iso->pending_files.push(child->offset, child);
            } else {
                multi->extents.push_back({child->offset, child->size});
                multi->size += child->size;
            }
            if (!child->multi_extent)
                multi = nullptr;
            return;
        }
        // An empty file with a low extent could come to the top of `pending_files` and end the
        // loop in read_entries() while directories are still waiting. It is therefore held back
        // until that loop is done.
        if (!child->is_directory() && child->size == 0) {
            empty_files.push_back(child);
            return;
        }
        iso->pending_files.push(child->offset, child);
    }
};

// Reads the records of one directory. `stop` says the tree reading cannot go
// on (the stream has passed the point it would need).
int read_children(ravlo_read *a, iso_reader_state *iso, iso_file *dir,
                  std::vector<iso_file *> &empty_files, bool *stop)
{
    *stop = false;
    const char *name = dir->name.c_str();
    // This also breaks cycles. Once a directory has been read, `position` lies behind it, so a
    // record that points back to it or to an ancestor stops the tree reading here instead of being
    // followed again.
    if (static_cast<uint64_t>(iso->position) > dir->offset) {
        *stop = true;
        return ravlo_fail(&a->archive, RAVLO_WARN, RAVLO_ERRNO_MISC,
                          "Ignoring out-of-order directory (%s) %jd > %jd", name,
                          static_cast<intmax_t>(iso->position), static_cast<intmax_t>(dir->offset));
    }
    if (dir->offset + dir->size > iso->volume_bytes) {
        *stop = true;
        return ravlo_fail(&a->archive, RAVLO_WARN, RAVLO_ERRNO_MISC,
                          "Directory is beyond end-of-media: %s", name);
    }
    // Only a hostile image gets here; its other directories are still read.
    if (dir->size > ISO_DIRECTORY_LIMIT)
        return ravlo_corrupt(&a->archive, RAVLO_WARN, "Ignoring directory of %ju bytes: %s",
                             static_cast<uintmax_t>(dir->size), name);
    // The depth comes from the parent's at parsing time. The directory is still delivered as an
    // entry, without its children.
    if (dir->depth >= ISO_PATH_DEPTH_LIMIT)
        return ravlo_corrupt(&a->archive, RAVLO_WARN, "Ignoring directory nested too deep: %s",
                             name);

    int status = advance_to(a, iso, dir->offset);
    if (status != RAVLO_OK)
        return status;
    uint64_t bytes = blocks_for(dir->size, iso->block_size) * iso->block_size;
    ssize_t available = 0;
    // A directory of zero bytes has no buffer and no children and is not an error; the loop over
    // its blocks does not run.
    const unsigned char *p = bytes > 0 ? ahead(a, bytes, &available) : nullptr;
    if (bytes > 0 && p == nullptr)
        return short_directory(a, available);
    // The block stays in the look-ahead buffer until the next look-ahead;
    // the position moves first so that no continuation area can point back
    // into the directory just read.
    __ravlo_read_consume(a, static_cast<int64_t>(bytes));
    iso->position += static_cast<int64_t>(bytes);

    child_filer filer{iso, empty_files};
    // Nothing in this loop may look ahead in the input, because `p` would then go stale. Reading
    // the continuation areas is left to the call after the loop.
    for (uint64_t block = 0; block < bytes; block += iso->block_size) {
        const unsigned char *b = p + block;
        size_t at = 0;
        // A record does not cross a block boundary. A zero length byte marks the unused rest of a
        // block, and a length larger than that rest ends the block too: at byte 2000 of 2048, a
        // record of 60 bytes does not fit in the 48 left.
        while (at < iso->block_size && b[at] != 0 && b[at] <= iso->block_size - at) {
            std::span<const unsigned char> record(b + at, b[at]);
            at += b[at];
            if (is_self_or_parent(record))
                continue;
            iso_file *child = nullptr;
            status = parse_file_info(a, iso, dir, record, &child);
            if (status != RAVLO_OK)
                return RAVLO_FATAL;
            filer.add(child);
        }
    }
    // Continuation areas between here and the next thing to read.
    uint64_t limit = iso->pending_files.empty() ? UINT64_MAX : iso->pending_files.top_key();
    // The limit is the offset of the next pending record, or the largest value when none is
    // pending. Reading beyond it would pass data that the stream cannot return to.
    return iso_read_continuations(a, iso, limit) == RAVLO_OK ? RAVLO_OK : RAVLO_FATAL;
}

bool is_rr_moved_name(const std::string &name) { return name == "rr_moved" || name == ".rr_moved"; }

void file_directory(iso_reader_state *iso, iso_file *dir)
{
    // Sorts a directory that has been read into one of three places: the relocation directory is
    // set aside, relocated directories wait for their link, and the others are ready for delivery.
    // Only a direct child of the root can be the relocation directory, and the first match is
    // kept.
    bool below_root = dir->parent != nullptr && dir->parent->parent == nullptr;
    if (iso->seen_rockridge && below_root && iso->rr_moved_dir == nullptr &&
        is_rr_moved_name(dir->name))
        iso->rr_moved_dir = dir;
    else if (dir->relocated)
        iso->relocated_dirs.push(dir->offset, dir);
    else
        enqueue(iso, dir);
}

// True when `dir` is `start` or one of its ancestors, or when the chain is
// too deep to tell: moving `dir` below `start` would then make a loop.
bool is_ancestor_or_self(const iso_file *dir, const iso_file *start)
{
    // Counts the steps as well as comparing, so the walk ends even on a very long chain. Giving up
    // answers true, which makes the caller refuse the move.
    unsigned depth = 0;
    for (const iso_file *f = start; f != nullptr; f = f->parent) {
        if (f == dir || ++depth > ISO_PATH_DEPTH_LIMIT)
            return true;
    }
    return false;
}

// Moves the relocated directory that a "CL" link points to below the link's
// parent. Relocated directories before the target have no link left: they
// stay where they are.
int relocate(ravlo_read *a, iso_reader_state *iso, iso_file *link)
{
    // Links and relocated directories both come off their heaps in rising order of offset, so one
    // pass pairs them. With directories at 300 and 500 and a link to 500, the one at 300 is queued
    // where it is and the one at 500 is moved.
    uint64_t target = link->child_link_offset;
    while (!iso->relocated_dirs.empty() && iso->relocated_dirs.top_key() < target)
        enqueue(iso, iso->relocated_dirs.pop());
    // No directory lies at the target, so the link is dropped without a warning.
    if (iso->relocated_dirs.empty() || iso->relocated_dirs.top_key() != target)
        return RAVLO_OK;
    iso_file *dir = iso->relocated_dirs.top();
    iso_file *parent = link->parent;
    // The directory stays on the heap when the move is refused. A later link to the same offset
    // may still claim it; otherwise place_relocated() queues it under its present parent.
    if (parent == nullptr || is_ancestor_or_self(dir, parent))
        return ravlo_corrupt(&a->archive, RAVLO_WARN,
                             "Ignoring relocation of directory %s below itself", dir->name.c_str());
    iso->relocated_dirs.pop();
    // The directory was counted below the parent it was listed under, so that count goes down as
    // the new one goes up. Both counts end up in the link counts that deliver() reports.
    if (dir->parent != nullptr && dir->parent->subdir_count > 0)
        --dir->parent->subdir_count;
    dir->parent = parent;
    ++parent->subdir_count;
    enqueue_after(iso, parent, dir);
    return RAVLO_OK;
}

// Puts the relocated directories in place once the whole tree is known.
int place_relocated(ravlo_read *a, iso_reader_state *iso)
{
    // Statuses are combined with std::min here and elsewhere in the reader: a more serious code
    // has a lower value, so a warning outlasts a later success.
    int status = RAVLO_OK;
    iso_file *moved = iso->rr_moved_dir;
    if (moved != nullptr) {
        while (!iso->child_links.empty())
            status = std::min(status, relocate(a, iso, iso->child_links.pop()));
        // Once the links have taken their directories away, a relocation directory without
        // subdirectories is not listed, and its parent loses one from its count. With some left,
        // it is delivered like any other.
        if (moved->subdir_count > 0)
            enqueue(iso, moved);
        else if (moved->parent != nullptr && moved->parent->subdir_count > 0)
            --moved->parent->subdir_count;
    }
    // What no link claimed (or no relocation directory holds) is delivered
    // where it is: its contents are listed below it.
    while (!iso->relocated_dirs.empty())
        enqueue(iso, iso->relocated_dirs.pop());
    return status;
}

int read_entries(ravlo_read *a, iso_reader_state *iso)
{
    int status = RAVLO_OK;
    std::vector<iso_file *> empty_files;
    // Directories are read in the order of their extents, and reading one may push more. The loop
    // ends when the lowest pending record is a file, since reading on would pass that file's data.
    while (!iso->pending_files.empty() && iso->pending_files.top()->is_directory()) {
        iso_file *dir = iso->pending_files.pop();
        bool stop = false;
        int r = read_children(a, iso, dir, empty_files, &stop);
        if (r == RAVLO_FATAL)
            return r;
        status = std::min(status, r);
        // A directory whose children could not be read is still an entry.
        file_directory(iso, dir);
        if (stop)
            break;
    }
    // Continuation areas that lie before the first remaining record must be read now, while the
    // stream has not yet reached that record.
    uint64_t limit = iso->pending_files.empty() ? UINT64_MAX : iso->pending_files.top_key();
    if (iso_read_continuations(a, iso, limit) != RAVLO_OK)
        return RAVLO_FATAL;
    // With the directory loop over, empty files can join the others without cutting it short.
    for (iso_file *f : empty_files)
        iso->pending_files.push(f->offset, f);
    return std::min(status, place_relocated(a, iso));
}

// Reads the first record of a root directory: the directory's own record,
// which carries the SUSP "SP" mark. Its identifier is one byte, never UTF-16.
int read_root(ravlo_read *a, iso_reader_state *iso, iso_root_location root, iso_file **out)
{
    // Uses the fixed sector size, which volume_fields_ok() has made equal to the block size of the
    // volume.
    uint64_t offset = uint64_t{root.location} * SECTOR;
    if (offset < static_cast<uint64_t>(iso->position) || root.length > ISO_DIRECTORY_LIMIT)
        return invalid_record(a, "Invalid location of extent of file");
    int status = advance_to(a, iso, offset);
    if (status != RAVLO_OK)
        return status;
    ssize_t available = 0;
    // At least one byte is requested so that the length byte can be read even when the root claims
    // to be empty. The data is not consumed: read_children() later reads the same block from its
    // start.
    const unsigned char *p = ahead(a, std::max<size_t>(root.length, 1), &available);
    if (p == nullptr)
        return short_directory(a, available);
    if (p[0] > root.length)
        return invalid_record(a, "Invalid length of directory record");
    int level = iso->joliet_level;
    // Switched off for this one record and put back before the status is looked at, so a failure
    // does not lose the level.
    iso->joliet_level = 0;
    status = parse_file_info(a, iso, nullptr, std::span<const unsigned char>(p, p[0]), out);
    iso->joliet_level = level;
    return status;
}

int read_tree(ravlo_read *a, iso_reader_state *iso)
{
    if (a->archive.format_code == 0) {
        a->archive.format_code = RAVLO_FORMAT_ISO9660;
        a->archive.format_name = "ISO9660";
    }
    if (!iso->opt_joliet)
        iso->joliet_level = 0;
    // The root that lies first has to be read first, as there is no way back. If that is the
    // Joliet root, its tree is used and the primary root is not consulted.
    bool joliet_first =
        iso->joliet_level != 0 && iso->joliet_root.location < iso->primary_root.location;
    iso_file *root = nullptr;
    int status = read_root(a, iso, joliet_first ? iso->joliet_root : iso->primary_root, &root);
    if (status != RAVLO_OK)
        return status;
    // With the primary root first, Rock Ridge wins over Joliet. Without Rock Ridge, the Joliet
    // root replaces the primary one: with roots at blocks 20 and 24, both records are read and the
    // tree starts from the one at 24.
    if (!joliet_first) {
        if (iso->seen_rockridge) {
            iso->joliet_level = 0;
        } else if (iso->joliet_level != 0) {
            status = read_root(a, iso, iso->joliet_root, &root);
            if (status != RAVLO_OK)
                return status;
        }
    }
    // The root is the one record that starts the loop in read_entries(); everything else is found
    // through it.
    iso->pending_files.push(root->offset, root);
    if (iso->seen_rockridge) {
        a->archive.format_code = RAVLO_FORMAT_ISO9660_ROCKRIDGE;
        a->archive.format_name = "ISO9660 with Rockridge extensions";
    }
    return read_entries(a, iso);
}

// ---- Choosing the next entry ---------------------------------------------------------------

// A directory is delivered after its parent: one taken too early waits
// right behind it.
iso_file *take_ready(iso_reader_state *iso)
{
    // Expects a queue that is not empty. From a queue of child, parent, other, the child is put
    // back behind its parent, the parent is returned, and the child follows on the next call, when
    // its parent is no longer queued. The loop ends because parent chains have no cycles, which
    // relocate() preserves.
    for (;;) {
        iso_file *f = dequeue(iso);
        if (f->parent != nullptr && !f->parent->exposed && f->parent->queued) {
            enqueue_after(iso, f->parent, f);
            continue;
        }
        return f;
    }
}

iso_file *next_record(iso_reader_state *iso)
{
    // Ready records go first; a new one is taken from `pending_files` when none is left. So the
    // queue is empty whenever the grouping below fills it.
    if (!iso->ready_queue.empty())
        return take_ready(iso);
    if (iso->pending_files.empty())
        return nullptr;
    iso_file *f = iso->pending_files.pop();
    if (!f->is_regular() || f->link_id == -1)
        return f;
    // The names of one file's data come out together; files without data
    // that lie among them follow.
    std::vector<iso_file *> links{f};
    std::vector<iso_file *> empty;
    while (!iso->pending_files.empty()) {
        iso_file *g = iso->pending_files.top();
        if (g->link_id == -1)
            empty.push_back(iso->pending_files.pop());
        else if (g->link_id == f->link_id)
            links.push_back(iso->pending_files.pop());
        else
            break;
    }
    // The names have to be queued in one run, ahead of the empty files. deliver() compares a
    // record with just the previous file's `link_id`, so an empty file in between would make the
    // next name look like a new file whose data has already passed.
    for (iso_file *g : links) {
        if (links.size() > 1)
            g->nlinks = static_cast<uint32_t>(links.size());
        enqueue(iso, g);
    }
    for (iso_file *g : empty)
        enqueue(iso, g);
    return take_ready(iso);
}

// The path from the root: "." for the root itself, no "./" before the
// others. False when it is deeper or longer than a sane tree.
bool build_pathname(const iso_file *f, std::string &path)
{
    // Parts are collected from the leaf upwards and joined in reverse. The root adds nothing to
    // the path of the others, because the walk stops at a record without a parent. For "a/bc/d"
    // the length is 1 for "d", then 3 for "bc" and 2 for "a", each with its slash: 6 in all.
    std::vector<std::string_view> parts;
    parts.push_back(f->parent == nullptr || f->name.empty() ? std::string_view(".") : f->name);
    size_t length = parts.back().size();
    for (const iso_file *g = f->parent; g != nullptr && g->parent != nullptr && !g->name.empty();
         g = g->parent) {
        parts.push_back(g->name);
        length += g->name.size() + 1;
        if (parts.size() > ISO_PATH_DEPTH_LIMIT || length > ISO_PATH_LENGTH_LIMIT)
            return false;
    }
    path.clear();
    for (auto part = parts.rbegin(); part != parts.rend(); ++part) {
        if (!path.empty())
            path += '/';
        path += *part;
    }
    return length <= ISO_PATH_LENGTH_LIMIT;
}

bool beyond_media(const iso_reader_state *iso, const iso_file *f)
{
    // `extents` is filled for multi-extent files alone. Their `size` is the sum of all extents,
    // which need not be adjacent, so each is checked by itself.
    if (f->extents.empty())
        return f->offset + f->size > iso->volume_bytes;
    for (const iso_extent &e : f->extents)
        if (e.offset + e.size > iso->volume_bytes)
            return true;
    return false;
}

void set_entry_fields(ravlo_entry *entry, const iso_file *f, const std::string &path)
{
    ravlo_entry_set_mode(entry, static_cast<mode_t>(f->mode));
    ravlo_entry_set_uid(entry, f->uid);
    ravlo_entry_set_gid(entry, f->gid);
    ravlo_entry_set_nlink(entry, f->nlinks);
    // Unset explicitly, so that an entry used before does not keep the time of another file.
    if (f->has_birthtime)
        ravlo_entry_set_birthtime(entry, static_cast<time_t>(f->birthtime), 0);
    else
        ravlo_entry_unset_birthtime(entry);
    ravlo_entry_set_mtime(entry, static_cast<time_t>(f->mtime), 0);
    ravlo_entry_set_ctime(entry, static_cast<time_t>(f->ctime), 0);
    ravlo_entry_set_atime(entry, static_cast<time_t>(f->atime), 0);
    ravlo_entry_set_rdev(entry, static_cast<dev_t>(f->rdev));
    ravlo_entry_set_size(entry, static_cast<int64_t>(f->size));
    ravlo_entry_copy_pathname(entry, path.c_str());
    if (!f->symlink.empty())
        ravlo_entry_copy_symlink(entry, f->symlink.c_str());
}

// Sets up the entry for one record. RAVLO_FAILED here means the record is
// not delivered at all (its path is unusable); the caller goes on.
int deliver(ravlo_read *a, iso_reader_state *iso, iso_file *f, ravlo_entry *entry)
{
    // The path is built in the shared `path_text`, which next_extent() also uses for its message.
    // This comes first so that a rejected record changes neither `current` nor the position in the
    // input.
    if (!build_pathname(f, iso->path_text))
        return ravlo_corrupt(&a->archive, RAVLO_FAILED, "Ignoring %s: path name too long or too deep",
                             f->name.c_str());
    int status = RAVLO_OK;
    bool directory = f->is_directory();
    // The extent of an empty record may be arbitrary, so the present position takes its place.
    if (f->size == 0)
        f->offset = static_cast<uint64_t>(iso->position);
    iso->current = f;
    iso->data_offset = 0;
    iso->zisofs.active = false;
    iso->has_data = !directory && f->size > 0;
    // The entry is still delivered with its size and a warning; clearing `has_data` makes
    // iso_read_data() report the end of the data at once.
    if (iso->has_data && beyond_media(iso, f)) {
        status = ravlo_fail(&a->archive, RAVLO_WARN, RAVLO_ERRNO_MISC,
                            "File is beyond end-of-media: %s", f->name.c_str());
        iso->has_data = false;
    }
    if (iso->has_data && advance_to(a, iso, f->offset) != RAVLO_OK)
        return RAVLO_FATAL;

    set_entry_fields(entry, f, iso->path_text);
    // Another name for the file delivered before it. The return skips the update of
    // `previous_path`, so a third name also links to the first one, the entry that carried the
    // data.
    if (!directory && f->link_id != -1 && f->link_id == iso->previous_link_id) {
        ravlo_entry_copy_hardlink(entry, iso->previous_path.c_str());
        ravlo_entry_set_size(entry, 0);
        iso->has_data = false;
        iso->bytes_remaining = 0;
        return status;
    }
    // advance_to() does not move for an offset already passed, so this is where a file whose data
    // overlaps or precedes what was read is noticed.
    if (iso->has_data && f->offset < static_cast<uint64_t>(iso->position)) {
        status = ravlo_fail(&a->archive, RAVLO_WARN, RAVLO_ERRNO_MISC,
                            "Ignoring out-of-order file @%" PRIx32 " (%s) %jd < %jd", f->serial,
                            iso->path_text.c_str(), static_cast<intmax_t>(f->offset),
                            static_cast<intmax_t>(iso->position));
        iso->has_data = false;
    }
    if (f->zisofs && f->is_regular()) {
        // The entry shows `zisofs_size`, whereas `bytes_remaining` below still counts the bytes
        // stored in the image.
        ravlo_entry_set_size(entry, static_cast<int64_t>(f->zisofs_size));
        if (iso->has_data)
            iso_zisofs_start(iso->zisofs, *f);
    }
    // Directories leave the remembered file alone, so one that comes between two names of a file
    // does not break the hard link.
    if (!directory) {
        iso->previous_link_id = f->link_id;
        iso->previous_path = iso->path_text;
    }
    iso->current_extent = 0;
    // For a multi-extent file this covers the first extent; next_extent() loads the size of each
    // following one.
    iso->bytes_remaining = !iso->has_data ? 0 : f->extents.empty() ? f->size : f->extents[0].size;
    if (directory) {
        // A directory has its own name, its "." and one ".." for each subdirectory: three
        // subdirectories give 5. The count is final here, since relocation was done while the tree
        // was read. `exposed` then tells take_ready() that the children need not wait.
        ravlo_entry_set_nlink(entry, 2 + f->subdir_count);
        f->exposed = true;
    }
    return status;
}

// ---- Format operations ---------------------------------------------------------------------

int iso_read_header(ravlo_read *a, ravlo_entry *entry)
{
    iso_reader_state *iso = iso_state_of(a);
    int status = RAVLO_OK;
    if (!iso->tree_read) {
        // Set before the reading starts, so the tree is not read a second time after a failure. A
        // warning from the tree is kept in `status` and returned with the first entry.
        iso->tree_read = true;
        status = read_tree(a, iso);
        if (status == RAVLO_FATAL)
            return status;
    }
    for (;;) {
        iso_file *f = next_record(iso);
        if (f == nullptr)
            return RAVLO_EOF;
        int r = deliver(a, iso, f, entry);
        if (r == RAVLO_FAILED) {
            // The message stays for the next entry delivered.
            status = RAVLO_WARN;
            // The next record fills the same entry, which must start out empty.
            ravlo_entry_clear(entry);
            continue;
        }
        return std::min(r, status);
    }
}

int empty_block(const void **buffer, size_t *size, int64_t *offset, int64_t at, int status)
{
    *buffer = nullptr;
    *size = 0;
    *offset = at;
    return status;
}

// Moves to the next extent of a multi-extent file when the current one is
// done.
int next_extent(ravlo_read *a, iso_reader_state *iso)
{
    const iso_file *f = iso->current;
    // A loop rather than a single step, because an extent of zero bytes leaves `bytes_remaining`
    // at 0 and the one after it is then needed.
    while (iso->has_data && iso->bytes_remaining == 0 && iso->current_extent + 1 < f->extents.size()) {
        const iso_extent &e = f->extents[++iso->current_extent];
        if (e.offset < static_cast<uint64_t>(iso->position)) {
            // After the warning, the next read finds no data left and reports the end of the file,
            // although later extents may remain.
            iso->has_data = false;
            return ravlo_fail(&a->archive, RAVLO_WARN, RAVLO_ERRNO_MISC,
                              "Ignoring out-of-order file (%s) %jd < %jd", iso->path_text.c_str(),
                              static_cast<intmax_t>(e.offset), static_cast<intmax_t>(iso->position));
        }
        if (advance_to(a, iso, e.offset) != RAVLO_OK)
            return RAVLO_FATAL;
        iso->bytes_remaining = e.size;
    }
    return RAVLO_OK;
}

int iso_read_data(ravlo_read *a, const void **buffer, size_t *size, int64_t *offset)
{
    iso_reader_state *iso = iso_state_of(a);
    // Comes before anything else so that the code below, zisofs included, finds `bytes_remaining`
    // and `position` set for the extent to read.
    int status = next_extent(a, iso);
    if (status != RAVLO_OK)
        return empty_block(buffer, size, offset, iso->data_offset, status);
    if (iso->zisofs.active)
        return iso_zisofs_read(a, iso, buffer, size, offset);
    if (!iso->has_data || iso->bytes_remaining == 0)
        return empty_block(buffer, size, offset, iso->data_offset, RAVLO_EOF);

    ssize_t available = 0;
    // Asks for one byte and takes whatever is buffered. The caller gets a pointer into that
    // buffer, not a copy, so it holds until the next look-ahead.
    const void *p = __ravlo_read_ahead(a, 1, &available);
    if (p == nullptr) {
        if (available < 0)
            return RAVLO_FATAL;
        return ravlo_fail(&a->archive, RAVLO_FATAL, RAVLO_ERRNO_MISC, "Truncated input file");
    }
    // Capped at the current extent: with 65536 bytes buffered and 5000 remaining, 5000 are handed
    // out.
    uint64_t n = std::min<uint64_t>(static_cast<uint64_t>(available), iso->bytes_remaining);
    *buffer = p;
    *size = static_cast<size_t>(n);
    *offset = iso->data_offset;
    // `data_offset` counts within the file and runs on across extents, while `position` counts
    // within the image. Both must move by exactly what is consumed, or later skips would land in
    // the wrong place.
    iso->data_offset += static_cast<int64_t>(n);
    iso->position += static_cast<int64_t>(n);
    iso->bytes_remaining -= n;
    __ravlo_read_consume(a, static_cast<int64_t>(n));
    return RAVLO_OK;
}

// The next header skips forward to its own data.
int iso_read_data_skip(ravlo_read *) { return RAVLO_OK; }

bool is_off_value(const char *value)
{
    return strcmp(value, "off") == 0 || strcmp(value, "ignore") == 0 ||
           strcmp(value, "disable") == 0 || strcmp(value, "0") == 0;
}

int iso_options(ravlo_read *a, const char *key, const char *value)
{
    iso_reader_state *iso = iso_state_of(a);
    // Takes effect in read_tree(), which drops the Joliet level found by the bid when the option
    // is off. A missing value turns it off, as do the words in is_off_value().
    if (strcmp(key, "joliet") == 0) {
        iso->opt_joliet = value != nullptr && !is_off_value(value);
        return RAVLO_OK;
    }
    if (strcmp(key, "rockridge") == 0 || strcmp(key, "Rockridge") == 0) {
        iso->opt_rockridge = value != nullptr;
        return RAVLO_OK;
    }
    // An unknown key changes nothing and is answered with a warning code, without setting a
    // message.
    return RAVLO_WARN;
}

int iso_cleanup(ravlo_read *a)
{
    iso_reader_state *iso = iso_state_of(a);
    // The pointer is cleared at the end, so a repeated call finds null here and does nothing.
    if (iso == nullptr)
        return RAVLO_OK;
    int status = RAVLO_OK;
    if (!iso->zisofs.stream.end())
        status = ravlo_fail(&a->archive, RAVLO_FATAL, RAVLO_ERRNO_MISC,
                            "Failed to clean up zlib decompressor");
    // The state is freed even when zlib reports a failure; the status still tells the caller. The
    // registered records go with it, as the heaps and the queue hold plain pointers to them.
    delete iso;
    a->format->data = nullptr;
    return status;
}

} // namespace

extern "C" int ravlo_read_support_format_iso9660(struct ravlo *_a)
{
    __ravlo_check_magic(_a, RAVLO_READ_MAGIC, RAVLO_STATE_NEW, "ravlo_read_support_format_iso9660");
    // The non-throwing form turns a lack of memory into an error code, as no exception should
    // cross the C interface.
    auto *iso = new (std::nothrow) iso_reader_state;
    if (iso == nullptr)
        return ravlo_fail(_a, RAVLO_FATAL, ENOMEM, "Can't allocate iso9660 data");
    int r = __ravlo_read_register_format(ravlo_read_cast(_a), iso, "iso9660", iso_bid, iso_options,
                                         iso_read_header, iso_read_data, iso_read_data_skip,
                                         iso_cleanup);
    // When registration fails the state still belongs to this function and is freed here. After
    // success, iso_cleanup() frees it through the format's data pointer.
    if (r != RAVLO_OK)
        delete iso;
    return r;
}
