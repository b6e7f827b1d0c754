// The identity of a file on a file system (device and inode), as a key of
// the hash tables that find the other names of a hard-linked file.
#ifndef RAVLO_FILE_IDENTITY_H_INCLUDED
#define RAVLO_FILE_IDENTITY_H_INCLUDED

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

struct ravlo_file_identity {
    dev_t dev;
    int64_t ino;
    bool operator==(const ravlo_file_identity &) const = default;
};

// Mixes both numbers: inode numbers of one device are mostly consecutive,
// and two devices often use the same ones.
struct ravlo_file_identity_hash {
    size_t operator()(const ravlo_file_identity &k) const noexcept
    {
        uint64_t h = (static_cast<uint64_t>(k.dev) * 0x9e3779b97f4a7c15ULL) ^
                     static_cast<uint64_t>(k.ino);
        h ^= h >> 31;
        h *= 0xbf58476d1ce4e5b9ULL;
        return static_cast<size_t>(h ^ (h >> 29));
    }
};

#endif
