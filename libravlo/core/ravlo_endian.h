// Explicit byte-order helpers for on-disk fields, and checked arithmetic for
// sizes and offsets that come from archives. Never cast a header to a struct.
#ifndef RAVLO_ENDIAN_H_INCLUDED
#define RAVLO_ENDIAN_H_INCLUDED

#include <cstddef>
#include <cstdint>

// Reads and writes integers one byte at a time, so the result depends neither on the machine's own
// byte order nor on the alignment of the pointer. The 64-bit functions are built from two 32-bit
// halves, and each decoder has an encoder that undoes it. No function takes a length, so the
// caller must make sure that 2, 4 or 8 bytes are there. The two arithmetic helpers at the end
// report overflow through their result.
inline uint16_t ravlo_be16dec(const void *pp)
{
    const unsigned char *p = static_cast<const unsigned char *>(pp);
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}
inline uint32_t ravlo_be32dec(const void *pp)
{
    const unsigned char *p = static_cast<const unsigned char *>(pp);
    // The widening comes before the shift because a plain byte promotes to int, where 0x80 << 24
    // would not fit.
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | p[3];
}
inline uint64_t ravlo_be64dec(const void *pp)
{
    const unsigned char *p = static_cast<const unsigned char *>(pp);
    return (static_cast<uint64_t>(ravlo_be32dec(p)) << 32) | ravlo_be32dec(p + 4);
}
inline uint16_t ravlo_le16dec(const void *pp)
{
    const unsigned char *p = static_cast<const unsigned char *>(pp);
    // The second byte is the high one: bytes 34 12 (hex) give 0x1234.
    return static_cast<uint16_t>((p[1] << 8) | p[0]);
}
inline uint32_t ravlo_le32dec(const void *pp)
{
    const unsigned char *p = static_cast<const unsigned char *>(pp);
    return (static_cast<uint32_t>(p[3]) << 24) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[1]) << 8) | p[0];
}
inline uint64_t ravlo_le64dec(const void *pp)
{
    const unsigned char *p = static_cast<const unsigned char *>(pp);
    // The low half comes first in memory, so bytes 4 to 7 supply the upper 32 bits.
    return (static_cast<uint64_t>(ravlo_le32dec(p + 4)) << 32) | ravlo_le32dec(p);
}
inline void ravlo_be16enc(void *pp, uint16_t v)
{
    unsigned char *p = static_cast<unsigned char *>(pp);
    p[0] = static_cast<unsigned char>(v >> 8);
    p[1] = static_cast<unsigned char>(v);
}
inline void ravlo_be32enc(void *pp, uint32_t v)
{
    unsigned char *p = static_cast<unsigned char *>(pp);
    p[0] = static_cast<unsigned char>(v >> 24);
    p[1] = static_cast<unsigned char>(v >> 16);
    p[2] = static_cast<unsigned char>(v >> 8);
    p[3] = static_cast<unsigned char>(v);
}
inline void ravlo_be64enc(void *pp, uint64_t v)
{
    unsigned char *p = static_cast<unsigned char *>(pp);
    ravlo_be32enc(p, static_cast<uint32_t>(v >> 32));
    ravlo_be32enc(p + 4, static_cast<uint32_t>(v));
}
inline void ravlo_le16enc(void *pp, uint16_t v)
{
    unsigned char *p = static_cast<unsigned char *>(pp);
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
}
inline void ravlo_le32enc(void *pp, uint32_t v)
{
    unsigned char *p = static_cast<unsigned char *>(pp);
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
    p[2] = static_cast<unsigned char>(v >> 16);
    p[3] = static_cast<unsigned char>(v >> 24);
}
inline void ravlo_le64enc(void *pp, uint64_t v)
{
    unsigned char *p = static_cast<unsigned char *>(pp);
    ravlo_le32enc(p, static_cast<uint32_t>(v));
    ravlo_le32enc(p + 4, static_cast<uint32_t>(v >> 32));
}

// offset + size without wrapping; false when the sum does not fit.
inline bool ravlo_add_overflows(int64_t a, int64_t b, int64_t *sum)
{
    // True means the sum did not fit; *sum then holds the wrapped value, so test the result before
    // using it.
    return __builtin_add_overflow(a, b, sum);
}
inline bool ravlo_mul_overflows(size_t a, size_t b, size_t *product)
{
    // Same convention as the addition: true on overflow, with the wrapped product stored.
    return __builtin_mul_overflow(a, b, product);
}

#endif
