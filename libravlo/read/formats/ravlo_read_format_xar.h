// The xar reader's records and state, shared by its three parts: the reader
// (ravlo_read_support_format_xar.cpp), the table-of-contents parser
// (..._xar_toc.cpp) and the decoders and checksums of stored bytes
// (..._xar_decode.cpp).
#ifndef RAVLO_READ_FORMAT_XAR_H_INCLUDED
#define RAVLO_READ_FORMAT_XAR_H_INCLUDED

#include <array>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <bzlib.h>
#include <lzma.h>
#include <openssl/evp.h>
#include <zlib.h>

#include "core/ravlo_owners.h"
#include "core/ravlo_xar_layout.h"
#include "read/ravlo_read_private.h"

namespace ravlo_xar {

// A checksum the table of contents gives: its algorithm and the bytes of
// its hexadecimal text (length -1 when the text was not hexadecimal).
struct xar_checksum {
    int algorithm = CHECKSUM_NONE;
    int length = 0;
    std::array<unsigned char, MAX_DIGEST_LENGTH> value{};
};

// Where a piece of stored bytes lies in the heap and how it is encoded;
// file data and extended attributes are described alike.
struct xar_stored {
    int64_t length = 0; // stored (encoded) bytes
    int64_t offset = 0; // from the start of the heap
    int64_t size = 0;   // bytes after decoding
    int encoding = ENCODING_NONE;
    xar_checksum archived_sum;  // of the stored bytes
    xar_checksum extracted_sum; // of the decoded bytes
};

// An encoding named by a style this reader does not decode.
constexpr int ENCODING_UNSUPPORTED = -1;

struct xar_xattr {
    uint64_t id = 0;
    std::string name;
    std::string fstype;
    xar_stored stored;
};

// Which properties the table of contents gave for a file.
enum presence : unsigned {
    HAS_DATA = 0x1,
    HAS_PATHNAME = 0x2,
    HAS_SYMLINK = 0x4,
    HAS_TIME = 0x8,
    HAS_UID = 0x10,
    HAS_GID = 0x20,
    HAS_MODE = 0x40,
    HAS_TYPE = 0x80,
    HAS_DEV = 0x100,
    HAS_DEVMAJOR = 0x200,
    HAS_DEVMINOR = 0x400,
    HAS_INO = 0x800,
    HAS_FFLAGS = 0x1000,
    HAS_XATTR = 0x2000,
    HAS_ACL = 0x4000,
};

// One file element of the table of contents. Records live until the
// archive is closed: children and hard links refer to them, and a path is
// built from the names up the chain of parents when its header is read.
struct xar_file {
    xar_file *parent = nullptr;
    unsigned subdirs = 0;
    unsigned present = 0;
    uint64_t id = 0;
    xar_stored data;
    std::string name; // this element's own name, decoded
    size_t path_length = 0;
    std::string symlink;
    time_t ctime = 0, mtime = 0, atime = 0;
    std::string uname, gname;
    uint32_t uid = 0, gid = 0;
    uint32_t mode = 0100000; // file type; permissions only when HAS_MODE
    uint64_t dev = 0, devmajor = 0, devminor = 0;
    int64_t ino = 0;
    std::string fflags_text;
    uint64_t link_id = 0; // the original this file is a hard link to, 0 if none
    unsigned nlink = 1;
    const xar_file *hardlink = nullptr; // the original, for a hard link
    std::vector<xar_xattr> xattrs;      // in ascending id
};

// A SHA-1 or MD5 context (or none) fed the bytes of one stream.
class xar_digest {
public:
    // False when the library cannot set up the algorithm.
    bool init(int algorithm);
    void update(const void *data, size_t size);
    // Finishes the digest; true when it equals `expected` (always for none).
    bool finish_matches(const xar_checksum &expected);

private:
    int algorithm_ = CHECKSUM_NONE;
    c_owner<EVP_MD_CTX, EVP_MD_CTX_free> context_;
};

// The decoder of one encoded stream at a time (zlib, bzip2, lzma, xz); its
// library streams are kept from one stream to the next.
class xar_decoder {
public:
    int encoding() const { return encoding_; }
    // Sets up for a new stream; a status, with the error set on failure.
    int init(struct ravlo *, int encoding);
    // Decodes from `in` (at most *in_size bytes) into `out` (room for
    // *out_size); on return they hold the bytes consumed and produced.
    // `last_input` says that no input follows what is offered. Input after
    // the end of the encoded stream is consumed and produces nothing.
    int decode(struct ravlo *, const unsigned char *in, size_t *in_size, unsigned char *out,
               size_t *out_size, bool last_input);
    // Ends the library streams; RAVLO_OK or RAVLO_FATAL.
    int end(struct ravlo *);

private:
    int encoding_ = ENCODING_NONE;
    bool stream_ended_ = false;
    stream_owner<z_stream, inflateEnd> zlib_;
    stream_owner<bz_stream, BZ2_bzDecompressEnd> bzip2_;
    stream_owner<lzma_stream, lzma_end> lzma_;
};

constexpr size_t DECODE_BUFFER_SIZE = 32768;

struct xar_reader_state {
    int64_t position = 0;  // archive bytes consumed
    int64_t heap_base = 0; // where the heap begins
    bool end_of_file = false;
    bool toc_read = false;
    std::array<unsigned char, DECODE_BUFFER_SIZE> decode_buffer{};

    // The table of contents while it is read.
    int64_t toc_remaining = 0;    // compressed bytes not yet read
    int64_t toc_total = 0;        // XML bytes produced
    int64_t toc_length = 0;       // XML bytes the header declares
    bool toc_input_failed = false; // the input callback has set the error
    int64_t toc_checksum_offset = 0, toc_checksum_size = 0;

    xar_decoder decoder;
    xar_digest archived_digest, extracted_digest;

    // Every record, in declaration order, and the files in delivery order
    // (ascending id; equal ids in declaration order).
    std::vector<std::unique_ptr<xar_file>> files;
    std::vector<xar_file *> queue;
    size_t queue_next = 0;
    size_t records = 0; // files and attributes, against MAX_RECORDS
    xar_file *current_file = nullptr;
    xar_xattr *current_xattr = nullptr;
    std::vector<xar_file *> link_originals;
    std::unordered_map<uint64_t, std::vector<xar_file *>> link_groups;

    // The current entry's data.
    bool entry_init = false;
    bool entry_unreachable = false; // its data lies behind the read position
    int64_t entry_total = 0;        // decoded bytes delivered
    int64_t entry_remaining = 0;    // stored bytes not yet read
    xar_stored entry_data;
};

inline xar_reader_state *xar_state_of(ravlo_read *a)
{
    return static_cast<xar_reader_state *>(a->format->data);
}

// Records offered to the parser: a new file inside the current one (none
// when the table of contents holds too many records, with the error set),
// a new extended attribute of the current file, and a hard link to note.
xar_file *xar_file_new(ravlo_read *, xar_reader_state *, uint64_t id);
xar_xattr *xar_xattr_new(ravlo_read *, xar_reader_state *, uint64_t id);
void xar_add_link(xar_reader_state *, xar_file *);

// The parser's input: up to `size` bytes of XML into `buffer`; 0 at the end
// of the table of contents, -1 on failure (with the error set).
int xar_toc_input(ravlo_read *, xar_reader_state *, char *buffer, int size);

// Parses the whole table of contents into records.
int xar_parse_toc(ravlo_read *, xar_reader_state *);

} // namespace ravlo_xar

#endif
