// The zip reader's central directory: the end record searched for from the
// end of a seekable source, the Zip64 end record it may point to, the
// directory records, and the checks that make their offsets safe to use.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>
#include <vector>

#include "core/ravlo_zip_layout.h"
#include "read/formats/ravlo_read_format_zip.h"

namespace {

using namespace ravlo_zip;

// What the end records say, and where the directory really ends in the
// source (at the Zip64 end record when there is one).
struct end_summary {
    uint64_t entries = 0;
    uint64_t central_size = 0;
    uint64_t central_offset = 0;
    int64_t directory_end = 0;
    int64_t base = 0;
};

enum class outcome { found, absent, failed };

// Reads `size` bytes at `position` into `out` (fewer at the end of input).
outcome read_at(ravlo_read *a, int64_t position, size_t size, std::vector<unsigned char> &out)
{
    if (__ravlo_read_seek(a, position, SEEK_SET) < 0)
        return outcome::failed;
    ssize_t available = 0;
    const void *p = __ravlo_read_ahead(a, size, &available);
    if (p == nullptr && available < 0)
        return outcome::failed;
    if (p == nullptr && available > 0)
        p = __ravlo_read_ahead(a, static_cast<size_t>(available), &available);
    if (p == nullptr) {
        out.clear();
        return available < 0 ? outcome::failed : outcome::found;
    }
    const size_t n = std::min(size, static_cast<size_t>(available));
    const auto *bytes = static_cast<const unsigned char *>(p);
    out.assign(bytes, bytes + n);
    return outcome::found;
}

// The Zip64 end record named by the locator before the classic end record
// at `end_position`. It normally lies just before the locator; where it
// does not, the locator's own offset (relative to the archive) is tried.
outcome read_zip64_end(ravlo_read *a, int64_t end_position, end_summary *s)
{
    const int64_t locator_position = end_position - static_cast<int64_t>(zip64_locator::SIZE);
    if (locator_position < 0)
        return outcome::absent;
    std::vector<unsigned char> locator;
    if (read_at(a, locator_position, zip64_locator::SIZE, locator) == outcome::failed)
        return outcome::failed;
    if (locator.size() < zip64_locator::SIZE ||
        !has_signature(locator.data(), ZIP64_LOCATOR_SIGNATURE))
        return outcome::absent;
    if (get(locator.data(), zip64_locator::END_DISK) != 0 ||
        get(locator.data(), zip64_locator::TOTAL_DISKS) > 1)
        return outcome::absent;
    const int64_t last_start = locator_position - static_cast<int64_t>(zip64_end::SIZE);
    if (last_start < 0)
        return outcome::absent;
    const uint64_t recorded = get(locator.data(), zip64_locator::END_OFFSET);
    std::vector<int64_t> candidates{last_start};
    if (recorded < static_cast<uint64_t>(last_start))
        candidates.push_back(static_cast<int64_t>(recorded));
    std::vector<unsigned char> record;
    for (int64_t position : candidates) {
        if (read_at(a, position, zip64_end::SIZE, record) == outcome::failed)
            return outcome::failed;
        if (record.size() < zip64_end::SIZE || !has_signature(record.data(), ZIP64_END_SIGNATURE))
            continue;
        if (get(record.data(), zip64_end::DISK) != 0 ||
            get(record.data(), zip64_end::CENTRAL_DISK) != 0)
            return outcome::absent;
        s->entries = get(record.data(), zip64_end::TOTAL_ENTRIES);
        s->central_size = get(record.data(), zip64_end::CENTRAL_SIZE);
        s->central_offset = get(record.data(), zip64_end::CENTRAL_OFFSET);
        s->directory_end = position;
        return outcome::found;
    }
    return outcome::absent;
}

// A candidate end record at `position`: its numbers (or the Zip64 ones)
// must describe a directory that ends where the end records begin and
// that starts with a directory record.
outcome check_end_record(ravlo_read *a, const unsigned char *record, int64_t position,
                         end_summary *s)
{
    if (get(record, end::DISK) != 0 && get(record, end::DISK) != ZIP64_MARK16)
        return outcome::absent;
    if (get(record, end::CENTRAL_DISK) != 0 && get(record, end::CENTRAL_DISK) != ZIP64_MARK16)
        return outcome::absent;
    *s = end_summary{};
    s->entries = get(record, end::TOTAL_ENTRIES);
    s->central_size = get(record, end::CENTRAL_SIZE);
    s->central_offset = get(record, end::CENTRAL_OFFSET);
    s->directory_end = position;
    // A writer may add the Zip64 records even when no number needed them,
    // so they are looked for whenever the locator is there.
    outcome zip64 = read_zip64_end(a, position, s);
    if (zip64 == outcome::failed)
        return zip64;
    if (zip64 == outcome::absent &&
        (s->entries == ZIP64_MARK16 || s->central_size == ZIP64_MARK32 ||
         s->central_offset == ZIP64_MARK32))
        return outcome::absent;

    const uint64_t limit = static_cast<uint64_t>(s->directory_end);
    if (s->central_size > limit || s->central_offset > limit - s->central_size)
        return outcome::absent;
    // Whatever lies before the archive's offset 0 shifts every offset.
    s->base = s->directory_end - static_cast<int64_t>(s->central_size + s->central_offset);
    if (s->entries > s->central_size / central::SIZE)
        return outcome::absent;
    if (s->entries == 0)
        return s->central_size == 0 ? outcome::found : outcome::absent;
    std::vector<unsigned char> first;
    if (read_at(a, s->base + static_cast<int64_t>(s->central_offset), SIGNATURE_SIZE, first) ==
        outcome::failed)
        return outcome::failed;
    if (first.size() < SIGNATURE_SIZE || !has_signature(first.data(), CENTRAL_SIGNATURE))
        return outcome::absent;
    return outcome::found;
}

// Searches back from the end over the longest possible comment. With
// `exact_end` only a record whose comment reaches the very end counts.
outcome find_end_record(ravlo_read *a, bool exact_end, end_summary *s)
{
    const int64_t size = __ravlo_read_seek(a, 0, SEEK_END);
    if (size < 0)
        return outcome::failed;
    if (size < static_cast<int64_t>(end::SIZE))
        return outcome::absent;
    const int64_t span = std::min<int64_t>(size, static_cast<int64_t>(end::SEARCH_SPAN));
    const int64_t tail_start = size - span;
    std::vector<unsigned char> tail;
    if (read_at(a, tail_start, static_cast<size_t>(span), tail) == outcome::failed)
        return outcome::failed;
    if (tail.size() < end::SIZE)
        return outcome::absent;
    for (size_t p = tail.size() - end::SIZE + 1; p-- > 0;) {
        const unsigned char *record = tail.data() + p;
        if (!has_signature(record, END_SIGNATURE))
            continue;
        const size_t comment = get(record, end::COMMENT_LENGTH);
        const size_t after = tail.size() - p - end::SIZE;
        if (comment > after || (exact_end && comment != after))
            continue;
        outcome o = check_end_record(a, record, tail_start + static_cast<int64_t>(p), s);
        if (o != outcome::absent)
            return o;
    }
    return outcome::absent;
}

// One directory record into `m`; the stream is at the record.
int read_directory_record(ravlo_read *a, zip_member_info &m)
{
    ssize_t available = 0;
    const auto *h = static_cast<const unsigned char *>(
        __ravlo_read_ahead(a, central::SIZE, &available));
    if (h == nullptr)
        return available < 0 ? RAVLO_FATAL
                             : ravlo_corrupt(&a->archive, RAVLO_FATAL,
                                             "Truncated ZIP central directory");
    if (!has_signature(h, CENTRAL_SIGNATURE))
        return ravlo_corrupt_at(&a->archive, RAVLO_FATAL, a->archive.file_position,
                                "Damaged ZIP central directory");
    const size_t name_length = get(h, central::NAME_LENGTH);
    const size_t extra_length = get(h, central::EXTRA_LENGTH);
    const size_t comment_length = get(h, central::COMMENT_LENGTH);
    const size_t total = central::SIZE + name_length + extra_length + comment_length;
    h = static_cast<const unsigned char *>(__ravlo_read_ahead(a, total, &available));
    if (h == nullptr)
        return available < 0 ? RAVLO_FATAL
                             : ravlo_corrupt(&a->archive, RAVLO_FATAL,
                                             "Truncated ZIP central directory");
    __ravlo_zip_take_common_fields(h, central::COMMON, m);
    m.made_by = static_cast<uint16_t>(get(h, central::MADE_BY));
    m.external_attributes = static_cast<uint32_t>(get(h, central::EXTERNAL_ATTRIBUTES));
    m.local_offset = static_cast<int64_t>(get(h, central::LOCAL_OFFSET));
    const char *name = reinterpret_cast<const char *>(h + central::SIZE);
    m.name.assign(name, strnlen(name, name_length));
    __ravlo_zip_parse_extra(std::span(h + central::SIZE + name_length, extra_length), m,
                            zip_header_kind::central);
    __ravlo_read_consume(a, static_cast<int64_t>(total));
    if (m.size_out_of_range)
        return ravlo_corrupt(&a->archive, RAVLO_FATAL, "Invalid ZIP size in central directory");
    return RAVLO_OK;
}

// Directory records parsed at a time while members are read.
constexpr size_t BATCH = 1024;

// Where a member lies: enough to find members that overlap.
struct member_extent {
    int64_t offset;
    int64_t compressed_size;
};

// Members may not share bytes: a local header inside another member's data
// (or two records naming one header) is how the "overlapping" bombs expand
// a few kilobytes into terabytes. Each member needs at least its fixed
// header and its compressed data before the next one or the directory.
bool members_overlap(std::vector<member_extent> &extents, int64_t central_offset)
{
    std::sort(extents.begin(), extents.end(),
              [](const member_extent &x, const member_extent &y) { return x.offset < y.offset; });
    for (size_t i = 0; i < extents.size(); ++i) {
        const int64_t next = i + 1 < extents.size() ? extents[i + 1].offset : central_offset;
        int64_t end = 0;
        if (ravlo_add_overflows(extents[i].offset,
                                static_cast<int64_t>(local::SIZE) + extents[i].compressed_size,
                                &end) ||
            end > next)
            return true;
    }
    return false;
}

// Parses records from `d->next_record` on, `count` of them at most, each
// handed to `take`; the records must stay within the directory's size.
template <typename Take>
int read_records(ravlo_read *a, zip_directory *d, uint64_t count, Take take)
{
    if (__ravlo_read_seek(a, d->base + d->next_record, SEEK_SET) < 0)
        return RAVLO_FATAL;
    const int64_t end = d->base + d->central_offset + d->central_size;
    for (uint64_t i = 0; i < count; ++i) {
        zip_member_info m;
        int r = read_directory_record(a, m);
        if (r != RAVLO_OK)
            return r;
        if (a->archive.file_position > end)
            return ravlo_corrupt(&a->archive, RAVLO_FATAL,
                                 "Damaged ZIP central directory: records overrun its size");
        take(std::move(m));
    }
    d->next_record = a->archive.file_position - d->base;
    return RAVLO_OK;
}

} // namespace

