// The ISO 9660 reader's private state, shared by its three parts: the
// volume and directory reader, the SUSP and Rock Ridge parser, and the
// zisofs decoder.
#ifndef RAVLO_READ_FORMAT_ISO9660_H_INCLUDED
#define RAVLO_READ_FORMAT_ISO9660_H_INCLUDED

#include <algorithm>
#include <cstdint>
#include <deque>
#include <list>
#include <span>
#include <string>
#include <vector>
#include <zlib.h>

#include "core/ravlo_owners.h"
#include "read/ravlo_read_private.h"

// Limits on what a hostile image can make the reader do.
// A directory larger than this is not read (real ones hold a few thousand
// records in a few hundred KiB).
constexpr uint64_t ISO_DIRECTORY_LIMIT = uint64_t{16} << 20;
// Path names deeper or longer than this are not delivered.
constexpr unsigned ISO_PATH_DEPTH_LIMIT = 1024;
constexpr size_t ISO_PATH_LENGTH_LIMIT = 65536;
// Continuation areas one directory record may chain, and their bytes.
constexpr unsigned ISO_CE_HOP_LIMIT = 128;
constexpr uint64_t ISO_CE_BYTE_LIMIT = 256 * 1024;

struct iso_extent {
    uint64_t offset;
    uint64_t size;
};

// One directory record parsed: a file, a directory, or a Rock Ridge link to
// a relocated directory.
struct iso_file {
    iso_file *parent = nullptr;
    uint32_t subdir_count = 0; // directories directly below
    uint32_t serial = 0;       // tells records apart in messages
    unsigned depth = 0;        // of the ISO 9660 tree, the root being 0

    uint64_t offset = 0; // of the data: extent location x block size
    uint64_t size = 0;   // for a multi-extent file, the sum of its extents

    bool relocated = false;      // "RE": a directory moved out of a deep tree
    bool has_child_link = false; // "CL": where the real directory lies
    uint64_t child_link_offset = 0;

    bool has_birthtime = false;
    int64_t birthtime = 0, mtime = 0, atime = 0, ctime = 0;
    uint64_t rdev = 0;
    uint32_t mode = 0, uid = 0, gid = 0, nlinks = 0;
    // The data identity that makes hard links: the extent location, or the
    // Rock Ridge file serial number; -1 for a file without content.
    int64_t link_id = -1;

    std::string name;
    bool name_continues = false;
    std::string symlink;
    bool symlink_continues = false;
    // The separator owed before the next symbolic-link component, which
    // may come in the next "SL" entry.
    bool symlink_separator = false;

    bool zisofs = false;
    uint8_t zisofs_log2_block = 0;
    uint64_t zisofs_size = 0;

    bool multi_extent = false;
    std::vector<iso_extent> extents;

    // Continuation areas read for this record so far, and where the next
    // one may start: each must lie after the last, so none is read twice.
    unsigned ce_hops = 0;
    uint64_t ce_bytes = 0;
    uint64_t ce_next_start = 0;

    bool exposed = false; // the directory has been delivered
    bool queued = false;  // in the ready queue, at queue_position
    std::list<iso_file *>::iterator queue_position{};

    uint32_t file_type() const { return mode & RAVLO_IFMT; }
    bool is_directory() const { return file_type() == RAVLO_IFDIR; }
    bool is_regular() const { return file_type() == RAVLO_IFREG; }
};

// A min-heap of values by a 64-bit image offset. Equal offsets come out in
// the order they went in, so the listing follows the directories' order.
template <typename T>
class iso_heap {
public:
    bool empty() const { return nodes_.empty(); }
    uint64_t top_key() const { return nodes_.front().key; }
    const T &top() const { return nodes_.front().value; }
    void push(uint64_t key, T value)
    {
        nodes_.push_back({key, next_order_++, value});
        std::push_heap(nodes_.begin(), nodes_.end(), later);
    }
    T pop()
    {
        std::pop_heap(nodes_.begin(), nodes_.end(), later);
        T value = nodes_.back().value;
        nodes_.pop_back();
        return value;
    }

private:
    struct node {
        uint64_t key;
        uint64_t order;
        T value;
    };
    static bool later(const node &a, const node &b)
    {
        return a.key != b.key ? a.key > b.key : a.order > b.order;
    }
    std::vector<node> nodes_;
    uint64_t next_order_ = 0;
};

