// Pushes bytes through a write handle's compression stage alone (no format
// writer), in pieces of growing size, into a memory sink, and keeps what
// every step returned: shared by the tests of the built-in stages and of
// the external-program stage.
#ifndef RAVLO_TEST_STAGE_RUN_H
#define RAVLO_TEST_STAGE_RUN_H

#include <algorithm>
#include <cstdint>
#include <string>

#include "libravlo/ravlo.h"
#include "support/memory_sink.h"
#include "write/ravlo_write_private.h"

namespace ravlo_test {

struct StageRun {
    int open_status = RAVLO_OK;
    int write_status = RAVLO_OK;
    int close_status = RAVLO_OK;
    std::string error; // the first failure's message
    MemorySink sink;   // set its limits before the run
    int64_t raw_position = 0;
    int64_t file_position = 0;
    std::string name_after_close; // the compression's name once closed
};

// Opens `a` (stage and blocking chosen) on run->sink, writes `data` in
// pieces of 1, 4, 13, ... bytes, closes and frees the handle.
inline void run_stage(struct ravlo *a, const std::string &data, StageRun *run)
{
    ravlo_write *wa = ravlo_write_cast(a);
    run->open_status = run->sink.open(a);
    if (run->open_status == RAVLO_OK) {
        size_t at = 0, piece = 1;
        while (at < data.size() && run->write_status == RAVLO_OK) {
            size_t n = std::min(piece, data.size() - at);
            run->write_status = __ravlo_write_output(wa, data.data() + at, n);
            at += n;
            piece = piece * 3 + 1;
        }
    }
    if (run->open_status != RAVLO_OK || run->write_status != RAVLO_OK)
        run->error = ravlo_error_string(a);
    run->close_status = ravlo_write_close(a);
    if (run->error.empty() && run->close_status != RAVLO_OK)
        run->error = ravlo_error_string(a);
    run->raw_position = ravlo_position_compressed(a);
    run->file_position = ravlo_position_uncompressed(a);
    if (ravlo_compression_name(a) != nullptr)
        run->name_after_close = ravlo_compression_name(a);
    ravlo_write_finish(a);
}

} // namespace ravlo_test

#endif
