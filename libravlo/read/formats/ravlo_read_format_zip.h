// What the pieces of the zip reader share: the description of one member
// taken from its headers, the extra-field parser, and the central directory
// (found from the end record on a seekable source).
#ifndef RAVLO_READ_FORMAT_ZIP_H_INCLUDED
#define RAVLO_READ_FORMAT_ZIP_H_INCLUDED

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/ravlo_zip_layout.h"
#include "read/ravlo_read_private.h"

// A time from an extra field, with its presence.
struct zip_time {
    int64_t seconds = 0;
    long nanoseconds = 0;
    bool set = false;
};

// One member as its local header or its central directory record describes
// it, extra fields applied.
struct zip_member_info {
    std::string name;      // the stored bytes, up to the first NUL
    std::string utf8_name; // from a Unicode path field that matches the name
    uint16_t version = 0;
    uint16_t flags = 0;
    uint16_t method = 0;
    uint16_t made_by = 0;
    uint16_t dos_date = 0, dos_time = 0;
    uint32_t crc = 0;
    uint32_t external_attributes = 0;
    int64_t compressed_size = 0;
    int64_t uncompressed_size = 0;
    int64_t local_offset = 0; // central directory only
    // A Zip64 extra field was present: in a local header it means the data
    // descriptor has 64-bit sizes.
    bool zip64 = false;
    // A Zip64 value did not fit a signed 64-bit number.
    bool size_out_of_range = false;
    zip_time mtime, atime, ctime, birthtime;
    bool has_uid = false, has_gid = false;
    uint32_t uid = 0, gid = 0;
};

// Takes the fields a local header and a directory record share from the
// fixed part of either (`fields` says which) into `m`.
void __ravlo_zip_take_common_fields(const unsigned char *header,
                                    const ravlo_zip::common_fields &fields, zip_member_info &m);

// Which header the extra fields came from: the Zip64 field holds only the
// values its header marks as too large, in a fixed order, and the central
// one may also hold the local header's offset.
enum class zip_header_kind { local, central };

// Applies the extra fields of a header to `m`. The 32-bit sizes and offset
// must already be in `m`: they say which Zip64 values are present.
void __ravlo_zip_parse_extra(std::span<const unsigned char> extra, zip_member_info &m,
                             zip_header_kind kind);

// The central directory, read in batches: an archive of a million members
// costs a batch of records, not a million of them. Offsets are from `base`,
// where offset 0 of the archive lies in the source (an executable or other
// bytes in front of the archive move everything by the same amount).
struct zip_directory {
    int64_t base = 0;
    int64_t central_offset = 0; // where the records start, from base
    int64_t central_size = 0;
    uint64_t entries = 0;
    int64_t next_record = 0;    // where the next unread record starts, from base
    uint64_t records_read = 0;
    std::vector<zip_member_info> batch;
    size_t batch_next = 0;
};

// Looks for the end record and checks the directory it points to, all of
// it: its records lie within it, and no two members share bytes. RAVLO_OK
// with `found` false when the source has no valid end record (the caller
// then reads forward); RAVLO_FATAL (error set) when the directory it names
// is damaged. Leaves the source anywhere.
int __ravlo_zip_open_directory(ravlo_read *a, zip_directory *directory, bool *found);

// The next member in the directory's order into `m`; RAVLO_EOF after the
// last. Leaves the source anywhere.
int __ravlo_zip_next_directory_member(ravlo_read *a, zip_directory *directory,
                                      zip_member_info *m);

// True when a valid end record ends the source exactly: the bid for an
// archive with bytes of any kind in front. Restores the position.
bool __ravlo_zip_probe_end(ravlo_read *a);

#endif
