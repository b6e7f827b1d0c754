// Fuzz target for the compress (.Z) encoder and decoder together: the input
// (after a first byte that picks the block size, the size of the pieces it
// is written in and the read size) is compressed into memory and must
// decode to itself exactly; any difference aborts. A zero byte goes first,
// so that an input that is itself a .Z stream is not decoded once more by
// the next bid.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "read/ravlo_read_private.h"
#include "write/ravlo_write_private.h"

namespace {

ssize_t append(struct ravlo *, void *data, const void *buffer, size_t length)
{
    static_cast<std::string *>(data)->append(static_cast<const char *>(buffer), length);
    return static_cast<ssize_t>(length);
}

[[noreturn]] void fail(const char *what)
{
    fprintf(stderr, "compress round trip: %s\n", what);
    abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    const int block = 4 + (data[0] & 7) * 1021;
    const size_t piece = 1 + ((data[0] >> 3) & 3) * 4093;
    const size_t read_size = (data[0] >> 5) == 0 ? 0 : (data[0] >> 5) * 3;
    ++data;
    --size;

    const std::string input =
        std::string(1, '\0') + std::string(reinterpret_cast<const char *>(data), size);

    std::string z;
    struct ravlo *w = ravlo_write_new();
    ravlo_write_set_compression_compress(w);
    ravlo_write_set_bytes_per_block(w, block);
    ravlo_write_set_bytes_in_last_block(w, 1);
    if (ravlo_write_open(w, &z, nullptr, append, nullptr) != RAVLO_OK)
        fail("open");
    for (size_t at = 0; at < input.size(); at += piece)
        if (__ravlo_write_output(ravlo_write_cast(w), input.data() + at,
                                 std::min(piece, input.size() - at)) != RAVLO_OK)
            fail("write");
    if (ravlo_write_close(w) != RAVLO_OK)
        fail("close");
    ravlo_write_finish(w);

    struct ravlo *r = ravlo_read_new();
    ravlo_read_support_compression_compress(r);
    if (ravlo_read_open_memory2(r, z.data(), z.size(), read_size) != RAVLO_OK)
        fail(ravlo_error_string(r));
    std::string back;
    for (;;) {
        ssize_t avail = 0;
        const void *p = __ravlo_read_ahead(ravlo_read_cast(r), 1, &avail);
        if (p == nullptr) {
            if (avail < 0)
                fail(ravlo_error_string(r));
            break;
        }
        back.append(static_cast<const char *>(p), static_cast<size_t>(avail));
        __ravlo_read_consume(ravlo_read_cast(r), avail);
    }
    ravlo_read_finish(r);
    if (back != input)
        fail("decoded bytes differ from the input");
    return 0;
}
