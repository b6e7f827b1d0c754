// The frame layouts of zstd and lz4 that the readers and writers share: the
// magic numbers, the skippable frame both formats define, and lz4's legacy
// frame. All fields are little-endian.
#ifndef RAVLO_FRAME_LAYOUT_H_INCLUDED
#define RAVLO_FRAME_LAYOUT_H_INCLUDED

#include <cstddef>
#include <cstdint>

#include "core/ravlo_endian.h"

namespace ravlo_frames {

constexpr uint32_t ZSTD_FRAME_MAGIC = 0xFD2FB528;
constexpr uint32_t LZ4_FRAME_MAGIC = 0x184D2204;
constexpr uint32_t LZ4_LEGACY_MAGIC = 0x184C2102;

// A skippable frame: a magic of 0x184D2A50 to 0x184D2A5F, a 32-bit size,
// then that many bytes that mean nothing to the decoder. zstd and lz4 use
// the same form, so a writer can pad its last block with one where zeros
// would make the tools report "unknown frame".
constexpr uint32_t SKIPPABLE_MAGIC = 0x184D2A50;
constexpr uint32_t SKIPPABLE_MAGIC_MASK = 0xFFFFFFF0;
constexpr size_t SKIPPABLE_HEADER_SIZE = 8;

constexpr bool is_skippable_magic(uint32_t magic)
{
    return (magic & SKIPPABLE_MAGIC_MASK) == SKIPPABLE_MAGIC;
}

// The header of a skippable frame whose whole length (header included) is
// `frame_length`, at least SKIPPABLE_HEADER_SIZE.
inline void encode_skippable_header(unsigned char *p, size_t frame_length)
{
    ravlo_le32enc(p, SKIPPABLE_MAGIC);
    ravlo_le32enc(p + 4, static_cast<uint32_t>(frame_length - SKIPPABLE_HEADER_SIZE));
}

// zstd frame header descriptor: bit 3 is reserved and must be 0.
constexpr unsigned char ZSTD_DESCRIPTOR_RESERVED = 0x08;

// lz4 frame descriptor: FLG (version in bits 7-6, which must be 01; bit 1
// reserved) and BD (block maximum size in bits 6-4, 4 to 7; the other bits
// reserved).
constexpr unsigned char LZ4_FLG_VERSION_MASK = 0xC0;
constexpr unsigned char LZ4_FLG_VERSION_1 = 0x40;
constexpr unsigned char LZ4_FLG_RESERVED = 0x02;
constexpr unsigned char LZ4_BD_RESERVED = 0x8F;
constexpr unsigned LZ4_BD_BLOCK_SHIFT = 4;

// lz4's legacy frame: the magic, then blocks of a 32-bit compressed size
// and that many bytes, each decoding on its own to at most 8 MiB. It has no
// end mark: it ends where the data ends, or where a size too large for a
// block (the magic of a following frame) stands.
constexpr size_t LZ4_LEGACY_BLOCK_SIZE = size_t{8} << 20;
// LZ4_COMPRESSBOUND of the legacy block size.
constexpr size_t LZ4_LEGACY_BLOCK_BOUND = LZ4_LEGACY_BLOCK_SIZE + LZ4_LEGACY_BLOCK_SIZE / 255 + 16;

} // namespace ravlo_frames

#endif
