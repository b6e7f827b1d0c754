// The compress (.Z) stream format, shared by its decoder, its encoder and
// their tests: the 3-byte header, the code widths and the reserved codes.
#ifndef RAVLO_COMPRESS_LAYOUT_H_INCLUDED
#define RAVLO_COMPRESS_LAYOUT_H_INCLUDED

#include <cstddef>

namespace ravlo_compress_layout {

// Header: two magic bytes, then a flag byte holding the largest code width
// in its low five bits and block mode in its top bit. The two bits between
// were never given a meaning and are ignored.
constexpr size_t HEADER_SIZE = 3;
constexpr unsigned char MAGIC_0 = 0x1F;
constexpr unsigned char MAGIC_1 = 0x9D;
constexpr unsigned char FLAG_WIDTH_MASK = 0x1F;
constexpr unsigned char FLAG_BLOCK_MODE = 0x80;

// Codes start 9 bits wide and grow by one bit each time the dictionary
// outgrows them; tables of 65536 entries hold every code of 16 bits.
constexpr int MIN_WIDTH = 9;
constexpr int MAX_WIDTH = 16;
constexpr size_t TABLE_SIZE = size_t{1} << MAX_WIDTH;

// Codes 0 to 255 stand for their byte. In block mode code 256 clears the
// dictionary, and the first string gets 257.
constexpr int RESET_CODE = 256;
constexpr int FIRST_FREE_CODE = 257;

// The largest code that fits `width` bits, where the width grows once the
// next free code passes it; at the largest width the dictionary stops at
// `code_limit` instead and the width stays.
constexpr int width_limit_code(int width, int max_width, int code_limit)
{
    return width >= max_width ? code_limit : (1 << width) - 1;
}

// Codes are written in sections of 8 codes, `width` bytes, as the original
// program wrote them. A width change or a reset takes effect only at the
// end of a section, so the rest of the section after the code that caused
// it is filler that the decoder must skip: the bits still missing from a
// section of which `section_bits` have passed.
constexpr size_t section_filler_bits(size_t section_bits, int width)
{
    size_t section = 8 * static_cast<size_t>(width);
    return (section - section_bits % section) % section;
}

} // namespace ravlo_compress_layout

#endif
