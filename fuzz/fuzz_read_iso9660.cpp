// Fuzz target for the ISO 9660 reader: volume descriptors, directory
// records, Joliet names, Rock Ridge and SUSP continuation areas, relocation,
// multi-extent files and zisofs. The first input byte picks the read size
// (low four bits) and turns Joliet or Rock Ridge off (bits 4 and 5).
#include <cstddef>
#include <cstdint>

#include "fuzz_read_entries.h"
#include "libravlo/ravlo.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    size_t read_size = data[0] % 16 == 0 ? size : data[0] % 16;
    bool no_joliet = (data[0] & 0x10) != 0;
    bool no_rockridge = (data[0] & 0x20) != 0;
    ++data;
    --size;

    struct ravlo *a = ravlo_read_new();
    if (a == nullptr)
        return 0;
    ravlo_read_support_format_iso9660(a);
    if (no_joliet)
        ravlo_read_set_format_options(a, "iso9660:!joliet");
    if (no_rockridge)
        ravlo_read_set_format_options(a, "iso9660:!rockridge");
    if (ravlo_read_open_memory2(a, data, size, read_size) == RAVLO_OK)
        fuzz_read_entries(a);
    ravlo_read_finish(a);
    return 0;
}