// A continuation area waiting for its block to come by.
struct iso_ce_request {
    iso_file *file;
    uint32_t area_offset; // within the block
    uint32_t area_size;
};

// The zisofs decoder of the current entry.
struct iso_zisofs_state {
    bool active = false;
    unsigned log2_block = 0;
    uint64_t uncompressed_size = 0;
    uint64_t stored_size = 0; // the compressed file's size on the image
    bool ready = false;       // header and block pointers read
    unsigned char header[16] = {};
    size_t header_fill = 0;
    std::vector<unsigned char> pointer_bytes;
    size_t pointers_needed = 0;
    std::vector<uint32_t> pointers;
    size_t next_pointer = 0;
    bool in_block = false;
    uint64_t block_remaining = 0; // compressed bytes left in the block
    uint64_t block_output = 0;    // bytes the block has produced
    uint64_t block_limit = 0;     // and the most it may produce
    bool block_ended = false;     // its zlib stream is complete
    uint64_t consumed = 0;        // compressed bytes of the file consumed
    uint64_t produced = 0;        // uncompressed bytes delivered
    std::vector<unsigned char> output;
    stream_owner<z_stream, inflateEnd> stream;
};

struct iso_root_location {
    uint32_t location = 0;
    uint32_t length = 0;
};

struct iso_reader_state {
    bool opt_joliet = true;
    bool opt_rockridge = true;

    // From the volume descriptors, filled by the bid.
    uint32_t block_size = 0;
    uint32_t volume_blocks = 0;
    uint64_t volume_bytes = 0;
    bool have_primary = false;
    iso_root_location primary_root;
    iso_root_location joliet_root;
    int joliet_level = 0; // 0 none, else 1 to 3

    // Shared with the Rock Ridge parser.
    bool seen_susp = false;
    uint8_t susp_skip = 0;
    bool seen_rockridge = false;
    iso_heap<iso_ce_request> ce_requests;

    // Image bytes consumed so far: the reader only ever moves forward.
    int64_t position = 0;
    bool tree_read = false;
    int tree_status = RAVLO_OK; // a warning of the tree reading, for the first entry

    iso_heap<iso_file *> pending_files;  // by data offset
    iso_heap<iso_file *> relocated_dirs; // by offset
    iso_heap<iso_file *> child_links;    // by the offset of the real directory
    std::list<iso_file *> ready_queue;
    iso_file *rr_moved_dir = nullptr;
    std::deque<iso_file> registered_files;

    std::string path_text;
    int64_t previous_link_id = -1;
    std::string previous_path;

    // The entry being read.
    iso_file *current = nullptr;
    uint64_t bytes_remaining = 0; // of the current extent
    int64_t data_offset = 0;      // within the entry
    size_t current_extent = 0;
    bool has_data = false;

    iso_zisofs_state zisofs;
};

inline iso_reader_state *iso_state_of(ravlo_read *a)
{
    return static_cast<iso_reader_state *>(a->format->data);
}

// Rock Ridge (ravlo_read_support_format_iso9660_rockridge.cpp).
// Parses the system use area of a record, after the SP detection on the
// root's record; RAVLO_OK or RAVLO_FATAL.
int iso_parse_system_use(ravlo_read *, iso_reader_state *, iso_file *,
                         std::span<const unsigned char> area, bool is_root);
// Reads the continuation areas whose blocks lie from the current position
// up to `limit` (an image offset), skipping forward to them.
int iso_read_continuations(ravlo_read *, iso_reader_state *, uint64_t limit);

// zisofs (ravlo_read_support_format_iso9660_zisofs.cpp).
void iso_zisofs_start(iso_zisofs_state &, const iso_file &);
int iso_zisofs_read(ravlo_read *, iso_reader_state *, const void **buffer, size_t *size,
                    int64_t *offset);

#endif