int __ravlo_zip_open_directory(ravlo_read *a, zip_directory *d, bool *found)
{
    *found = false;
    end_summary s;
    outcome o = find_end_record(a, false, &s);
    if (o == outcome::failed)
        return RAVLO_FATAL;
    if (o == outcome::absent)
        return RAVLO_OK;

    *d = zip_directory{};
    d->base = s.base;
    d->central_offset = static_cast<int64_t>(s.central_offset);
    d->central_size = static_cast<int64_t>(s.central_size);
    d->entries = s.entries;
    d->next_record = d->central_offset;
    // The whole directory is checked before any member is read: an
    // overlapping member found late would have been extracted already.
    std::vector<member_extent> extents;
    int r = read_records(a, d, d->entries, [&](zip_member_info &&m) {
        extents.push_back({m.local_offset, m.compressed_size});
    });
    if (r != RAVLO_OK)
        return r;
    if (members_overlap(extents, d->central_offset))
        return ravlo_corrupt(&a->archive, RAVLO_FATAL,
                             "Damaged ZIP file: members overlap or run into the central directory");
    d->next_record = d->central_offset;
    *found = true;
    return RAVLO_OK;
}

int __ravlo_zip_next_directory_member(ravlo_read *a, zip_directory *d, zip_member_info *m)
{
    if (d->batch_next == d->batch.size()) {
        if (d->records_read == d->entries)
            return RAVLO_EOF;
        const uint64_t count = std::min<uint64_t>(BATCH, d->entries - d->records_read);
        d->batch.clear();
        d->batch_next = 0;
        int r = read_records(a, d, count,
                             [&](zip_member_info &&record) { d->batch.push_back(std::move(record)); });
        if (r != RAVLO_OK)
            return r;
        d->records_read += count;
    }
    *m = std::move(d->batch[d->batch_next++]);
    return RAVLO_OK;
}

bool __ravlo_zip_probe_end(ravlo_read *a)
{
    const int64_t here = a->archive.file_position;
    end_summary s;
    outcome o = find_end_record(a, true, &s);
    if (__ravlo_read_seek(a, here, SEEK_SET) < 0)
        return false;
    return o == outcome::found;
}
