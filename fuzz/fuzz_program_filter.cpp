// Fuzz target for the external-program filters, driven by `cat`, whose
// output is its input: arbitrary bytes are read through the program stage
// with every format (the stage hands out whole 64 KiB blocks, so what the
// formats see does not depend on how the pipes happen to interleave), and
// pushed through the program compression stage in pieces of varying size
// into a sink that takes varying amounts, where the output must be the
// input exactly, padded with zeros to whole blocks. The first byte picks the
// read size, the piece sizes and how much the sink takes per call.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "libravlo/ravlo.h"
#include "libravlo/ravlo_entry.h"

#include "fuzz_read_entries.h"
#include "write/ravlo_write_private.h"

namespace {

struct sink {
    std::string bytes;
    size_t take;
};

ssize_t sink_write(struct ravlo *, void *data, const void *buffer, size_t length)
{
    auto *s = static_cast<sink *>(data);
    size_t n = std::min(length, s->take);
    s->bytes.append(static_cast<const char *>(buffer), n);
    return static_cast<ssize_t>(n);
}

void read_through_cat(const uint8_t *data, size_t size, size_t read_size)
{
    struct ravlo *a = ravlo_read_new();
    if (a == nullptr)
        return;
    ravlo_read_support_compression_program(a, "cat");
    ravlo_read_support_compression_all(a);
    ravlo_read_support_format_all(a);
    if (ravlo_read_open_memory2(a, data, size, read_size) == RAVLO_OK) {
        fuzz_read_plan plan;
        plan.data_budget = int64_t{16} << 20;
        plan.copy_data = true;
        fuzz_read_entries(a, plan);
    }
    ravlo_read_finish(a);
}

void write_through_cat(const uint8_t *data, size_t size, uint8_t shape)
{
    const int block = shape & 1 ? 512 : 10240;
    sink s{{}, size_t{1} + (shape >> 1) % 7 * 1500};
    struct ravlo *a = ravlo_write_new();
    if (a == nullptr)
        return;
    ravlo_write_set_compression_program(a, "cat");
    ravlo_write_set_bytes_per_block(a, block);
    ravlo_write *w = ravlo_write_cast(a);
    w->pad_to_block = 1;
    bool ok = ravlo_write_open(a, &s, nullptr, sink_write, nullptr) == RAVLO_OK;
    size_t at = 0, piece = 1 + shape % 13;
    while (ok && at < size) {
        size_t n = std::min(piece, size - at);
        ok = __ravlo_write_output(w, data + at, n) == RAVLO_OK;
        at += n;
        piece = piece * 5 % 70001 + 1;
    }
    ok = ravlo_write_close(a) == RAVLO_OK && ok;
    ravlo_write_finish(a);
    if (!ok)
        abort();
    size_t padded = (size + block - 1) / block * block;
    bool same = s.bytes.size() == padded && memcmp(s.bytes.data(), data, size) == 0 &&
                std::all_of(s.bytes.begin() + static_cast<ptrdiff_t>(size), s.bytes.end(),
                            [](char c) { return c == '\0'; });
    if (!same)
        abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    uint8_t shape = data[0];
    size_t read_size = shape % 32 == 0 ? size : shape % 32;
    ++data;
    --size;
    read_through_cat(data, size, read_size);
    write_through_cat(data, size, shape);
    return 0;
}
