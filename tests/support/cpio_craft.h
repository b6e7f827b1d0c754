// Builds cpio members byte by byte, on the library's own layout, for tests
// of variants, damage and limits that no peer tool will write.
#ifndef RAVLO_TEST_CPIO_CRAFT_H
#define RAVLO_TEST_CPIO_CRAFT_H

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "core/ravlo_cpio_layout.h"

namespace ravlo_test {

struct CpioFields {
    uint64_t dev = 0, ino = 1, mode = 0100644, uid = 0, gid = 0, nlink = 1, rdev = 0;
    uint64_t mtime = 0;
    int64_t namesize = -1; // -1: from the name
    uint64_t filesize = 0;
    bool take_size_from_data = true;

    uint64_t name_size_for(const std::string &name) const
    {
        return namesize >= 0 ? static_cast<uint64_t>(namesize) : name.size() + 1;
    }
    uint64_t file_size_for(const std::string &data) const
    {
        return take_size_from_data ? data.size() : filesize;
    }
};

// A portable ASCII member: header, name and data, none of them padded.
inline std::string cpio_odc(const std::string &name, const std::string &data, CpioFields f = {})
{
    using namespace ravlo_cpio;
    std::string h(ODC_HEADER_SIZE, '0');
    h.replace(0, MAGIC_SIZE, ODC_MAGIC);
    const std::pair<ravlo_cpio::field, uint64_t> values[] = {
        {odc::DEV, f.dev},
        {odc::INO, f.ino},
        {odc::MODE, f.mode},
        {odc::UID, f.uid},
        {odc::GID, f.gid},
        {odc::NLINK, f.nlink},
        {odc::RDEV, f.rdev},
        {odc::MTIME, f.mtime},
        {odc::NAMESIZE, f.name_size_for(name)},
        {odc::FILESIZE, f.file_size_for(data)}};
    for (const auto &[where, v] : values)
        if (!put_odc_field(h.data(), where, static_cast<int64_t>(v)))
            ADD_FAILURE() << "crafted odc field does not fit";
    return h + name + std::string(1, '\0') + data;
}

// A new ASCII member; the device numbers go in the minor fields.
inline std::string cpio_newc(const std::string &name, const std::string &data, CpioFields f = {},
                             std::string_view magic = ravlo_cpio::NEWC_MAGIC,
                             const std::string &check = "00000000")
{
    using namespace ravlo_cpio;
    std::string h(NEWC_HEADER_SIZE, '0');
    h.replace(0, MAGIC_SIZE, magic);
    const uint64_t filesize = f.file_size_for(data);
    const std::pair<ravlo_cpio::field, uint64_t> values[] = {
        {newc::INO, f.ino},         {newc::MODE, f.mode},
        {newc::UID, f.uid},         {newc::GID, f.gid},
        {newc::NLINK, f.nlink},     {newc::MTIME, f.mtime},
        {newc::FILESIZE, filesize}, {newc::DEVMINOR, f.dev},
        {newc::RDEVMINOR, f.rdev},  {newc::NAMESIZE, f.name_size_for(name)}};
    for (const auto &[where, v] : values)
        if (!put_newc_field(h.data(), where, static_cast<int64_t>(v)))
            ADD_FAILURE() << "crafted newc field does not fit";
    h.replace(newc::CHECK.offset, newc::CHECK.width, check);
    std::string out = h + name + std::string(1, '\0');
    out.append(static_cast<size_t>(newc_name_padding(name.size() + 1)), '\0');
    out += data;
    out.append(static_cast<size_t>(newc_data_padding(data.size())), '\0');
    return out;
}

// An old binary member in either byte order.
inline std::string cpio_bin(bool big_endian, const std::string &name, const std::string &data,
                            CpioFields f = {})
{
    using namespace ravlo_cpio;
    unsigned char h[BIN_HEADER_SIZE];
    auto word = [&](ravlo_cpio::field where, uint64_t v) {
        put_bin_word(h, where, static_cast<uint16_t>(v), big_endian);
    };
    word(bin::MAGIC, BIN_MAGIC);
    word(bin::DEV, f.dev);
    word(bin::INO, f.ino);
    word(bin::MODE, f.mode);
    word(bin::UID, f.uid);
    word(bin::GID, f.gid);
    word(bin::NLINK, f.nlink);
    word(bin::RDEV, f.rdev);
    put_bin_long(h, bin::MTIME, static_cast<uint32_t>(f.mtime), big_endian);
    word(bin::NAMESIZE, f.name_size_for(name));
    put_bin_long(h, bin::FILESIZE, static_cast<uint32_t>(f.file_size_for(data)), big_endian);
    std::string out(reinterpret_cast<const char *>(h), sizeof h);
    out += name + std::string(1, '\0');
    out.append(static_cast<size_t>(bin_padding(out.size())), '\0');
    out += data;
    out.append(static_cast<size_t>(bin_padding(data.size())), '\0');
    return out;
}

} // namespace ravlo_test

#endif
