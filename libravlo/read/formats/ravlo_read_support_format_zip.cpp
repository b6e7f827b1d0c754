// zip reader: on a seekable source the central directory is read first and
// names, sizes, offsets, modes and times come from it; from a pipe the local
// headers are read front to back. Stored and deflated data, CRC and size
// checks, data descriptors in every form, self-extracting prefixes.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <zlib.h>

#include "core/ravlo_owners.h"
#include "core/ravlo_zip_layout.h"
#include "libravlo/ravlo_entry.h"
#include "read/formats/ravlo_read_format_zip.h"

namespace {

using namespace ravlo_zip;

constexpr size_t INFLATE_BUFFER_SIZE = 32768;
// How far into an executable the bid looks for the first local header.
constexpr size_t PREFIX_SCAN_LIMIT = 124000;
constexpr size_t PREFIX_SCAN_STEP = 4096;
// A symbolic link's target is read whole at the header; a longer "target"
// cannot be one (the system's limit is far lower) and stays a plain file.
constexpr int64_t SYMLINK_LIMIT = 65536;
// Bids: a zip signature at the start, or an end record that ends the input
// behind bytes of another kind (lower than any tar header's bid).
constexpr int BID_SIGNATURE = 30;
constexpr int BID_END_RECORD = 20;
constexpr const char *STORED_DESCRIPTOR_ON_STREAM =
    "Can't read a stored ZIP member with a data descriptor from a stream that cannot seek: "
    "its size is not known before its data";

enum class reading { undecided, central, stream };

// A check that failed after the last block was delivered: reported by the
// next call, so the caller keeps the block.
struct pending_failure {
    int status = RAVLO_OK;
    int error_number = 0;
    std::string message;
};

struct zip_reader_state {
    reading mode = reading::undecided;
    zip_directory directory;

    zip_member_info member; // the current one
    // Compressed bytes of the member not yet consumed; known unless the
    // member comes from a stream with a data descriptor (inflate then finds
    // the end).
    int64_t bytes_remaining = 0;
    bool compressed_size_known = true;
    // The declared uncompressed size bounds what is delivered; unknown only
    // for a stream with a descriptor, where it is checked after.
    bool uncompressed_size_known = true;
    bool descriptor_expected = false; // stream reading, flag bit 3
    bool sizes_are_32bit = true;      // compare sizes modulo 2^32
    bool is_regular = true;

    int64_t data_offset = 0;
    int64_t compressed_read = 0;
    int64_t uncompressed_read = 0;
    uint32_t running_crc = 0;
    bool decompress_started = false;
    bool stream_ended = false;
    bool overrun = false;
    bool end_of_entry = false;
    pending_failure pending;

