// The parts of an RPM package that lie in front of its payload: the lead
// and the header structures, as the unwrapping stage and its tests see them.
#ifndef RAVLO_RPM_LAYOUT_H_INCLUDED
#define RAVLO_RPM_LAYOUT_H_INCLUDED

#include <cstddef>
#include <cstdint>

#include "core/ravlo_endian.h"

namespace ravlo_rpm_layout {

// The lead: 96 bytes, starting with the magic, the major and minor version
// and the big-endian package type (0 binary, 1 source) at offset 6.
constexpr size_t LEAD_SIZE = 96;
constexpr unsigned char LEAD_MAGIC[4] = {0xED, 0xAB, 0xEE, 0xDB};
constexpr size_t LEAD_MAJOR_OFFSET = 4;
constexpr size_t LEAD_TYPE_OFFSET = 6;

// Each header structure (the signature, then the main header) starts with
// 16 bytes: the magic with its version byte, 4 reserved bytes, then the
// big-endian index count and data size. Zero bytes may pad a structure to
// an 8-byte boundary; the first 16 bytes without the magic are payload.
constexpr size_t HEADER_INTRO_SIZE = 16;
constexpr unsigned char HEADER_MAGIC[4] = {0x8E, 0xAD, 0xE8, 0x01};
constexpr size_t HEADER_COUNT_OFFSET = 8;
constexpr size_t HEADER_DATA_SIZE_OFFSET = 12;
constexpr size_t INDEX_ENTRY_SIZE = 16;

// The whole structure's length, intro included. Both counts are 32-bit, so
// in 64 bits the sum cannot wrap whatever they claim.
inline uint64_t header_structure_length(const unsigned char intro[HEADER_INTRO_SIZE])
{
    uint64_t count = ravlo_be32dec(intro + HEADER_COUNT_OFFSET);
    uint64_t data_size = ravlo_be32dec(intro + HEADER_DATA_SIZE_OFFSET);
    return HEADER_INTRO_SIZE + INDEX_ENTRY_SIZE * count + data_size;
}

} // namespace ravlo_rpm_layout

#endif
