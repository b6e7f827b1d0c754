// The zip writer: one pass, each member a local header, its data (stored or
// deflated) and a data descriptor; the central directory and the end record
// at the close. Zip64 records are added where a size, an offset or the count
// does not fit the classic fields, so no number is ever cut.
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>
#include <zlib.h>

#include "core/ravlo_owners.h"
#include "core/ravlo_utf8.h"
#include "core/ravlo_zip_layout.h"
#include "libravlo/ravlo_entry.h"
#include "write/ravlo_write_private.h"

namespace {

using namespace ravlo_zip;

// Serves both as the deflate output buffer's length and as the size of the zero block that fills
// short members. It is also assigned to zlib's avail_out, so it must fit a 32-bit count.
constexpr size_t OUT_BUFFER_SIZE = 65536;
// zlib's counts are 32-bit; longer writes go in pieces.
constexpr size_t DEFLATE_PIECE = size_t{1} << 30;
// The host goes in the high byte and leaves the low byte clear, so the version needed can be ORed
// in where a record is written.
constexpr uint16_t MADE_BY_UNIX = HOST_UNIX << 8;

// What the central directory needs of one member.
struct cd_record {
    std::string name;
    mode_t mode = 0;
    // Packed DOS stamp: the time in the low 16 bits, the date in the high 16.
    uint32_t dos_time = 0;
    unsigned timestamp_flags = 0;
    uint32_t mtime = 0;
    bool wide_ids = false; // the owners went into the "ux" field
    uint32_t uid = 0, gid = 0;
    // The value of bytes_written just before the local header goes out. The directory sends
    // readers back to it.
    int64_t offset = 0;
    // Both sizes are counted while the data passes through feed and flush_out_buffer, not copied
    // from the entry, and are final only once the entry is finished.
    int64_t uncompressed_size = 0;
    int64_t compressed_size = 0;
    uint32_t crc = 0;
    uint16_t compression = METHOD_DEFLATED;
    uint16_t flags = 0;
    // Decided before any data is written. It fixes the form of the local header and, with it, the
    // width of the sizes in the data descriptor, so it must not change afterwards.
    bool zip64_local = false;
};

// One record is kept per member until the directory is written, so memory grows with the member
// count. The last record is the member being written; feed and the entry finish both reach it
// through records.back().
struct zip_writer_state {
    std::vector<cd_record> records;
    int64_t bytes_written = 0;
    // Bytes the header announced that have not arrived yet. It stays 0 for directories and
    // symbolic links.
    int64_t data_remaining = 0;
    // Copied into each record when its header is written, so a changed option affects later
    // members only.
    uint16_t compression = METHOD_DEFLATED;
    // Set only once the local header is out. While it is false, data calls take nothing and
    // finishing the entry writes nothing.
    bool entry_open = false;
    stream_owner<z_stream, deflateEnd> deflater;
    std::unique_ptr<unsigned char[]> out_buffer;
};

zip_writer_state *state_of(ravlo_write *a) { return static_cast<zip_writer_state *>(a->format_data); }

// Everything goes out through here, counted for the offsets.
int emit(ravlo_write *a, zip_writer_state *z, const void *bytes, size_t length)
{
    if (length == 0)
        return RAVLO_OK;
    int r = __ravlo_write_output(a, bytes, length);
    // Even a warning counts as fatal here. The count below grows only after a full success, and
    // every later offset depends on it matching what was really written.
    if (r != RAVLO_OK)
        return RAVLO_FATAL;
    z->bytes_written += static_cast<int64_t>(length);
    return RAVLO_OK;
}

// ---- Extra fields ---------------------------------------------------------------------

struct extra_builder {
    std::string bytes;

