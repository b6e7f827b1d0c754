// Builds tar header records byte by byte for tests of hostile and unusual
// archives that no peer tool will write.
#ifndef RAVLO_TEST_TAR_CRAFT_H
#define RAVLO_TEST_TAR_CRAFT_H

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

namespace ravlo_test {

struct TarHeader {
    char b[512];

    TarHeader(const std::string &name, char type = '0', uint64_t size = 0)
    {
        memset(b, 0, sizeof b);
        text(0, 100, name);
        octal(100, 8, 0644);
        octal(108, 8, 1000);
        octal(116, 8, 1000);
        octal(124, 12, size);
        octal(136, 12, 1700000000);
        b[156] = type;
        memcpy(b + 257, "ustar\0" "00", 8);
        text(265, 32, "user");
        text(297, 32, "group");
    }
    TarHeader &text(size_t off, size_t width, const std::string &s)
    {
        memset(b + off, 0, width);
        memcpy(b + off, s.data(), s.size() < width ? s.size() : width);
        return *this;
    }
    TarHeader &octal(size_t off, size_t width, uint64_t v)
    {
        char tmp[32];
        snprintf(tmp, sizeof tmp, "%0*llo", static_cast<int>(width - 1),
                 static_cast<unsigned long long>(v));
        memcpy(b + off, tmp, width - 1);
        b[off + width - 1] = '\0';
        return *this;
    }
    // Base-256: the marker bit, then the two's-complement value.
    TarHeader &base256(size_t off, size_t width, int64_t v)
    {
        uint64_t u = static_cast<uint64_t>(v);
        for (size_t i = 0; i < width; ++i) {
            size_t shift = 8 * (width - 1 - i);
            b[off + i] = static_cast<char>(shift >= 64 ? (v < 0 ? 0xff : 0) : (u >> shift) & 0xff);
        }
        b[off] = static_cast<char>((static_cast<unsigned char>(b[off]) & 0x7f) | 0x80);
        return *this;
    }
    TarHeader &gnu()
    {
        memcpy(b + 257, "ustar  \0", 8);
        return *this;
    }
    TarHeader &v7()
    {
        memset(b + 257, 0, 8);
        return *this;
    }
    // Sums the bytes with the checksum field as spaces; signed sums as old
    // writers did when `signed_bytes`.
    std::string record(bool signed_bytes = false)
    {
        memset(b + 148, ' ', 8);
        long sum = 0;
        for (char c : b)
            sum += signed_bytes ? static_cast<signed char>(c) : static_cast<unsigned char>(c);
        char tmp[16];
        snprintf(tmp, sizeof tmp, "%06lo", static_cast<unsigned long>(sum) & 0777777);
        memcpy(b + 148, tmp, 6);
        b[154] = '\0';
        b[155] = ' ';
        return std::string(b, sizeof b);
    }
};

// Data padded to whole records.
inline std::string tar_body(const std::string &data)
{
    std::string s = data;
    s.resize((s.size() + 511) / 512 * 512, '\0');
    return s;
}

inline std::string tar_end() { return std::string(1024, '\0'); }

// One pax record with its length prefix worked out.
inline std::string pax_record(const std::string &key, const std::string &value)
{
    std::string rest = " " + key + "=" + value + "\n";
    size_t n = rest.size() + 1;
    while (std::to_string(n).size() + rest.size() != n)
        ++n;
    return std::to_string(n) + rest;
}

} // namespace ravlo_test

#endif
