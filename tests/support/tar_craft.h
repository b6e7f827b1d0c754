// Builds tar header records byte by byte, on the library's own layout, for
// tests of hostile and unusual archives that no peer tool will write.
#ifndef RAVLO_TEST_TAR_CRAFT_H
#define RAVLO_TEST_TAR_CRAFT_H

#include <cstdint>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "core/ravlo_tar_layout.h"

namespace ravlo_test {

struct TarHeader {
    char b[ravlo_tar::RECORD];

    TarHeader(const std::string &name, char type = ravlo_tar::TYPE_REGULAR, uint64_t size = 0)
    {
        using namespace ravlo_tar;
        memset(b, 0, sizeof b);
        text(NAME, name);
        octal(MODE, 0644);
        octal(UID, 1000);
        octal(GID, 1000);
        octal(SIZE, size);
        octal(MTIME, 1700000000);
        b[TYPEFLAG.offset] = type;
        text(MAGIC, std::string(USTAR_MAGIC));
        text(VERSION, std::string(USTAR_VERSION));
        text(UNAME, "user");
        text(GNAME, "group");
    }
    TarHeader &text(ravlo_tar::field f, const std::string &s)
    {
        memset(b + f.offset, 0, f.width);
        ravlo_tar::put_text(b, f, s);
        return *this;
    }
    // Octal digits filling the field but for its terminating NUL.
    TarHeader &octal(ravlo_tar::field f, uint64_t v)
    {
        memset(b + f.offset, 0, f.width);
        if (!ravlo_tar::put_octal(b, f, static_cast<int64_t>(v), f.width - 1))
            ADD_FAILURE() << "crafted number does not fit its field";
        return *this;
    }
    TarHeader &base256(ravlo_tar::field f, int64_t v)
    {
        ravlo_tar::put_base256(b, f, v);
        return *this;
    }
    TarHeader &gnu()
    {
        text(ravlo_tar::GNU_MAGIC_FIELD, std::string(ravlo_tar::GNU_MAGIC));
        return *this;
    }
    TarHeader &v7()
    {
        memset(b + ravlo_tar::MAGIC.offset, 0, ravlo_tar::GNU_MAGIC_FIELD.width);
        return *this;
    }
    // The checksum as writers store it; as the signed sum that old writers
    // made when `signed_bytes`.
    std::string record(bool signed_bytes = false)
    {
        ravlo_tar::put_checksum(b);
        if (signed_bytes) {
            uint32_t sum = static_cast<uint32_t>(ravlo_tar::header_sums(b).signed_sum) & 0777777;
            ravlo_tar::put_octal(b, ravlo_tar::CHECKSUM, sum, 6);
        }
        return std::string(b, sizeof b);
    }
};

// Data padded to whole records.
inline std::string tar_body(const std::string &data)
{
    std::string s = data;
    s.resize(s.size() + static_cast<size_t>(ravlo_tar::padding_for(static_cast<int64_t>(s.size()))),
             '\0');
    return s;
}

inline std::string tar_end()
{
    return std::string(ravlo_tar::END_RECORDS * ravlo_tar::RECORD, '\0');
}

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