    // Appends the id, the 16-bit data length, then the data. The length is cast to 16 bits, so
    // data must stay below 65536 bytes; the fields built here take a few dozen bytes at most.
    void field(uint16_t id, std::string_view data)
    {
        unsigned char h[EXTRA_HEADER_SIZE];
        ravlo_le16enc(h, id);
        ravlo_le16enc(h + 2, static_cast<uint16_t>(data.size()));
        bytes.append(reinterpret_cast<const char *>(h), sizeof h);
        bytes.append(data);
    }
};

// Lowest byte first: le(0x1234, 2) gives the bytes 34 12. Higher bits that do not fit in width are
// dropped, and width must not exceed 8 or the shift would be undefined.
std::string le(uint64_t value, size_t width)
{
    std::string s(width, '\0');
    for (size_t i = 0; i < width; ++i)
        s[i] = static_cast<char>(value >> (8 * i));
    return s;
}

// The extended timestamp: every time the entry has that the 32-bit field
// can hold (a time it cannot hold is left out, never cut). The central copy
// keeps the flags and only the modification time.
std::string timestamp_data(const cd_record &r, struct ravlo_entry *entry, bool central)
{
    // The flag byte comes first, then four bytes per time. With mtime and atime set, the local
    // data is 9 bytes (1 + 4 + 4) and the central data 5.
    std::string data(1, static_cast<char>(r.timestamp_flags));
    if (r.timestamp_flags & TIMESTAMP_MTIME)
        data += le(r.mtime, 4);
    // The central caller passes a null entry, so this return must stay ahead of the reads below.
    if (central)
        return data;
    if (r.timestamp_flags & TIMESTAMP_ATIME)
        data += le(static_cast<uint64_t>(ravlo_entry_atime(entry)), 4);
    if (r.timestamp_flags & TIMESTAMP_CTIME)
        data += le(static_cast<uint64_t>(ravlo_entry_ctime(entry)), 4);
    return data;
}

// Times before 1970 are negative and are refused as well, since a cast would turn them into late
// dates.
bool fits_uint32(int64_t t) { return t >= 0 && t <= static_cast<int64_t>(UINT32_MAX); }

unsigned timestamp_flags_for(struct ravlo_entry *entry)
{
    unsigned flags = 0;
    if (ravlo_entry_mtime_is_set(entry) && fits_uint32(ravlo_entry_mtime(entry)))
        flags |= TIMESTAMP_MTIME;
    if (ravlo_entry_atime_is_set(entry) && fits_uint32(ravlo_entry_atime(entry)))
        flags |= TIMESTAMP_ATIME;
    if (ravlo_entry_ctime_is_set(entry) && fits_uint32(ravlo_entry_ctime(entry)))
        flags |= TIMESTAMP_CTIME;
    return flags;
}

// Owners: the 16-bit "Ux" field when both ids fit, else the "ux" field with
// 32-bit ids (a cut id would give the file to someone else).
void add_owner(extra_builder &extra, const cd_record &r, bool central)
{
    if (!r.wide_ids) {
        // The central copy of the 16-bit field is empty, with a data length of 0; the ids stand
        // only in the local header.
        extra.field(EXTRA_UNIX_OWNER, central ? std::string() : le(r.uid, 2) + le(r.gid, 2));
        return;
    }
    // Layout: version 1, id size 4, the uid, id size 4, the gid, 11 bytes in all. The local and
    // central copies are the same.
    extra.field(EXTRA_UNIX_IDS, std::string("\1\4", 2) + le(r.uid, 4) + "\4" + le(r.gid, 4));
}

// ---- Names ----------------------------------------------------------------------------

bool is_plain_ascii(std::string_view s)
{
    // The unsigned type matters: where plain char is signed, bytes from 0x80 up would be negative
    // and pass as ASCII.
    for (unsigned char c : s)
        if (c >= 0x80)
            return false;
    return true;
}

bool is_valid_utf8(std::string_view s)
{
    std::wstring ignored;
    return utf8_to_wide(s, ignored, UTF8_STRICT);
}

// ---- Data -----------------------------------------------------------------------------

int flush_out_buffer(ravlo_write *a, zip_writer_state *z, cd_record &r)
{
    z_stream &s = z->deflater.get();
    // What deflate has filled so far: with 65000 bytes still free, 536 are written. It may be 0,
    // in which case emit does nothing.
    const size_t used = OUT_BUFFER_SIZE - s.avail_out;
    int status = emit(a, z, z->out_buffer.get(), used);
    r.compressed_size += static_cast<int64_t>(used);
    // The buffer is handed back empty whether or not the write succeeded, so deflate has room on
    // its next call.
    s.next_out = z->out_buffer.get();
    s.avail_out = OUT_BUFFER_SIZE;
    return status;
}

// Member bytes: counted, summed into the CRC, and stored or deflated.
int feed(ravlo_write *a, zip_writer_state *z, const unsigned char *bytes, size_t length)
{
    // The record must already be in the list, so the header code pushes it before feeding a link
    // target.
    cd_record &r = z->records.back();
    r.uncompressed_size += static_cast<int64_t>(length);
    // Stored bytes go out as they came. Only the checksum needs pieces, because crc32 takes a
    // 32-bit length.
    if (r.compression == METHOD_STORED) {
        for (size_t done = 0; done < length;) {
            const size_t piece = std::min(length - done, DEFLATE_PIECE);
            r.crc = static_cast<uint32_t>(crc32(r.crc, bytes + done, static_cast<uInt>(piece)));
            done += piece;
        }
        r.compressed_size += static_cast<int64_t>(length);
        return emit(a, z, bytes, length);
    }
    z_stream &s = z->deflater.get();
    // A write of 2.5 GiB runs as three rounds of 1, 1 and 0.5 GiB, with the checksum and deflate
    // seeing the same bytes in each.
    for (size_t done = 0; done < length;) {
        const size_t piece = std::min(length - done, DEFLATE_PIECE);
        r.crc = static_cast<uint32_t>(crc32(r.crc, bytes + done, static_cast<uInt>(piece)));
        // zlib declares next_in without const by default, but deflate only reads from it.
        s.next_in = const_cast<Bytef *>(bytes + done);
        s.avail_in = static_cast<uInt>(piece);
        // Runs until deflate has taken the whole piece. Output is flushed only when the buffer is
        // full, so compressed bytes may still sit in zlib or in the buffer on return;
        // finish_deflate brings them out.
        while (s.avail_in > 0) {
            if (deflate(&s, Z_NO_FLUSH) == Z_STREAM_ERROR)
                return ravlo_fail(&a->archive, RAVLO_FATAL, RAVLO_ERRNO_MISC,
                                  "Can't write ZIP data: deflate failed");
            if (s.avail_out == 0) {
                int status = flush_out_buffer(a, z, r);
                if (status != RAVLO_OK)
                    return status;
            }
        }
        done += piece;
    }
    return RAVLO_OK;
}

// Drains what deflate still holds. Each round empties the buffer, so the next call always has
// room, and the flush comes before the end test so that the last bytes are written too.
// Z_BUF_ERROR is not fatal in zlib and just leads to another round.
int finish_deflate(ravlo_write *a, zip_writer_state *z, cd_record &r)
{
    z_stream &s = z->deflater.get();
    s.next_in = nullptr;
    s.avail_in = 0;
    for (;;) {
        int code = deflate(&s, Z_FINISH);
        if (code != Z_OK && code != Z_STREAM_END && code != Z_BUF_ERROR)
            return ravlo_fail(&a->archive, RAVLO_FATAL, RAVLO_ERRNO_MISC,
                              "Can't write ZIP data: deflate failed");
        int status = flush_out_buffer(a, z, r);
        if (status != RAVLO_OK)
            return status;
        if (code == Z_STREAM_END)
            return RAVLO_OK;
    }
}

int start_deflate(ravlo_write *a, zip_writer_state *z)
{
    // The stream is set up for the first deflated member and reset for later ones, which saves
    // allocating zlib's tables each time. The negative window size asks for raw deflate with a 32
    // KiB window and no zlib header or trailer, as zip members need.
    bool ok = z->deflater.live()
                  ? deflateReset(&z->deflater.get()) == Z_OK
                  : deflateInit2(&z->deflater.reset(), Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8,
                                 Z_DEFAULT_STRATEGY) == Z_OK;
    if (!ok)
        return ravlo_fail(&a->archive, RAVLO_FATAL, ENOMEM, "Can't init deflate compressor");
    z->deflater.started();
    z_stream &s = z->deflater.get();
    // Starts at the front of the buffer, so nothing left from an earlier member can leak into this
    // one.
    s.next_out = z->out_buffer.get();
    s.avail_out = OUT_BUFFER_SIZE;
    return RAVLO_OK;
}

// ---- Header ---------------------------------------------------------------------------

// Whether the member may need 64-bit sizes: its data or (deflated) what
// deflate may make of it reaches the 32-bit mark. The local header must say
// so before the data, when only the announced size is known.
bool needs_zip64(zip_writer_state *z, uint16_t compression, int64_t size)
{
    // A size equal to the mark counts as too large, because in a 32-bit field that value means
    // "see the zip64 field".
    if (size >= static_cast<int64_t>(ZIP64_MARK32))
        return true;
    if (compression != METHOD_DEFLATED)
        return false;
    // Deflate can make incompressible data slightly larger, so a size just below the mark may
    // still end above it. The stream must have been set up first, since deflateBound reads its
    // settings.
    return deflateBound(&z->deflater.get(), static_cast<uLong>(size)) >= ZIP64_MARK32;
}

// A header's fixed part, the name and the extra fields.
int emit_header(ravlo_write *a, zip_writer_state *z, const unsigned char *fixed, size_t length,
                const std::string &name, const std::string &extra)
{
    // The order is fixed by the format, and the fixed part already holds the lengths of the name
    // and the extra data, so neither may change after it is built.
    int status = emit(a, z, fixed, length);
    if (status == RAVLO_OK)
        status = emit(a, z, name.data(), name.size());
    if (status == RAVLO_OK)
        status = emit(a, z, extra.data(), extra.size());
    return status;
}

// The fields both headers carry; the sizes are the caller's (they differ
// between the two).
void put_common_fields(unsigned char *h, const common_fields &f, const cd_record &r,
                       uint16_t version, size_t extra_length)
{
    put(h, f.version, version);
    put(h, f.flags, r.flags);
    put(h, f.method, r.compression);
    // A stamp of 0x5A216000 puts 0x6000 in the time field and 0x5A21 in the date field.
    put(h, f.dos_time, r.dos_time & 0xffff);
    put(h, f.dos_date, r.dos_time >> 16);
    // Fits 16 bits because ravlo_write_zip_header refuses longer names.
    put(h, f.name_length, r.name.size());
    put(h, f.extra_length, extra_length);
}

int write_local_header(ravlo_write *a, zip_writer_state *z, const cd_record &r,
                       struct ravlo_entry *entry, int64_t size)
{
    unsigned char h[local::SIZE] = {};
    put(h, local::SIGNATURE, LOCAL_SIGNATURE);
    // The checksum is not known yet; the descriptor flag tells readers to take it from behind the
    // data.
    put(h, local::CRC, 0);
    // Stored data has the announced size. A deflated size is unknown at this point and is given as
    // 0.
    const int64_t compressed = r.compression == METHOD_STORED ? size : 0;
    extra_builder extra;
    extra.field(EXTRA_TIMESTAMP, timestamp_data(r, entry, false));
    add_owner(extra, r, false);
    // Both 32-bit fields hold the mark and the extra field carries both real values, the
    // uncompressed size first.
    if (r.zip64_local) {
        put(h, local::COMPRESSED_SIZE, ZIP64_MARK32);
        put(h, local::UNCOMPRESSED_SIZE, ZIP64_MARK32);
        extra.field(EXTRA_ZIP64, le(static_cast<uint64_t>(size), 8) +
                                     le(static_cast<uint64_t>(compressed), 8));
    } else {
        put(h, local::COMPRESSED_SIZE, static_cast<uint64_t>(compressed));
        put(h, local::UNCOMPRESSED_SIZE, static_cast<uint64_t>(size));
    }
    // Must come after the last extra field is added, since it records their total length.
    put_common_fields(h, local::COMMON, r, r.zip64_local ? VERSION_ZIP64 : VERSION_DEFAULT,
                      extra.bytes.size());
    return emit_header(a, z, h, sizeof h, r.name, extra.bytes);
}

int ravlo_write_zip_header(ravlo_write *a, struct ravlo_entry *entry)
{
    zip_writer_state *z = state_of(a);
    // Closed before any check, so a refused entry leaves later data and finish calls with nothing
    // to do.
    z->entry_open = false;
    z->data_remaining = 0;
    const mode_t type = ravlo_entry_filetype(entry);
    // A hard link has no form in zip, and the entry that names one usually
    // has no data of its own: written as a file it would come out empty.
    if ((type != RAVLO_IFREG && type != RAVLO_IFDIR && type != RAVLO_IFLNK) ||
        ravlo_entry_hardlink(entry) != nullptr)
        return ravlo_fail(&a->archive, RAVLO_FAILED, RAVLO_ERRNO_MISC, "Filetype not supported");

    // Built on the side and added to the list only after the checks below, so a refused entry gets
    // no directory record.
    cd_record r;
    const char *path = ravlo_entry_pathname(entry);
    r.name = path != nullptr ? path : "";
    // The slash is what marks a directory by name. It is added before the length check, so it
    // counts towards the limit; an empty directory name becomes "/".
    if (type == RAVLO_IFDIR && (r.name.empty() || r.name.back() != '/'))
        r.name += '/';
    if (r.name.size() > ZIP64_MARK16)
        return ravlo_fail(&a->archive, RAVLO_FAILED, ENAMETOOLONG, "Pathname too long");
    // A link's target is stored as the member's data, and its length replaces the entry's size.
    const char *target = type == RAVLO_IFLNK ? ravlo_entry_symlink(entry) : nullptr;
    if (type == RAVLO_IFLNK && (target == nullptr || *target == '\0'))
        return ravlo_fail(&a->archive, RAVLO_FAILED, RAVLO_ERRNO_MISC,
                          "Symbolic link has no target");
    int64_t size = type == RAVLO_IFREG ? ravlo_entry_size(entry) : 0;
    if (target != nullptr)
        size = static_cast<int64_t>(strlen(target));
    if (size < 0)
        return ravlo_fail(&a->archive, RAVLO_FAILED, ERANGE, "File size out of range");
    if (type == RAVLO_IFDIR)
        ravlo_entry_set_size(entry, 0);

    r.mode = ravlo_entry_mode(entry);
    r.compression = z->compression;
    r.flags = FLAG_DESCRIPTOR;
    // The flag is set only for names that need it and really are UTF-8. Other bytes are written
    // unchanged and without the flag.
    if (!is_plain_ascii(r.name) && is_valid_utf8(r.name))
        r.flags |= FLAG_UTF8;
    r.dos_time = unix_to_dos_time(ravlo_entry_mtime(entry));
    r.timestamp_flags = timestamp_flags_for(entry);
    // The cast may cut a time out of range, but the value is written only when TIMESTAMP_MTIME is
    // set, which requires that it fits.
    r.mtime = static_cast<uint32_t>(ravlo_entry_mtime(entry));
    r.uid = static_cast<uint32_t>(ravlo_entry_uid(entry));
    r.gid = static_cast<uint32_t>(ravlo_entry_gid(entry));
    // One large id moves both to the wide field: uid 70000 with gid 100 takes the 32-bit form.
    r.wide_ids = r.uid > ZIP64_MARK16 || r.gid > ZIP64_MARK16;
    r.offset = z->bytes_written;

    // Must run before needs_zip64, which asks the live stream for its bound.
    if (r.compression == METHOD_DEFLATED) {
        int status = start_deflate(a, z);
        if (status != RAVLO_OK)
            return status;
    }
    r.zip64_local = needs_zip64(z, r.compression, size);
    // The record is moved from here, so r must not be read again; the code below uses the copy in
    // the list.
    z->records.push_back(std::move(r));
    int status = write_local_header(a, z, z->records.back(), entry, size);
    if (status != RAVLO_OK)
        return status;
    z->entry_open = true;
    // The target is written at once and data_remaining stays 0, so data calls for a link take
    // nothing. The descriptor still follows when the entry is finished.
    if (target != nullptr)
        return feed(a, z, reinterpret_cast<const unsigned char *>(target),
                    static_cast<size_t>(size));
    z->data_remaining = size;
    return RAVLO_OK;
}

ssize_t ravlo_write_zip_data(ravlo_write *a, const void *bytes, size_t length)
{
    zip_writer_state *z = state_of(a);
    if (!z->entry_open || z->data_remaining <= 0)
        return 0;
    // Surplus bytes are left out and the return value says so: with 4 bytes remaining, a call with
    // 10 takes 4 and returns 4.
    if (static_cast<uint64_t>(length) > static_cast<uint64_t>(z->data_remaining))
        length = static_cast<size_t>(z->data_remaining);
    int status = feed(a, z, static_cast<const unsigned char *>(bytes), length);
    if (status != RAVLO_OK)
        return status;
    z->data_remaining -= static_cast<int64_t>(length);
    return static_cast<ssize_t>(length);
}

// The data the header announced and the caller did not give is written as
// zeros, so the local header, the descriptor and the directory all tell the
// truth about the member.
int ravlo_write_zip_finish_entry(ravlo_write *a)
{
    zip_writer_state *z = state_of(a);
    if (!z->entry_open)
        return RAVLO_OK;
    // Cleared first, so a second call cannot write another descriptor, even after a failure.
    z->entry_open = false;
    static const unsigned char zeros[OUT_BUFFER_SIZE] = {};
    // If 150000 bytes are missing, the rounds write 65536, 65536 and 18928 zeros. They go through
    // feed, so they enter the checksum and are compressed like real data.
    while (z->data_remaining > 0) {
        const size_t piece =
            static_cast<size_t>(std::min<int64_t>(z->data_remaining, sizeof zeros));
        int status = feed(a, z, zeros, piece);
        if (status != RAVLO_OK)
            return status;
        z->data_remaining -= static_cast<int64_t>(piece);
    }
    cd_record &r = z->records.back();
    // Must come before the descriptor, because the final flush still adds to compressed_size.
    if (r.compression == METHOD_DEFLATED) {
        int status = finish_deflate(a, z, r);
        if (status != RAVLO_OK)
            return status;
    }
    unsigned char d[descriptor::LARGEST];
    ravlo_le32enc(d, DESCRIPTOR_SIGNATURE);
    ravlo_le32enc(d + 4, r.crc);
    size_t length = descriptor::size(true, r.zip64_local);
    // The width must match the local header, whatever the final sizes are: 24 bytes with zip64,
    // else 16, signature included. The compressed size comes first here, the reverse of the zip64
    // extra field.
    if (r.zip64_local) {
        ravlo_le64enc(d + 8, static_cast<uint64_t>(r.compressed_size));
        ravlo_le64enc(d + 16, static_cast<uint64_t>(r.uncompressed_size));
    } else {
        ravlo_le32enc(d + 8, static_cast<uint32_t>(r.compressed_size));
        ravlo_le32enc(d + 12, static_cast<uint32_t>(r.uncompressed_size));
    }
    return emit(a, z, d, length);
}

// ---- Central directory ---------------------------------------------------------------

uint32_t capped32(int64_t value)
{
    // The mark itself is also returned for a value equal to it, so callers that compare the result
    // with the mark write the 64-bit value in that case too.
    return value >= static_cast<int64_t>(ZIP64_MARK32) ? ZIP64_MARK32 : static_cast<uint32_t>(value);
}

int write_central_record(ravlo_write *a, zip_writer_state *z, const cd_record &r)
{
    extra_builder extra;
    extra.field(EXTRA_TIMESTAMP, timestamp_data(r, nullptr, true));
    add_owner(extra, r, true);
    // Holds just the values whose 32-bit field shows the mark, in this fixed order, since readers
    // match them by position. A small member at offset 5 GiB gets 8 bytes, the offset alone.
    std::string zip64;
    if (capped32(r.uncompressed_size) == ZIP64_MARK32)
        zip64 += le(static_cast<uint64_t>(r.uncompressed_size), 8);
    if (capped32(r.compressed_size) == ZIP64_MARK32)
        zip64 += le(static_cast<uint64_t>(r.compressed_size), 8);
    if (capped32(r.offset) == ZIP64_MARK32)
        zip64 += le(static_cast<uint64_t>(r.offset), 8);
    // A member with a zip64 local header keeps the higher version even if its final values all fit
    // and no zip64 field is written here.
    const bool uses_zip64 = r.zip64_local || !zip64.empty();
    if (!zip64.empty())
        extra.field(EXTRA_ZIP64, zip64);
    const uint16_t version = uses_zip64 ? VERSION_ZIP64 : VERSION_DEFAULT;

    unsigned char h[central::SIZE] = {};
    put(h, central::SIGNATURE, CENTRAL_SIGNATURE);
    put_common_fields(h, central::COMMON, r, version, extra.bytes.size());
    put(h, central::MADE_BY, MADE_BY_UNIX | version);
    put(h, central::CRC, r.crc);
    put(h, central::COMPRESSED_SIZE, capped32(r.compressed_size));
    put(h, central::UNCOMPRESSED_SIZE, capped32(r.uncompressed_size));
    // The Unix mode takes the upper 16 bits: 0100644 becomes 0x81A40000.
    put(h, central::EXTERNAL_ATTRIBUTES, static_cast<uint64_t>(r.mode & 0xffff) << 16);
    put(h, central::LOCAL_OFFSET, capped32(r.offset));
    return emit_header(a, z, h, sizeof h, r.name, extra.bytes);
}

int write_end_records(ravlo_write *a, zip_writer_state *z, int64_t start, int64_t size)
{
    const uint64_t count = z->records.size();
    // Any one value reaching its mark brings in the zip64 records. A count of exactly 65535 does
    // so too, as the classic field could not tell it from the mark.
    if (count >= ZIP64_MARK16 || capped32(start) == ZIP64_MARK32 ||
        capped32(size) == ZIP64_MARK32) {
        // Taken before the record is written, because the locator has to point at its first byte.
        const int64_t zip64_end_position = z->bytes_written;
        unsigned char e[zip64_end::SIZE] = {};
        put(e, zip64_end::SIGNATURE, ZIP64_END_SIGNATURE);
        put(e, zip64_end::RECORD_SIZE, zip64_end::RECORD_SIZE_VALUE);
        put(e, zip64_end::MADE_BY, MADE_BY_UNIX | VERSION_ZIP64);
        put(e, zip64_end::VERSION, VERSION_ZIP64);
        put(e, zip64_end::DISK_ENTRIES, count);
        put(e, zip64_end::TOTAL_ENTRIES, count);
        put(e, zip64_end::CENTRAL_SIZE, static_cast<uint64_t>(size));
        put(e, zip64_end::CENTRAL_OFFSET, static_cast<uint64_t>(start));
        unsigned char l[zip64_locator::SIZE] = {};
        put(l, zip64_locator::SIGNATURE, ZIP64_LOCATOR_SIGNATURE);
        put(l, zip64_locator::END_OFFSET, static_cast<uint64_t>(zip64_end_position));
        put(l, zip64_locator::TOTAL_DISKS, 1);
        // The locator must directly follow the zip64 end record and stand right before the classic
        // one, where readers look for it.
        int status = emit(a, z, e, sizeof e);
        if (status == RAVLO_OK)
            status = emit(a, z, l, sizeof l);
        if (status != RAVLO_OK)
            return status;
    }
    unsigned char e[end::SIZE] = {};
    put(e, end::SIGNATURE, END_SIGNATURE);
    // With 70000 members the classic fields hold 65535 and the zip64 record holds 70000.
    const uint16_t count16 = count >= ZIP64_MARK16 ? ZIP64_MARK16 : static_cast<uint16_t>(count);
    put(e, end::DISK_ENTRIES, count16);
    put(e, end::TOTAL_ENTRIES, count16);
    put(e, end::CENTRAL_SIZE, capped32(size));
    put(e, end::CENTRAL_OFFSET, capped32(start));
    return emit(a, z, e, sizeof e);
}

int ravlo_write_zip_finish(ravlo_write *a)
{
    zip_writer_state *z = state_of(a);
    // A stage that never opened, or failed, takes no directory.
    if (z == nullptr || a->compressor.write == nullptr)
        return RAVLO_OK;
    // The directory starts where the last member ended; its size is the growth of bytes_written
    // over the loop, so the end records must not be written before that difference is taken.
    const int64_t start = z->bytes_written;
    for (const cd_record &r : z->records) {
        int status = write_central_record(a, z, r);
        if (status != RAVLO_OK)
            return status;
    }
    return write_end_records(a, z, start, z->bytes_written - start);
}

int ravlo_write_zip_destroy(ravlo_write *a)
{
    // Also releases the records, the output buffer and the deflate stream through their owners.
    // Deleting a null state does nothing.
    delete state_of(a);
    a->format_data = nullptr;
    return RAVLO_OK;
}

int ravlo_write_zip_options(ravlo_write *a, const char *key, const char *value)
{
    // An unknown key, a missing value or an unknown method gives a warning and leaves the current
    // method as it was. The key itself must not be null.
    if (strcmp(key, "compression") != 0 || value == nullptr)
        return RAVLO_WARN;
    if (strcmp(value, "deflate") == 0)
        state_of(a)->compression = METHOD_DEFLATED;
    else if (strcmp(value, "store") == 0)
        state_of(a)->compression = METHOD_STORED;
    else
        return RAVLO_WARN;
    return RAVLO_OK;
}

} // namespace

