// ISO 9660 reader: the SUSP entries of a directory record's system use area
// and of its continuation areas, and the Rock Ridge entries among them (POSIX
// attributes, names, symbolic links, device numbers, times, relocation marks
// and zisofs marks).
#include <cstring>
#include <sys/sysmacros.h>

#include "core/ravlo_iso9660_layout.h"
#include "read/formats/ravlo_read_format_iso9660.h"

namespace {

using namespace ravlo_iso;
using bytes = std::span<const unsigned char>;

uint32_t number_at(bytes data, size_t offset) { return ravlo_le32dec(data.data() + offset); }

// Text of an entry up to its first NUL.
std::string_view text_of(bytes data)
{
    std::string_view text(reinterpret_cast<const char *>(data.data()), data.size());
    return text.substr(0, text.find('\0'));
}

int invalid_continuation(ravlo_read *a)
{
    return ravlo_fail(&a->archive, RAVLO_FATAL, RAVLO_ERRNO_MISC,
                      "Invalid location in SUSP \"CE\" extension");
}

// A continuation area must lie in one block of the image, ahead of the
// stream and, for a file with data, before that data (it is read while the
// directories are). Each area of a record lies after the last one, so a
// chain can never come back to an area already read.
int register_continuation(ravlo_read *a, iso_reader_state *iso, iso_file *file, bytes data)
{
    uint64_t block = uint64_t{number_at(data, ce::LOCATION)} * iso->block_size;
    uint32_t area_offset = number_at(data, ce::OFFSET);
    uint32_t area_size = number_at(data, ce::AREA_LENGTH);
    if (file->is_regular() && file->size > 0 && block >= file->offset)
        return invalid_continuation(a);
    if (block < static_cast<uint64_t>(iso->position) || block + iso->block_size > iso->volume_bytes)
        return invalid_continuation(a);
    if (area_size == 0 || area_offset >= iso->block_size || area_size > iso->block_size - area_offset)
        return invalid_continuation(a);
    uint64_t start = block + area_offset;
    if (start < file->ce_next_start)
        return invalid_continuation(a);
    file->ce_bytes += area_size;
    if (++file->ce_hops > ISO_CE_HOP_LIMIT || file->ce_bytes > ISO_CE_BYTE_LIMIT)
        return ravlo_corrupt(&a->archive, RAVLO_FATAL,
                             "Too many SUSP \"CE\" continuation areas for one file");
    file->ce_next_start = start + area_size;
    iso->ce_requests.push(block, iso_ce_request{file, area_offset, area_size});
    return RAVLO_OK;
}

void parse_nm(iso_file *file, bytes data)
{
    if (!file->name_continues)
        file->name.clear();
    file->name_continues = false;
    if (data.empty())
        return;
    switch (data[0]) {
    case 0: file->name += text_of(data.subspan(1)); break;
    case NM_CONTINUE:
        file->name += text_of(data.subspan(1));
        file->name_continues = true;
        break;
    case NM_CURRENT: file->name += "."; break;
    case NM_PARENT: file->name += ".."; break;
    default: break;
    }
}

// Components are joined by '/' unless one says its text goes on in the
// next; the separator owed carries over to the next "SL" entry, as writers
// split a long target between entries at any component.
void parse_sl(iso_file *file, bytes data)
{
    if (!file->symlink_continues || file->symlink.empty()) {
        file->symlink.clear();
        file->symlink_separator = false;
    }
    file->symlink_continues = false;
    if (data.empty())
        return;
    if (data[0] == SL_CONTINUE)
        file->symlink_continues = true;
    else if (data[0] != 0)
        return;
    bytes rest = data.subspan(1);
    while (rest.size() >= 2) {
        unsigned char flag = rest[0];
        size_t length = rest[1];
        rest = rest.subspan(2);
        // Whatever the flag, the component's bytes must be there.
        if (length > rest.size())
            return;
        std::string_view text(reinterpret_cast<const char *>(rest.data()), length);
        rest = rest.subspan(length);
        if (file->symlink_separator)
            file->symlink += '/';
        file->symlink_separator = true;
        switch (flag) {
        case 0: file->symlink += text; break;
        case SL_COMPONENT_CONTINUE:
            file->symlink += text;
            file->symlink_separator = false;
            break;
        case SL_COMPONENT_CURRENT: file->symlink += "."; break;
        case SL_COMPONENT_PARENT: file->symlink += ".."; break;
        case SL_COMPONENT_ROOT:
            file->symlink += "/";
            file->symlink_separator = false;
            break;
        case SL_COMPONENT_VOLUME_ROOT: file->symlink = "ROOT"; break;
        case SL_COMPONENT_HOST: file->symlink += "hostname"; break;
        default: return;
        }
    }
}

void parse_tf(iso_file *file, bytes data)
{
    if (data.empty())
        return;
    unsigned char flags = data[0];
    bool long_form = (flags & TF_LONG_FORM) != 0;
    size_t stamp = long_form ? DATE17_SIZE : DATE7_SIZE;
    bytes rest = data.subspan(1);
    auto take = [&](unsigned char bit, int64_t *target) {
        if ((flags & bit) == 0 || rest.size() < stamp)
            return false;
        *target = long_form ? decode_date17(rest.data()) : decode_date7(rest.data());
        rest = rest.subspan(stamp);
        return true;
    };
    if (take(TF_CREATION, &file->birthtime))
        file->has_birthtime = true;
    take(TF_MODIFY, &file->mtime);
    take(TF_ACCESS, &file->atime);
    take(TF_ATTRIBUTES, &file->ctime);
}

void parse_px(iso_file *file, bytes data)
{
    auto take = [&](size_t at, uint32_t *target) {
        if (data.size() >= at + px::FIELD)
            *target = number_at(data, at);
    };
    take(px::MODE, &file->mode);
    take(px::NLINKS, &file->nlinks);
    take(px::UID, &file->uid);
    take(px::GID, &file->gid);
    if (data.size() >= px::SERIAL + px::FIELD)
        file->link_id = number_at(data, px::SERIAL);
}

// Writers record a device either as major and minor numbers, or (with the
// high number 0) as the system's own 32-bit device number.
void parse_pn(iso_file *file, bytes data)
{
    uint32_t high = number_at(data, pn::HIGH);
    uint32_t low = number_at(data, pn::LOW);
    file->rdev = high == 0 ? low : makedev(high, low);
}

void parse_zf(iso_file *file, bytes data)
{
    file->zisofs = true;
    file->zisofs_log2_block = data[zf::LOG2_BLOCK];
    file->zisofs_size = number_at(data, zf::UNCOMPRESSED_SIZE);
}

bool is_signature_letter(unsigned char c) { return c >= 'A' && c <= 'Z'; }

// The entries of one area, until one does not look like an entry.
int parse_area(ravlo_read *a, iso_reader_state *iso, iso_file *file, bytes area)
{
    while (area.size() >= susp::HEADER_SIZE) {
        size_t length = area[susp::LENGTH];
        if (!is_signature_letter(area[0]) || !is_signature_letter(area[1]) ||
            length < susp::HEADER_SIZE || length > area.size())
            break;
        unsigned version = area[susp::VERSION];
        bytes data = area.subspan(susp::DATA, length - susp::HEADER_SIZE);
        bool rockridge = false;
        switch (signature(static_cast<char>(area[0]), static_cast<char>(area[1]))) {
        case signature('C', 'E'):
            if (version == 1 && length == ce::SIZE) {
                int status = register_continuation(a, iso, file, data);
                if (status != RAVLO_OK)
                    return status;
            }
            break;
        case signature('C', 'L'):
            if (version == 1 && length == cl::SIZE) {
                file->has_child_link = true;
                file->child_link_offset = uint64_t{number_at(data, cl::LOCATION)} * iso->block_size;
                rockridge = true;
            }
            break;
        case signature('N', 'M'):
            if (version == 1) {
                parse_nm(file, data);
                rockridge = true;
            }
            break;
        case signature('P', 'N'):
            if (version == 1 && length == pn::SIZE) {
                parse_pn(file, data);
                rockridge = true;
            }
            break;
        case signature('P', 'X'):
            if (version == 1) {
                parse_px(file, data);
                rockridge = true;
            }
            break;
        case signature('R', 'E'):
            if (version == 1) {
                file->relocated = true;
                rockridge = true;
            }
            break;
        case signature('S', 'L'):
            if (version == 1) {
                parse_sl(file, data);
                rockridge = true;
            }
            break;
        case signature('S', 'T'):
            // The end of this area's entries (and of nothing else).
            if (version == 1 && length == ST_SIZE)
                return RAVLO_OK;
            break;
        case signature('T', 'F'):
            if (version == 1) {
                parse_tf(file, data);
                rockridge = true;
            }
            break;
        case signature('Z', 'F'):
            if (version == 1 && data.size() == zf::DATA_LENGTH &&
                text_of(data.first(2)) == ZF_ALGORITHM)
                parse_zf(file, data);
            break;
        default: break; // PD, RR and what this reader does not know
        }
        if (rockridge)
            iso->seen_rockridge = true;
        area = area.subspan(length);
    }
    return RAVLO_OK;
}

} // namespace

