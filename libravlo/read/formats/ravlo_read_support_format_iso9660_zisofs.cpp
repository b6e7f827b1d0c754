// ISO 9660 reader: zisofs, the transparent compression of Rock Ridge images.
// A compressed file holds a header, a table of block pointers and one zlib
// stream per block; this decoder turns it back into the file, streaming.
#include <cstring>

#include "core/ravlo_iso9660_layout.h"
#include "read/formats/ravlo_read_format_iso9660.h"

namespace {

using namespace ravlo_iso;

int illegal_body(ravlo_read *a)
{
    return ravlo_corrupt(&a->archive, RAVLO_FATAL, "Illegal zisofs file body");
}

int illegal_pointers(ravlo_read *a, const char *detail = "")
{
    return ravlo_corrupt(&a->archive, RAVLO_FATAL, "Illegal zisofs block pointers%s", detail);
}

uint64_t block_bytes(const iso_zisofs_state &z) { return uint64_t{1} << z.log2_block; }

// The header must say what the "ZF" entry said; the pointer table it implies
// must fit in the compressed file.
int check_header(ravlo_read *a, iso_zisofs_state &z)
{
    const unsigned char *h = z.header;
    if (memcmp(h, ZISOFS_MAGIC, sizeof ZISOFS_MAGIC) != 0 ||
        ravlo_le32dec(h + zisofs::UNCOMPRESSED_SIZE.offset) != z.uncompressed_size ||
        h[zisofs::HEADER_SIZE_4] != ZISOFS_HEADER_SIZE_4 || h[zisofs::LOG2_BLOCK] != z.log2_block ||
        z.log2_block < ZISOFS_MIN_LOG2_BLOCK || z.log2_block > ZISOFS_MAX_LOG2_BLOCK)
        return illegal_body(a);
    z.pointers_needed = blocks_for(z.uncompressed_size, block_bytes(z)) + 1;
    if (ZISOFS_HEADER_SIZE + z.pointers_needed * ZISOFS_POINTER_SIZE > z.stored_size)
        return illegal_body(a);
    z.pointer_bytes.reserve(z.pointers_needed * ZISOFS_POINTER_SIZE);
    z.output.resize(block_bytes(z));
    return RAVLO_OK;
}

// Collects the header and the block pointers from `in`; `used` grows by the
// bytes taken.
int read_table(ravlo_read *a, iso_zisofs_state &z, const unsigned char *in, size_t length,
               size_t *used)
{
    size_t n = std::min(ZISOFS_HEADER_SIZE - z.header_fill, length - *used);
    if (n > 0)
        memcpy(z.header + z.header_fill, in + *used, n);
    z.header_fill += n;
    *used += n;
    if (z.header_fill < ZISOFS_HEADER_SIZE)
        return RAVLO_OK;
    if (z.pointers_needed == 0) {
        int status = check_header(a, z);
        if (status != RAVLO_OK)
            return status;
    }
    size_t table = z.pointers_needed * ZISOFS_POINTER_SIZE;
    n = std::min(table - z.pointer_bytes.size(), length - *used);
    if (n > 0)
        z.pointer_bytes.insert(z.pointer_bytes.end(), in + *used, in + *used + n);
    *used += n;
    if (z.pointer_bytes.size() < table)
        return RAVLO_OK;
    z.pointers.resize(z.pointers_needed);
    for (size_t i = 0; i < z.pointers_needed; ++i)
        z.pointers[i] = ravlo_le32dec(z.pointer_bytes.data() + i * ZISOFS_POINTER_SIZE);
    z.ready = true;
    return RAVLO_OK;
}

// The block's output is limited to the block size and to what is left of
// the file, so a hostile block can never make the file longer.
int start_block(ravlo_read *a, iso_zisofs_state &z, uint64_t file_offset)
{
    if (z.next_pointer + 1 >= z.pointers.size())
        return illegal_pointers(a);
    uint64_t start = z.pointers[z.next_pointer];
    uint64_t end = z.pointers[z.next_pointer + 1];
    if (start != file_offset)
        return illegal_pointers(a, "(cannot seek)");
    if (end < start || end > z.stored_size)
        return illegal_pointers(a);
    ++z.next_pointer;
    z.in_block = true;
    z.block_remaining = end - start;
    z.block_output = 0;
    z.block_ended = false;
    z.block_limit = std::min(block_bytes(z), z.uncompressed_size - z.produced);
    if (z.block_remaining == 0)
        return RAVLO_OK;
    int r = z.stream.live() ? inflateReset(&z.stream.get()) : inflateInit(&z.stream.reset());
    if (r != Z_OK)
        return ravlo_fail(&a->archive, RAVLO_FATAL, RAVLO_ERRNO_MISC,
                          "Can't initialize zisofs decompression.");
    z.stream.started();
    return RAVLO_OK;
}

// A block that has used all its compressed bytes must have made all its
// output: anything else would shift the rest of the file.
int finish_block(ravlo_read *a, iso_zisofs_state &z)
{
    z.in_block = false;
    if (!z.block_ended || z.block_output != z.block_limit)
        return ravlo_corrupt(&a->archive, RAVLO_FATAL, "Truncated zisofs block");
    return RAVLO_OK;
}

// Decodes from `in` until some output is made or the input runs out.
int decode(ravlo_read *a, iso_zisofs_state &z, const unsigned char *in, size_t length,
           size_t *used, size_t *out)
{
    *out = 0;
    for (;;) {
        if (!z.in_block) {
            // No block left: done, unless compressed bytes remain.
            if (z.next_pointer + 1 >= z.pointers.size() && *used == length)
                return RAVLO_OK;
            int status = start_block(a, z, z.consumed + *used);
            if (status != RAVLO_OK)
                return status;
        }
        if (z.block_remaining == 0 && !z.block_ended) {
            // A block of zeros, stored as nothing.
            size_t n = static_cast<size_t>(z.block_limit);
            memset(z.output.data(), 0, n);
            z.produced += n;
            z.in_block = false;
            *out = n;
            if (n > 0)
                return RAVLO_OK;
            continue;
        }
        if (*used == length)
            return RAVLO_OK;
        size_t take = static_cast<size_t>(std::min<uint64_t>(length - *used, z.block_remaining));
        if (z.block_ended) {
            // Bytes after the end of the block's zlib stream.
            *used += take;
            z.block_remaining -= take;
        } else {
            size_t room = static_cast<size_t>(z.block_limit - z.block_output);
            unsigned char spare;
            z_stream &s = z.stream.get();
            s.next_in = const_cast<Bytef *>(in + *used);
            s.avail_in = static_cast<uInt>(take);
            s.next_out = room > 0 ? z.output.data() : &spare;
            s.avail_out = room > 0 ? static_cast<uInt>(room) : 1;
            int r = inflate(&s, Z_NO_FLUSH);
            if (r != Z_OK && r != Z_STREAM_END)
                return ravlo_corrupt(&a->archive, RAVLO_FATAL, "zisofs decompression failed (%d)", r);
            size_t made = room > 0 ? room - s.avail_out : 1 - s.avail_out;
            if (room == 0 && made > 0)
                return ravlo_corrupt(&a->archive, RAVLO_FATAL,
                                     "zisofs block decompresses past its size");
            size_t in_used = take - s.avail_in;
            *used += in_used;
            z.block_remaining -= in_used;
            z.block_output += made;
            z.produced += made;
            *out = made;
            if (r == Z_STREAM_END)
                z.block_ended = true;
        }
        if (z.block_remaining == 0) {
            int status = finish_block(a, z);
            if (status != RAVLO_OK)
                return status;
        }
        if (*out > 0)
            return RAVLO_OK;
    }
}

} // namespace

