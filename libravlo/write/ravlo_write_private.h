// The write handle and the slots that format writers and compression stages
// fill in.
#ifndef RAVLO_WRITE_PRIVATE_H_INCLUDED
#define RAVLO_WRITE_PRIVATE_H_INCLUDED

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

#include "core/ravlo_block_ring.h"
#include "core/ravlo_private.h"

struct ravlo_write;

struct ravlo_write_compressor {
    void *data;   // the stage's private state, allocated by init
    void *config; // its configuration, set before open
    int (*init)(ravlo_write *);
    int (*options)(ravlo_write *, const char *key, const char *value);
    int (*finish)(ravlo_write *);
    int (*write)(ravlo_write *, const void *bytes, size_t length);
    int (*free_config)(ravlo_write *); // releases `config`; may be none
    // Set by init when the stage's encoder runs on the caller's thread and
    // the stage may run on a thread of its own (ravlo_write_thread.cpp).
    bool may_move;
};

struct ravlo_write_thread; // see ravlo_write_thread.cpp

struct ravlo_write {
    struct ravlo archive; // head; magic RAVLO_WRITE_MAGIC

    dev_t skip_file_dev;
    int64_t skip_file_ino;

    unsigned char *zero_buffer;
    int zero_buffer_size;

    ravlo_open_callback *client_opener;
    ravlo_write_callback *client_writer;
    ravlo_close_callback *client_closer;
    void *client_data;

    int bytes_per_block;
    int bytes_in_last_block;
    int pad_to_block;

    ravlo_write_compressor compressor;

    void *format_data;
    const char *format_module_name;
    int (*format_options)(ravlo_write *, const char *key, const char *value);
    int (*format_finish)(ravlo_write *);
    int (*format_destroy)(ravlo_write *);
    int (*format_finish_entry)(ravlo_write *);
    int (*format_write_header)(ravlo_write *, struct ravlo_entry *);
    ssize_t (*format_write_data)(ravlo_write *, const void *bytes, size_t length);

    // Set by the library's own sinks when their target is not a tape (a
    // regular file, a pipe, a socket), where the size of each write(2) means
    // nothing to the reader but costs the kernel dearly when it is small:
    // the pass-through stage then hands
    // several whole blocks to the sink in one call. Clients of their own
    // still see exactly one block per call.
    int sink_takes_many_blocks;

    // Compressing on a thread of its own: the choice, whether the sink may
    // be called from any thread (the library's own sinks may; the caller's
    // callbacks are called on its thread unless it asks otherwise), and the
    // thread while it runs.
    stage_thread_choice compression_thread_setting;
    bool sink_any_thread;
    ravlo_write_thread *compression_thread;
};

inline ravlo_write *ravlo_write_cast(struct ravlo *a) { return reinterpret_cast<ravlo_write *>(a); }

// Writes `length` bytes through the compression stage (what every format
// writer calls; it never calls the client sink itself).
inline int __ravlo_write_output(ravlo_write *a, const void *bytes, size_t length)
{
    // A stage that never opened (or already finished) has no write step.
    if (a->compressor.write == nullptr)
        return ravlo_fail(&a->archive, RAVLO_FATAL, RAVLO_ERRNO_PROGRAMMER,
                          "No write callback is registered?  "
                          "This is probably an internal programming error.");
    return a->compressor.write(a, bytes, length);
}
// Moves the stage that init started onto a thread of its own when the
// handle wants that and the stage allows it; leaves it where it is
// otherwise (also when no thread can be had).
void __ravlo_write_start_compression_thread(ravlo_write *a);
// Writes `length` zero bytes through the compression stage.
int __ravlo_write_nulls(ravlo_write *a, size_t length);
// Entry data for a format that keeps count of what its header promised:
// takes at most `*data_remaining` bytes and counts them off.
ssize_t __ravlo_write_entry_data(ravlo_write *a, int64_t *data_remaining, const void *bytes,
                                 size_t length);
// Ends such an entry: the data it still owes and its padding, as zeros.
int __ravlo_write_entry_fill(ravlo_write *a, int64_t *data_remaining, int64_t *pad_remaining);

// What every format selector does first: frees the current format writer's
// state and empties its slots, so that a selector that then fails leaves no
// slot pointing at freed state.
inline void __ravlo_write_drop_format(ravlo_write *a)
{
    if (a->format_destroy != nullptr)
        a->format_destroy(a);
    a->format_data = nullptr;
    a->format_module_name = nullptr;
    a->format_options = nullptr;
    a->format_finish = nullptr;
    a->format_destroy = nullptr;
    a->format_finish_entry = nullptr;
    a->format_write_header = nullptr;
    a->format_write_data = nullptr;
}

// Where a path longer than the ustar name field splits into prefix and name:
// the "/" that is dropped between them, or none when no split fits.
const char *__ravlo_write_ustar_split(const char *path, size_t length);

// Fills a 512-byte tar header from an entry (shared by the ustar and pax
// writers). `tartype` is the type flag to use, or -1 to take it from the
// entry; `strict` keeps every number in plain octal within the field.
// Returns RAVLO_OK or RAVLO_FAILED (with the handle's error set).
int __ravlo_write_format_header_ustar(ravlo_write *a, char header[512], struct ravlo_entry *entry,
                                      int tartype, int strict);

// The end of a tar archive (ustar and pax): two zero records, written only
// while the output stage is open.
int __ravlo_write_tar_trailer(ravlo_write *a);

#endif