    stream_owner<z_stream, inflateEnd> inflater;
    std::unique_ptr<unsigned char[]> inflate_buffer;
    ravlo_string_owner name_text;
    std::string link_target;
    char format_label[64] = {};
};

zip_reader_state *state_of(ravlo_read *a) { return static_cast<zip_reader_state *>(a->format->data); }

// A look-ahead that came back empty: the core has said why when it failed;
// running out of input is ours to report.
int short_input(ravlo_read *a, ssize_t available, const char *message)
{
    if (available < 0)
        return RAVLO_FATAL;
    return ravlo_corrupt(&a->archive, RAVLO_FATAL, "%s", message);
}

bool is_executable_start(const unsigned char *p)
{
    return (p[0] == 'M' && p[1] == 'Z') || memcmp(p, "\177ELF", 4) == 0;
}

// "PK" and a pair this reader knows as the first bytes of an archive.
bool is_archive_start(const unsigned char *p)
{
    if (p[0] != 'P' || p[1] != 'K')
        return false;
    return (p[2] == 1 && p[3] == 2) || (p[2] == 3 && p[3] == 4) || (p[2] == 5 && p[3] == 6) ||
           (p[2] == 6 && p[3] == 6) || (p[2] == 7 && p[3] == 8) || (p[2] == '0' && p[3] == '0');
}

// ---- Bid -------------------------------------------------------------------------

// A local header of a deflated member within the first bytes of an
// executable: a self-extracting archive.
bool finds_deflated_header(ravlo_read *a)
{
    size_t offset = 0;
    while (offset < PREFIX_SCAN_LIMIT) {
        ssize_t available = 0;
        const auto *h = static_cast<const unsigned char *>(
            __ravlo_read_ahead(a, offset + PREFIX_SCAN_STEP, &available));
        if (h == nullptr) {
            if (available <= static_cast<ssize_t>(offset))
                return false;
            h = static_cast<const unsigned char *>(
                __ravlo_read_ahead(a, static_cast<size_t>(available), &available));
            if (h == nullptr)
                return false;
        }
        const size_t end = static_cast<size_t>(available);
        const size_t before = offset;
        for (; offset + 10 <= end; ++offset) {
            const unsigned char *p = h + offset;
            if (p[0] == 'P' && p[1] == 'K' && p[2] == 3 && p[3] == 4 && p[8] == METHOD_DEFLATED &&
                p[9] == 0)
                return true;
        }
        if (offset == before)
            return false; // no more input
    }
    return false;
}

int zip_bid(ravlo_read *a)
{
    ssize_t available = 0;
    const auto *p = static_cast<const unsigned char *>(__ravlo_read_ahead(a, 4, &available));
    if (p == nullptr)
        return -1;
    if (is_archive_start(p))
        return BID_SIGNATURE;
    if (is_executable_start(p) && finds_deflated_header(a))
        return BID_SIGNATURE;
    if (__ravlo_read_can_seek(a) && __ravlo_zip_probe_end(a))
        return BID_END_RECORD;
    return 0;
}

// ---- Reading forward -----------------------------------------------------------------

// Skips to the first local header: the scan steps by what the byte at p+3
// rules out ("PK\3\4" ends in 4; a 3 there could be its third byte, and so
// on).
int skip_prefix(ravlo_read *a)
{
    for (;;) {
        ssize_t available = 0;
        const auto *h = static_cast<const unsigned char *>(__ravlo_read_ahead(a, 4, &available));
        if (h == nullptr)
            return short_input(a, available, "Bad ZIP file");
        h = static_cast<const unsigned char *>(
            __ravlo_read_ahead(a, static_cast<size_t>(available), &available));
        if (h == nullptr)
            return RAVLO_FATAL;
        const size_t end = static_cast<size_t>(available);
        size_t p = 0;
        while (p + 4 <= end) {
            switch (h[p + 3]) {
            case 'K': p += 2; break;
            case 3: p += 1; break;
            case 'P': p += 3; break;
            case 4:
                if (h[p] == 'P' && h[p + 1] == 'K' && h[p + 2] == 3) {
                    __ravlo_read_consume(a, static_cast<int64_t>(p));
                    return RAVLO_OK;
                }
                p += 4;
                break;
            default: p += 4; break;
            }
        }
        __ravlo_read_consume(a, static_cast<int64_t>(p));
    }
}

// The local header at the current position into `m`, consumed. In stream
// reading it is the member's whole description; with the directory only
// its lengths (to find the data) and its extra fields are used.
int read_local_header(ravlo_read *a, zip_member_info &m)
{
    ssize_t available = 0;
    const auto *h = static_cast<const unsigned char *>(__ravlo_read_ahead(a, local::SIZE, &available));
    if (h == nullptr)
        return short_input(a, available, "Truncated ZIP file header");
    __ravlo_zip_take_common_fields(h, local::COMMON, m);
    // Only the low byte is the version; some writers put a host number in
    // the upper one.
    m.version &= 0xff;
    const size_t name_length = get(h, local::NAME_LENGTH);
    const size_t extra_length = get(h, local::EXTRA_LENGTH);
    __ravlo_read_consume(a, local::SIZE);

    const char *name = static_cast<const char *>(__ravlo_read_ahead(a, name_length, &available));
    if (name == nullptr && name_length > 0)
        return short_input(a, available, "Truncated ZIP file header");
    m.name.assign(name != nullptr ? name : "", name != nullptr ? strnlen(name, name_length) : 0);
    __ravlo_read_consume(a, static_cast<int64_t>(name_length));

    const auto *extra = static_cast<const unsigned char *>(
        __ravlo_read_ahead(a, extra_length, &available));
    if (extra == nullptr && extra_length > 0)
        return short_input(a, available, "Truncated ZIP file header");
    if (extra_length > 0)
        __ravlo_zip_parse_extra(std::span(extra, extra_length), m, zip_header_kind::local);
    __ravlo_read_consume(a, static_cast<int64_t>(extra_length));
    if (m.size_out_of_range)
        return ravlo_corrupt(&a->archive, RAVLO_FATAL, "Invalid ZIP size in local file header");
    return RAVLO_OK;
}

// A descriptor with nothing before it, right here: the one stored member
// with a descriptor that a stream can read (an empty file).
bool empty_member_follows(ravlo_read *a)
{
    ssize_t available = 0;
    const auto *p = static_cast<const unsigned char *>(
        __ravlo_read_ahead(a, descriptor::size(true, false) + SIGNATURE_SIZE, &available));
    if (p == nullptr)
        return false;
    const unsigned char *q = has_signature(p, DESCRIPTOR_SIGNATURE) ? p + SIGNATURE_SIZE : p;
    const unsigned char zeros[12] = {};
    return memcmp(q, zeros, sizeof zeros) == 0;
}

// The next member from the stream; a central directory record where a
// member could start ends the archive.
int next_stream_member(ravlo_read *a, zip_reader_state *z)
{
    ssize_t available = 0;
    const auto *h = static_cast<const unsigned char *>(__ravlo_read_ahead(a, 4, &available));
    if (h == nullptr)
        return short_input(a, available, "Truncated ZIP file header");
    if (is_executable_start(h)) {
        int r = skip_prefix(a);
        if (r != RAVLO_OK)
            return r;
        h = static_cast<const unsigned char *>(__ravlo_read_ahead(a, 4, &available));
        if (h == nullptr)
            return short_input(a, available, "Truncated ZIP file header");
    }
    if (h[0] != 'P' || h[1] != 'K')
        return ravlo_corrupt(&a->archive, RAVLO_FATAL, "Bad ZIP file");
    if (has_signature(h, SPANNED_MARKER)) {
        __ravlo_read_consume(a, 4);
        h = static_cast<const unsigned char *>(__ravlo_read_ahead(a, 4, &available));
        if (h == nullptr)
            return short_input(a, available, "Truncated ZIP file header");
        if (h[0] != 'P' || h[1] != 'K')
            return ravlo_corrupt(&a->archive, RAVLO_FATAL, "Bad ZIP file");
    }
    switch (ravlo_le32dec(h)) {
    case CENTRAL_SIGNATURE:
    case END_SIGNATURE:
    case ZIP64_END_SIGNATURE: return RAVLO_EOF;
    case LOCAL_SIGNATURE: break;
    case DESCRIPTOR_SIGNATURE:
        return ravlo_fail(&a->archive, RAVLO_FATAL, RAVLO_ERRNO_MISC,
                          "Bad ZIP file: Unexpected end-of-entry record");
    default:
        return ravlo_corrupt(&a->archive, RAVLO_FATAL,
                             "Damaged ZIP file or unsupported format variant (%d,%d)",
                             static_cast<signed char>(h[2]), static_cast<signed char>(h[3]));
    }
    z->member = zip_member_info{};
    int r = read_local_header(a, z->member);
    if (r != RAVLO_OK)
        return r;

    const zip_member_info &m = z->member;
    z->descriptor_expected = (m.flags & FLAG_DESCRIPTOR) != 0;
    z->sizes_are_32bit = !m.zip64;
    // With a descriptor the sizes follow the data; only a stored member's
    // compressed size in the local header (some writers put it there) says
    // where that data ends.
    z->compressed_size_known = !z->descriptor_expected ||
                               (m.method == METHOD_STORED && m.compressed_size > 0);
    z->uncompressed_size_known = !z->descriptor_expected;
    z->bytes_remaining = z->compressed_size_known ? m.compressed_size : 0;
    // Said here rather than at the data, so that nothing is made of a member
    // that cannot be read (an extraction would leave an empty file).
    if (!z->compressed_size_known && m.method == METHOD_STORED && !empty_member_follows(a))
        return ravlo_corrupt(&a->archive, RAVLO_FATAL, "%s", STORED_DESCRIPTOR_ON_STREAM);
    return RAVLO_OK;
}

// ---- Reading by the directory ------------------------------------------------------------

int next_central_member(ravlo_read *a, zip_reader_state *z)
{
    zip_directory &d = z->directory;
    int r = __ravlo_zip_next_directory_member(a, &d, &z->member);
    if (r != RAVLO_OK)
        return r;
    int64_t position = 0;
    if (ravlo_add_overflows(d.base, z->member.local_offset, &position))
        return ravlo_corrupt(&a->archive, RAVLO_FATAL, "Invalid ZIP local header offset");
    if (__ravlo_read_seek(a, position, SEEK_SET) < 0)
        return RAVLO_FATAL;
    ssize_t available = 0;
    const auto *h = static_cast<const unsigned char *>(__ravlo_read_ahead(a, 4, &available));
    if (h == nullptr)
        return short_input(a, available, "Truncated ZIP file header");
    if (!has_signature(h, LOCAL_SIGNATURE))
        return ravlo_corrupt_at(&a->archive, RAVLO_FATAL, position,
                                "Damaged ZIP file: no local file header for %s",
                                z->member.name.c_str());
    zip_member_info local;
    r = read_local_header(a, local);
    if (r != RAVLO_OK)
        return r;
    // The directory is the authority; the local header adds what only it
    // carries (access and change times, owners).
    zip_member_info &m = z->member;
    if (!m.atime.set)
        m.atime = local.atime;
    if (!m.ctime.set)
        m.ctime = local.ctime;
    if (!m.birthtime.set)
        m.birthtime = local.birthtime;
    if (!m.mtime.set)
        m.mtime = local.mtime;
    if (!m.has_uid && local.has_uid) {
        m.uid = local.uid;
        m.has_uid = true;
    }
    if (!m.has_gid && local.has_gid) {
        m.gid = local.gid;
        m.has_gid = true;
    }
    z->descriptor_expected = false;
    z->compressed_size_known = true;
    z->uncompressed_size_known = true;
    z->sizes_are_32bit = false;
    z->bytes_remaining = m.compressed_size;
    return RAVLO_OK;
}

// Decides once per archive: the directory when the source can seek and has
// one, else forward reading.
int choose_reading(ravlo_read *a, zip_reader_state *z)
{
    z->mode = reading::stream;
    if (!__ravlo_read_can_seek(a))
        return RAVLO_OK;
    const int64_t here = a->archive.file_position;
    bool found = false;
    int r = __ravlo_zip_open_directory(a, &z->directory, &found);
    if (r != RAVLO_OK)
        return r;
    if (found) {
        z->mode = reading::central;
        return RAVLO_OK;
    }
    return __ravlo_read_seek(a, here, SEEK_SET) < 0 ? RAVLO_FATAL : RAVLO_OK;
}

// ---- Data ------------------------------------------------------------------------------

void report_block(const void **buffer, size_t *size, int64_t *offset, const void *b, size_t n,
                  int64_t at)
{
    *buffer = b;
    *size = n;
    *offset = at;
}

// The member's data has ended (or must be taken as ended): an empty block,
// and the checks follow.
int end_of_data(zip_reader_state *z, const void **buffer, size_t *size, int64_t *offset)
{
    z->end_of_entry = true;
    report_block(buffer, size, offset, nullptr, 0, z->data_offset);
    return RAVLO_OK;
}

bool sizes_differ(int64_t declared, int64_t actual, bool modulo_32)
{
    if (modulo_32)
        return static_cast<uint32_t>(declared) != static_cast<uint32_t>(actual);
    return declared != actual;
}

// One descriptor form: whether it begins with its signature, whether its
// sizes are 64-bit.
struct descriptor_form {
    bool signature;
    bool zip64;
};

// Reads the data descriptor after the member's data. Writers differ in its
// form (signature or none, 32- or 64-bit sizes), and a wrong guess would put
// the next header in the wrong place, so each form is tried against what
// was read and what must follow: the next record's signature (or the end).
int read_descriptor(ravlo_read *a, zip_reader_state *z)
{
    ssize_t available = 0;
    const size_t wanted = descriptor::LARGEST + SIGNATURE_SIZE;
    const auto *p = static_cast<const unsigned char *>(__ravlo_read_ahead(a, wanted, &available));
    if (p == nullptr && available > 0)
        p = static_cast<const unsigned char *>(
            __ravlo_read_ahead(a, static_cast<size_t>(available), &available));
    if (p == nullptr || available < static_cast<ssize_t>(descriptor::size(false, false)))
        return short_input(a, p == nullptr ? available : 0, "Truncated ZIP end-of-file record");
    const size_t have = static_cast<size_t>(available);

    const bool prefer_zip64 = z->member.zip64;
    const descriptor_form forms[] = {
        {true, prefer_zip64}, {false, prefer_zip64}, {true, !prefer_zip64}, {false, !prefer_zip64}};
    int best_score = -1;
    descriptor_form best{};
    for (const descriptor_form &f : forms) {
        const size_t size = descriptor::size(f.signature, f.zip64);
        if (size > have || (f.signature && !has_signature(p, DESCRIPTOR_SIGNATURE)))
            continue;
        const unsigned char *q = p + (f.signature ? SIGNATURE_SIZE : 0) + descriptor::CRC_SIZE;
        const uint64_t compressed = f.zip64 ? ravlo_le64dec(q) : ravlo_le32dec(q);
        const uint64_t uncompressed = f.zip64 ? ravlo_le64dec(q + 8) : ravlo_le32dec(q + 4);
        const bool sizes_match = compressed == static_cast<uint64_t>(z->compressed_read) &&
                                 uncompressed == static_cast<uint64_t>(z->uncompressed_read);
        const bool followed = size + SIGNATURE_SIZE <= have ? is_record_signature(p + size)
                                                            : size == have;
        const int score = (sizes_match ? 2 : 0) + (followed ? 1 : 0);
        if (score > best_score) {
            best_score = score;
            best = f;
        }
    }
    if (best_score < 0)
        return ravlo_corrupt(&a->archive, RAVLO_FATAL, "Truncated ZIP end-of-file record");
    const unsigned char *q = p + (best.signature ? SIGNATURE_SIZE : 0);
    z->member.crc = ravlo_le32dec(q);
    q += descriptor::CRC_SIZE;
    z->member.compressed_size = static_cast<int64_t>(best.zip64 ? ravlo_le64dec(q) : ravlo_le32dec(q));
    z->member.uncompressed_size =
        static_cast<int64_t>(best.zip64 ? ravlo_le64dec(q + 8) : ravlo_le32dec(q + 4));
    z->sizes_are_32bit = !best.zip64;
    z->descriptor_expected = false;
    __ravlo_read_consume(a, static_cast<int64_t>(descriptor::size(best.signature, best.zip64)));
    return RAVLO_OK;
}

// The checks once the data has ended; the descriptor is read first.
int check_member(ravlo_read *a, zip_reader_state *z)
{
    if (z->descriptor_expected) {
        int r = read_descriptor(a, z);
        if (r != RAVLO_OK)
            return r;
    }
    const zip_member_info &m = z->member;
    if (z->overrun)
        return ravlo_fail(&a->archive, RAVLO_WARN, RAVLO_ERRNO_MISC,
                          "ZIP uncompressed data is wrong size");
    if (sizes_differ(m.compressed_size, z->compressed_read, z->sizes_are_32bit) ||
        (m.method == METHOD_DEFLATED && !z->stream_ended))
        return ravlo_fail(&a->archive, RAVLO_WARN, RAVLO_ERRNO_MISC,
                          "ZIP compressed data is wrong size");
    if (sizes_differ(m.uncompressed_size, z->uncompressed_read, z->sizes_are_32bit))
        return ravlo_fail(&a->archive, RAVLO_WARN, RAVLO_ERRNO_MISC,
                          "ZIP uncompressed data is wrong size");
    if (z->running_crc != m.crc)
        return ravlo_fail(&a->archive, RAVLO_WARN, RAVLO_ERRNO_MISC,
                          "ZIP bad CRC: 0x%lx should be 0x%lx",
                          static_cast<unsigned long>(z->running_crc),
                          static_cast<unsigned long>(m.crc));
    return RAVLO_OK;
}

// How many more bytes may be delivered: the declared size bounds the
// output whenever it is known.
int64_t output_allowance(const zip_reader_state *z)
{
    if (!z->uncompressed_size_known)
        return INT64_MAX;
    return z->member.uncompressed_size - z->uncompressed_read;
}

int stored_data(ravlo_read *a, zip_reader_state *z, const void **buffer, size_t *size,
                int64_t *offset)
{
    if (!z->compressed_size_known) {
        if (empty_member_follows(a))
            return end_of_data(z, buffer, size, offset);
        return ravlo_corrupt(&a->archive, RAVLO_FATAL, "%s", STORED_DESCRIPTOR_ON_STREAM);
    }
    if (z->bytes_remaining == 0)
        return end_of_data(z, buffer, size, offset);
    const int64_t allowance = output_allowance(z);
    if (allowance <= 0) {
        // More stored bytes than the member's declared size.
        z->overrun = true;
        return end_of_data(z, buffer, size, offset);
    }
    ssize_t available = 0;
    const void *p = __ravlo_read_ahead(a, 1, &available);
    if (p == nullptr)
        return short_input(a, available, "Truncated ZIP file data");
    int64_t n = std::min<int64_t>(std::min<int64_t>(available, z->bytes_remaining), allowance);
    __ravlo_read_consume(a, n);
    report_block(buffer, size, offset, p, static_cast<size_t>(n), z->data_offset);
    z->data_offset += n;
    z->uncompressed_read += n;
    z->compressed_read += n;
    z->bytes_remaining -= n;
    return RAVLO_OK;
}

// A failure inside a member whose end is known elsewhere (the directory, or
// the compressed size) loses only that member.
int decompression_failed(ravlo_read *a, zip_reader_state *z, int code)
{
    const bool recoverable = z->compressed_size_known;
    if (recoverable)
        z->end_of_entry = true;
    return ravlo_fail(&a->archive, recoverable ? RAVLO_WARN : RAVLO_FATAL, RAVLO_ERRNO_MISC,
                      "ZIP decompression failed (%d)", code);
}

int deflated_data(ravlo_read *a, zip_reader_state *z, const void **buffer, size_t *size,
                  int64_t *offset)
{
    if (z->inflate_buffer == nullptr) {
        z->inflate_buffer.reset(new (std::nothrow) unsigned char[INFLATE_BUFFER_SIZE]);
        if (z->inflate_buffer == nullptr)
            return ravlo_fail(&a->archive, RAVLO_FATAL, ENOMEM, "No memory for ZIP decompression");
    }
    if (!z->decompress_started) {
        bool ok = z->inflater.live() ? inflateReset(&z->inflater.get()) == Z_OK
                                     : inflateInit2(&z->inflater.reset(), -15) == Z_OK;
        if (!ok)
            return ravlo_fail(&a->archive, RAVLO_FATAL, RAVLO_ERRNO_MISC,
                              "Can't initialize ZIP decompression.");
        z->inflater.started();
        z->decompress_started = true;
    }
    // The compressed data ended before the deflate stream did.
    if (z->compressed_size_known && z->bytes_remaining == 0)
        return end_of_data(z, buffer, size, offset);
    ssize_t available = 0;
    const void *p = __ravlo_read_ahead(a, 1, &available);
    if (p == nullptr)
        return short_input(a, available, "Truncated ZIP file body");
    int64_t in = available;
    if (z->compressed_size_known)
        in = std::min<int64_t>(in, z->bytes_remaining);
    // One byte more than allowed shows an overrun without delivering it.
    const int64_t allowance = output_allowance(z);
    const size_t out = static_cast<size_t>(
        std::min<int64_t>(INFLATE_BUFFER_SIZE, allowance < INT64_MAX ? allowance + 1 : allowance));

    z_stream &s = z->inflater.get();
    s.next_in = static_cast<Bytef *>(const_cast<void *>(p));
    s.avail_in = static_cast<uInt>(std::min<int64_t>(in, UINT32_MAX));
    s.next_out = z->inflate_buffer.get();
    s.avail_out = static_cast<uInt>(out);
    const uInt given = s.avail_in;
    int r = inflate(&s, Z_NO_FLUSH);
    const int64_t used = given - s.avail_in;
    __ravlo_read_consume(a, used);
    z->compressed_read += used;
    if (z->compressed_size_known)
        z->bytes_remaining -= used;
    switch (r) {
    case Z_STREAM_END:
        z->stream_ended = true;
        z->end_of_entry = true;
        break;
    case Z_OK: break;
    case Z_MEM_ERROR:
        return ravlo_fail(&a->archive, RAVLO_FATAL, ENOMEM, "Out of memory for ZIP decompression");
    default:
        return decompression_failed(a, z, r);
    }
    int64_t produced = static_cast<int64_t>(out - s.avail_out);
    if (produced > allowance) {
        produced = allowance;
        z->overrun = true;
        z->end_of_entry = true;
    }
    report_block(buffer, size, offset, z->inflate_buffer.get(), static_cast<size_t>(produced),
                 z->data_offset);
    z->data_offset += produced;
    z->uncompressed_read += produced;
    return RAVLO_OK;
}

// The member's data as it is decoded, whatever the member's type; the
// checks run when it ends, and a failing check after a non-empty last
// block waits for the next call.
int member_data(ravlo_read *a, zip_reader_state *z, const void **buffer, size_t *size,
                int64_t *offset)
{
    if (z->pending.status != RAVLO_OK) {
        pending_failure p = std::move(z->pending);
        z->pending = pending_failure{};
        report_block(buffer, size, offset, nullptr, 0, z->uncompressed_read);
        return ravlo_fail(&a->archive, p.status, p.error_number, "%s", p.message.c_str());
    }
    if (z->end_of_entry) {
        report_block(buffer, size, offset, nullptr, 0, z->uncompressed_read);
        return RAVLO_EOF;
    }
    const zip_member_info &m = z->member;
    if ((m.flags & FLAG_ENCRYPTED) != 0 ||
        (m.method != METHOD_STORED && m.method != METHOD_DEFLATED)) {
        report_block(buffer, size, offset, nullptr, 0, 0);
        const int status = z->compressed_size_known ? RAVLO_WARN : RAVLO_FATAL;
        if ((m.flags & FLAG_ENCRYPTED) != 0)
            return ravlo_corrupt(&a->archive, status, "Encrypted ZIP member is not supported");
        return ravlo_corrupt(&a->archive, status, "Unsupported ZIP compression method (%s)",
                             method_name(m.method));
    }
    int r = m.method == METHOD_STORED ? stored_data(a, z, buffer, size, offset)
                                      : deflated_data(a, z, buffer, size, offset);
    if (r != RAVLO_OK)
        return r;
    // (zlib answers an empty buffer with the CRC of nothing, not the sum so far.)
    if (*size > 0)
        z->running_crc = static_cast<uint32_t>(
            crc32(z->running_crc, static_cast<const Bytef *>(*buffer), static_cast<uInt>(*size)));
    if (!z->end_of_entry)
        return RAVLO_OK;
    r = check_member(a, z);
    if (r == RAVLO_OK || *size == 0)
        return r;
    z->pending = pending_failure{r, a->archive.error_number,
                                 a->archive.error != nullptr ? a->archive.error : ""};
    ravlo_clear_error(&a->archive);
    return RAVLO_OK;
}

int zip_read_data(ravlo_read *a, const void **buffer, size_t *size, int64_t *offset)
{
    zip_reader_state *z = state_of(a);
    if (!z->is_regular) {
        report_block(buffer, size, offset, nullptr, 0, 0);
        return RAVLO_EOF;
    }
    return member_data(a, z, buffer, size, offset);
}

int zip_read_data_skip(ravlo_read *a)
{
    zip_reader_state *z = state_of(a);
    z->pending = pending_failure{};
    // The next header is found through the directory.
    if (z->mode == reading::central) {
        z->end_of_entry = true;
        return RAVLO_OK;
    }
    if (!z->end_of_entry && !z->compressed_size_known) {
        const void *buffer;
        size_t size;
        int64_t offset;
        int r;
        while ((r = member_data(a, z, &buffer, &size, &offset)) == RAVLO_OK) {
        }
        return r == RAVLO_EOF ? RAVLO_OK : r;
    }
    if (z->bytes_remaining > 0 && __ravlo_read_skip(a, z->bytes_remaining) < 0)
        return RAVLO_FATAL;
    z->bytes_remaining = 0;
    z->end_of_entry = true;
    if (z->descriptor_expected) {
        // Only a stored member has a known size and a descriptor.
        z->compressed_read = z->member.compressed_size;
        z->uncompressed_read = z->member.compressed_size;
        int r = read_descriptor(a, z);
        if (r != RAVLO_OK)
            return r;
    }
    return RAVLO_OK;
}

// ---- The entry --------------------------------------------------------------------------

// The type and permissions: the Unix mode the directory may carry (its
// host says so, or 7-Zip's flag in the DOS attributes), else 0644 for
// files and 0755 for directories, never the world-writable 0777 that a
// foreign archive would otherwise give when extracted with permissions.
mode_t member_mode(const zip_reader_state *z)
{
    const zip_member_info &m = z->member;
    const unsigned host = m.made_by >> 8;
    const uint32_t unix_mode = m.external_attributes >> 16;
    const bool has_unix_mode = z->mode == reading::central && unix_mode != 0 &&
                               (host == HOST_UNIX || host == HOST_DARWIN ||
                                (m.external_attributes & DOS_UNIX_EXTENSION) != 0);
    const bool named_as_directory = !m.name.empty() && m.name.back() == '/';
    mode_t type = has_unix_mode ? (unix_mode & RAVLO_IFMT) : 0;
    if (named_as_directory ||
        (type == 0 && z->mode == reading::central && (m.external_attributes & DOS_DIRECTORY) != 0))
        type = RAVLO_IFDIR;
    // Devices, FIFOs and sockets have no place in zip (no device numbers):
    // such a mode is taken for a file rather than made on disk.
    if (type != RAVLO_IFDIR && type != RAVLO_IFLNK)
        type = RAVLO_IFREG;
    mode_t permissions = type == RAVLO_IFDIR ? 0755 : 0644;
    if (has_unix_mode && (unix_mode & 07777) != 0)
        permissions = unix_mode & 07777;
    return type | permissions;
}

void set_time(ravlo_entry *entry, const zip_time &t,
              void (*setter)(ravlo_entry *, time_t, long))
{
    if (t.set)
        setter(entry, static_cast<time_t>(t.seconds), t.nanoseconds);
}

// Reads a symbolic link's target (its data) at the header, so the member
// delivers no data to the caller.
int read_link_target(ravlo_read *a, zip_reader_state *z)
{
    z->link_target.clear();
    const void *buffer;
    size_t size;
    int64_t offset;
    int r;
    while ((r = member_data(a, z, &buffer, &size, &offset)) == RAVLO_OK)
        z->link_target.append(static_cast<const char *>(buffer), size);
    return r == RAVLO_EOF ? RAVLO_OK : r;
}

int fill_entry(ravlo_read *a, zip_reader_state *z, ravlo_entry *entry)
{
    const zip_member_info &m = z->member;
    std::string_view name = m.utf8_name.empty() ? std::string_view(m.name) : m.utf8_name;
    if (ravlo_string_set_bytes(z->name_text.get(), name.data(), name.size()) == nullptr)
        __ravlo_errx(1, "Out of memory");
    // Names are handed over as stored: the disk writer's checks see exactly
    // what a hostile archive says (a backslash is not a separator here).
    const bool utf8 = (m.flags & FLAG_UTF8) != 0 || !m.utf8_name.empty();
    if (!utf8 || ravlo_entry_update_pathname_utf8(entry, z->name_text.c_str()) == 0)
        ravlo_entry_copy_pathname(entry, z->name_text.c_str());

    mode_t mode = member_mode(z);
    if ((mode & RAVLO_IFMT) == RAVLO_IFLNK && m.uncompressed_size > SYMLINK_LIMIT)
        mode = RAVLO_IFREG | (mode & 07777);
    ravlo_entry_set_mode(entry, mode);
    z->is_regular = (mode & RAVLO_IFMT) == RAVLO_IFREG;
    if (m.has_uid)
        ravlo_entry_set_uid(entry, static_cast<uid_t>(m.uid));
    if (m.has_gid)
        ravlo_entry_set_gid(entry, static_cast<gid_t>(m.gid));
    if (m.mtime.set)
        set_time(entry, m.mtime, ravlo_entry_set_mtime);
    else
        ravlo_entry_set_mtime(entry, dos_to_unix_time(m.dos_date, m.dos_time), 0);
    set_time(entry, m.atime, ravlo_entry_set_atime);
    set_time(entry, m.ctime, ravlo_entry_set_ctime);
    set_time(entry, m.birthtime, ravlo_entry_set_birthtime);

    snprintf(z->format_label, sizeof z->format_label, "ZIP %d.%d (%s)", m.version / 10,
             m.version % 10, method_name(m.method));
    a->archive.format_name = z->format_label;

    if ((mode & RAVLO_IFMT) == RAVLO_IFLNK) {
        int r = read_link_target(a, z);
        ravlo_entry_copy_symlink(entry, z->link_target.c_str());
        ravlo_entry_set_size(entry, 0);
        return r;
    }
    if ((mode & RAVLO_IFMT) == RAVLO_IFDIR)
        ravlo_entry_set_size(entry, 0);
    else if (z->uncompressed_size_known)
        ravlo_entry_set_size(entry, m.uncompressed_size);
    return RAVLO_OK;
}

void reset_member(zip_reader_state *z)
{
    z->decompress_started = false;
    z->stream_ended = false;
    z->overrun = false;
    z->end_of_entry = false;
    z->pending = pending_failure{};
    z->uncompressed_read = 0;
    z->compressed_read = 0;
    z->data_offset = 0;
    z->running_crc = 0;
    z->is_regular = true;
}

int zip_read_header(ravlo_read *a, ravlo_entry *entry)
{
    zip_reader_state *z = state_of(a);
    a->archive.format_code = RAVLO_FORMAT_ZIP;
    if (a->archive.format_name == nullptr)
        a->archive.format_name = "ZIP";
    reset_member(z);
    if (z->mode == reading::undecided) {
        int r = choose_reading(a, z);
        if (r != RAVLO_OK)
            return r;
    }
    int r = z->mode == reading::central ? next_central_member(a, z) : next_stream_member(a, z);
    if (r == RAVLO_EOF) {
        // A clean end carries no error from an earlier member.
        ravlo_clear_error(&a->archive);
        a->archive.error_number = 0;
        return RAVLO_EOF;
    }
    if (r != RAVLO_OK)
        return r;
    return fill_entry(a, z, entry);
}

int zip_cleanup(ravlo_read *a)
{
    delete state_of(a);
    a->format->data = nullptr;
    return RAVLO_OK;
}

} // namespace

extern "C" int ravlo_read_support_format_zip(struct ravlo *_a)
{
    __ravlo_check_magic(_a, RAVLO_READ_MAGIC, RAVLO_STATE_NEW, "ravlo_read_support_format_zip");
    ravlo_read *a = ravlo_read_cast(_a);
    auto *z = new (std::nothrow) zip_reader_state;
    if (z == nullptr)
        return ravlo_fail(_a, RAVLO_FATAL, ENOMEM, "Can't allocate zip data");
    int r = __ravlo_read_register_format(a, z, "zip", zip_bid, nullptr, zip_read_header,
                                         zip_read_data, zip_read_data_skip, zip_cleanup);
    if (r != RAVLO_OK)
        delete z;
    return RAVLO_OK;
}