int iso_parse_system_use(ravlo_read *a, iso_reader_state *iso, iso_file *file,
                         std::span<const unsigned char> area, bool is_root)
{
    if (is_root && area.size() >= SP_SIZE && memcmp(area.data(), SP_ENTRY, sizeof SP_ENTRY) == 0) {
        iso->susp_skip = area[SP_SKIP];
        iso->seen_susp = true;
        area = area.subspan(SP_SIZE);
    } else if (iso->seen_susp) {
        area = area.subspan(std::min<size_t>(area.size(), iso->susp_skip));
    }
    if (!iso->seen_susp) {
        // No "SP" on the root: the image has no SUSP entries to read.
        iso->opt_rockridge = false;
        return RAVLO_OK;
    }
    file->name_continues = false;
    file->symlink_continues = false;
    return parse_area(a, iso, file, area);
}

int iso_read_continuations(ravlo_read *a, iso_reader_state *iso, uint64_t limit)
{
    iso_heap<iso_ce_request> &requests = iso->ce_requests;
    for (;;) {
        // An area whose block the stream has passed can no longer be read.
        while (!requests.empty() && requests.top_key() < static_cast<uint64_t>(iso->position))
            requests.pop();
        if (requests.empty() || requests.top_key() >= limit)
            return RAVLO_OK;
        uint64_t block = requests.top_key();
        int64_t gap = static_cast<int64_t>(block - static_cast<uint64_t>(iso->position));
        if (gap > 0) {
            if (__ravlo_read_skip(a, gap) < 0)
                return RAVLO_FATAL;
            iso->position += gap;
        }
        ssize_t available = 0;
        const unsigned char *p =
            static_cast<const unsigned char *>(__ravlo_read_ahead(a, iso->block_size, &available));
        if (p == nullptr) {
            if (available < 0 && a->archive.error != nullptr)
                return RAVLO_FATAL;
            return ravlo_fail(&a->archive, RAVLO_FATAL, RAVLO_ERRNO_MISC,
                              "Failed to read full block when scanning ISO9660 directory list");
        }
        // Areas registered while this block is parsed (a nested "CE" into
        // the same block, further on) are still found: the block is
        // consumed only when none is left for it.
        while (!requests.empty() && requests.top_key() == block) {
            iso_ce_request request = requests.pop();
            int status = parse_area(a, iso, request.file,
                                    bytes(p + request.area_offset, request.area_size));
            if (status != RAVLO_OK)
                return RAVLO_FATAL;
        }
        __ravlo_read_consume(a, iso->block_size);
        iso->position += iso->block_size;
    }
}