extern "C" int ravlo_write_set_format_zip(struct ravlo *_a)
{
    __ravlo_check_magic(_a, RAVLO_WRITE_MAGIC, RAVLO_STATE_ANY, "ravlo_write_set_format_zip");
    ravlo_write *a = ravlo_write_cast(_a);
    // The former format goes before the new state is allocated, so a failure below does not bring
    // it back.
    __ravlo_write_drop_format(a);
    auto *z = new (std::nothrow) zip_writer_state;
    if (z == nullptr)
        return ravlo_fail(_a, RAVLO_FATAL, ENOMEM, "Can't allocate zip data");
    // The non-throwing form keeps exceptions from crossing the C interface; a failure is reported
    // as a return code.
    z->out_buffer.reset(new (std::nothrow) unsigned char[OUT_BUFFER_SIZE]);
    if (z->out_buffer == nullptr) {
        delete z;
        return ravlo_fail(_a, RAVLO_FATAL, ENOMEM, "Can't allocate compression buffer");
    }
    // The handle takes ownership only when both allocations have succeeded; up to here the state
    // has to be deleted by hand.
    a->format_data = z;
    a->pad_to_block = 0;
    a->format_module_name = "zip";
    a->format_options = ravlo_write_zip_options;
    a->format_write_header = ravlo_write_zip_header;
    a->format_write_data = ravlo_write_zip_data;
    a->format_finish_entry = ravlo_write_zip_finish_entry;
    a->format_finish = ravlo_write_zip_finish;
    a->format_destroy = ravlo_write_zip_destroy;
    _a->format_code = RAVLO_FORMAT_ZIP;
    _a->format_name = "ZIP";
    return RAVLO_OK;
}
