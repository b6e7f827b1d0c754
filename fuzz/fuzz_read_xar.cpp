// Fuzz target for the xar reader and its table-of-contents parser. The
// first byte picks the read size; the rest is a whole archive or, when it
// starts with '<', the XML of a table of contents, a NUL and the heap,
// which the target wraps into an archive with a valid header and a
// deflated TOC, so that mutations reach the parser instead of breaking the
// deflate stream.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include <zlib.h>

#include "core/ravlo_xar_layout.h"
#include "libravlo/ravlo.h"
#include "libravlo/ravlo_entry.h"

namespace {

std::vector<unsigned char> wrap(const uint8_t *data, size_t size)
{
    const uint8_t *nul = static_cast<const uint8_t *>(memchr(data, 0, size));
    size_t xml = nul != nullptr ? static_cast<size_t>(nul - data) : size;
    size_t heap = nul != nullptr ? size - xml - 1 : 0;
    uLongf bound = compressBound(static_cast<uLong>(xml));
    std::vector<unsigned char> out(ravlo_xar::HEADER_SIZE + bound + heap);
    if (compress2(out.data() + ravlo_xar::HEADER_SIZE, &bound, data, static_cast<uLong>(xml), 6) != Z_OK)
        return {};
    unsigned char *h = out.data();
    ravlo_be32enc(h + ravlo_xar::MAGIC.offset, ravlo_xar::MAGIC_VALUE);
    ravlo_be16enc(h + ravlo_xar::HEADER_LENGTH.offset, ravlo_xar::HEADER_SIZE);
    ravlo_be16enc(h + ravlo_xar::VERSION.offset, ravlo_xar::VERSION_VALUE);
    ravlo_be64enc(h + ravlo_xar::TOC_COMPRESSED.offset, bound);
    ravlo_be64enc(h + ravlo_xar::TOC_UNCOMPRESSED.offset, xml);
    ravlo_be32enc(h + ravlo_xar::CHECKSUM_ALGORITHM.offset, ravlo_xar::CHECKSUM_NONE);
    if (heap > 0)
        memcpy(h + ravlo_xar::HEADER_SIZE + bound, nul + 1, heap);
    out.resize(ravlo_xar::HEADER_SIZE + bound + heap);
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    size_t read_size = data[0] % 16 == 0 ? 0 : data[0] % 16;
    ++data;
    --size;
    bool wrapped = size > 0 && data[0] == '<';
    std::vector<unsigned char> archive =
        wrapped ? wrap(data, size) : std::vector<unsigned char>(data, data + size);

    struct ravlo *a = ravlo_read_new();
    if (a == nullptr)
        return 0;
    ravlo_read_support_compression_all(a);
    ravlo_read_support_format_xar(a);
    if (ravlo_read_open_memory2(a, archive.data(), archive.size(),
                                read_size == 0 ? archive.size() : read_size) == RAVLO_OK) {
        struct ravlo_entry *entry;
        // Decoded data can expand a lot; the cap keeps one run short.
        int64_t budget = int64_t{64} << 20;
        for (int members = 0; members < 100000 && budget > 0; ++members) {
            int r = ravlo_read_next_header(a, &entry);
            if (r != RAVLO_OK && r != RAVLO_WARN)
                break;
            (void)ravlo_entry_pathname(entry);
            (void)ravlo_entry_hardlink(entry);
            (void)ravlo_entry_symlink(entry);
            (void)ravlo_entry_uname(entry);
            (void)ravlo_entry_fflags_text(entry);
            (void)ravlo_entry_strmode(entry);
            // Every other member's data is skipped, not read.
            if (members % 2 == 1)
                continue;
            const void *block;
            size_t length;
            int64_t offset;
            while (budget > 0 && (r = ravlo_read_data_block(a, &block, &length, &offset)) == RAVLO_OK)
                budget -= static_cast<int64_t>(length) + 1;
            if (r == RAVLO_FATAL)
                break;
        }
    }
    ravlo_read_finish(a);
    return 0;
}
