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

#include "fuzz_read_entries.h"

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
        // Every other member's data is skipped, not read.
        fuzz_read_plan plan;
        plan.skip_every = 2;
        fuzz_read_entries(a, plan);
    }
    ravlo_read_finish(a);
    return 0;
}
