// The xar container: its 28-byte big-endian header, the codes of the
// encodings and checksum algorithms that the header and the table of
// contents name, and the limits this library keeps to when reading one.
#ifndef RAVLO_XAR_LAYOUT_H_INCLUDED
#define RAVLO_XAR_LAYOUT_H_INCLUDED

#include <cstddef>
#include <cstdint>

#include "core/ravlo_endian.h"

namespace ravlo_xar {

struct field {
    size_t offset;
    size_t width;
};

// Header: magic "xar!", header size, version, the table of contents'
// compressed and uncompressed lengths, and the algorithm of its checksum.
constexpr size_t HEADER_SIZE = 28;
constexpr field MAGIC{0, 4}, HEADER_LENGTH{4, 2}, VERSION{6, 2}, TOC_COMPRESSED{8, 8},
    TOC_UNCOMPRESSED{16, 8}, CHECKSUM_ALGORITHM{24, 4};
constexpr uint32_t MAGIC_VALUE = 0x78617221U; // "xar!"
constexpr uint16_t VERSION_VALUE = 1;

// Encodings of the table of contents, file data and attribute data.
enum encoding : int { ENCODING_NONE = 0, ENCODING_GZIP = 1, ENCODING_BZIP2 = 2, ENCODING_LZMA = 3,
                      ENCODING_XZ = 4 };

// Checksum algorithms, and the length of each one's digest.
enum checksum_algorithm : int { CHECKSUM_NONE = 0, CHECKSUM_SHA1 = 1, CHECKSUM_MD5 = 2 };
constexpr size_t SHA1_LENGTH = 20;
constexpr size_t MD5_LENGTH = 16;
constexpr size_t MAX_DIGEST_LENGTH = SHA1_LENGTH;

constexpr size_t digest_length(int algorithm)
{
    return algorithm == CHECKSUM_SHA1 ? SHA1_LENGTH : algorithm == CHECKSUM_MD5 ? MD5_LENGTH : 0;
}

// The table of contents is parsed whole before the first member, so its
// size is the memory a hostile archive can make the reader spend: real ones
// are a few hundred bytes per file.
constexpr int64_t TOC_MAX = int64_t{64} << 20;
// Files and attributes the table of contents may describe (each one costs a
// record of a few hundred bytes until the archive is closed).
constexpr size_t MAX_RECORDS = size_t{1} << 20;
// A member's full path is its ancestors' names joined; it is built for
// every header, so nesting must not let a few bytes of text stand for
// megabytes of path.
constexpr size_t PATH_MAX_BYTES = 65536;
// Extended attributes are handed to the entry whole.
constexpr int64_t XATTR_MAX = int64_t{64} << 20;
// Decoders may use at most this much memory (an xz or lzma dictionary).
constexpr uint64_t DECODER_MEMORY_LIMIT = uint64_t{1} << 30;

struct header {
    uint32_t magic;
    uint16_t header_length;
    uint16_t version;
    uint64_t toc_compressed;
    uint64_t toc_uncompressed;
    uint32_t checksum_algorithm;
};

// The fields of a header of HEADER_SIZE bytes.
inline header read_header(const unsigned char *p)
{
    return header{ravlo_be32dec(p + MAGIC.offset),
                  ravlo_be16dec(p + HEADER_LENGTH.offset),
                  ravlo_be16dec(p + VERSION.offset),
                  ravlo_be64dec(p + TOC_COMPRESSED.offset),
                  ravlo_be64dec(p + TOC_UNCOMPRESSED.offset),
                  ravlo_be32dec(p + CHECKSUM_ALGORITHM.offset)};
}

// What the bid looks for: the magic, the fixed header size, version 1 and
// an algorithm this reader knows.
inline bool is_known_header(const header &h)
{
    return h.magic == MAGIC_VALUE && h.header_length == HEADER_SIZE &&
           h.version == VERSION_VALUE && h.checksum_algorithm <= CHECKSUM_MD5;
}

} // namespace ravlo_xar

#endif