void iso_zisofs_start(iso_zisofs_state &z, const iso_file &f)
{
    z.active = true;
    z.log2_block = f.zisofs_log2_block;
    z.uncompressed_size = f.zisofs_size;
    z.stored_size = f.size;
    z.ready = false;
    z.header_fill = 0;
    z.pointer_bytes.clear();
    z.pointers_needed = 0;
    z.pointers.clear();
    z.next_pointer = 0;
    z.in_block = false;
    z.block_remaining = 0;
    z.block_output = 0;
    z.block_limit = 0;
    z.block_ended = false;
    z.consumed = 0;
    z.produced = 0;
}

int iso_zisofs_read(ravlo_read *a, iso_reader_state *iso, const void **buffer, size_t *size,
                    int64_t *offset)
{
    iso_zisofs_state &z = iso->zisofs;
    *buffer = nullptr;
    *size = 0;
    *offset = iso->data_offset;
    const unsigned char *in = nullptr;
    size_t length = 0;
    if (iso->has_data && iso->bytes_remaining > 0) {
        ssize_t available = 0;
        in = static_cast<const unsigned char *>(__ravlo_read_ahead(a, 1, &available));
        if (in == nullptr) {
            if (available < 0)
                return RAVLO_FATAL;
            return ravlo_corrupt(&a->archive, RAVLO_FATAL, "Truncated zisofs file body");
        }
        length = static_cast<size_t>(std::min<uint64_t>(static_cast<uint64_t>(available),
                                                        iso->bytes_remaining));
    }
    size_t used = 0;
    size_t out = 0;
    int status = z.ready ? RAVLO_OK : read_table(a, z, in, length, &used);
    if (status == RAVLO_OK && z.ready)
        status = decode(a, z, in, length, &used, &out);
    if (status != RAVLO_OK)
        return status;
    __ravlo_read_consume(a, static_cast<int64_t>(used));
    iso->position += static_cast<int64_t>(used);
    iso->bytes_remaining -= used;
    z.consumed += used;
    if (used == 0 && out == 0) {
        // The compressed file is used up.
        if (!z.ready || z.produced != z.uncompressed_size)
            return ravlo_corrupt(&a->archive, RAVLO_FATAL, "Truncated zisofs file body");
        return RAVLO_EOF;
    }
    if (out > 0)
        *buffer = z.output.data();
    *size = out;
    iso->data_offset += static_cast<int64_t>(out);
    return RAVLO_OK;
}
