// Public functions that dispatch through the handle's operation table. Each
// slot makes its own state check; an empty slot is a misuse of the interface.
#include "core/ravlo_private.h"

namespace {

// Leaves the reason, with the public function's name, on the handle and gives RAVLO_FATAL as the
// result, so a missing operation reaches the caller as an ordinary fatal failure.
int empty_slot(struct ravlo *a, const char *function_name)
{
    ravlo_set_error(a, RAVLO_ERRNO_PROGRAMMER, "%s is not supported by this kind of handle",
                    function_name);
    return RAVLO_FATAL;
}

} // namespace

extern "C" {

int ravlo_read_close(struct ravlo *a)
{
    // Reading and writing handles share this one close slot, as they do finish; the public
    // functions differ just in the name an empty slot reports.
    return a->vtable->close != nullptr ? a->vtable->close(a) : empty_slot(a, "ravlo_read_close");
}

int ravlo_read_finish(struct ravlo *a)
{
    return a->vtable->finish != nullptr ? a->vtable->finish(a)
                                        : empty_slot(a, "ravlo_read_finish");
}

int ravlo_write_close(struct ravlo *a)
{
    return a->vtable->close != nullptr ? a->vtable->close(a) : empty_slot(a, "ravlo_write_close");
}

int ravlo_write_finish(struct ravlo *a)
{
    return a->vtable->finish != nullptr ? a->vtable->finish(a)
                                        : empty_slot(a, "ravlo_write_finish");
}

int ravlo_write_header(struct ravlo *a, struct ravlo_entry *entry)
{
    // Counted before the dispatch, so the slot already sees this entry in file_count, and nothing
    // here takes it back when the header fails.
    ++a->file_count;
    return a->vtable->write_header != nullptr ? a->vtable->write_header(a, entry)
                                              : empty_slot(a, "ravlo_write_header");
}

int ravlo_write_finish_entry(struct ravlo *a)
{
    return a->vtable->write_finish_entry != nullptr ? a->vtable->write_finish_entry(a)
                                                    : empty_slot(a, "ravlo_write_finish_entry");
}

ssize_t ravlo_write_data(struct ravlo *a, const void *buffer, size_t length)
{
    // The int status of empty_slot widens to ssize_t here, so the result is either what the slot
    // returned or a status code.
    return a->vtable->write_data != nullptr ? a->vtable->write_data(a, buffer, length)
                                            : empty_slot(a, "ravlo_write_data");
}

ssize_t ravlo_write_data_block(struct ravlo *a, const void *buffer, size_t length, int64_t offset)
{
    return a->vtable->write_data_block != nullptr
               ? a->vtable->write_data_block(a, buffer, length, offset)
               : empty_slot(a, "ravlo_write_data_block");
}

} // extern "C"
