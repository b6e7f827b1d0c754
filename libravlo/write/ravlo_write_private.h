// The write handle and the slots that format writers and compression stages
// fill in.
#ifndef RAVLO_WRITE_PRIVATE_H_INCLUDED
#define RAVLO_WRITE_PRIVATE_H_INCLUDED

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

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
};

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
};

inline ravlo_write *ravlo_write_cast(struct ravlo *a) { return reinterpret_cast<ravlo_write *>(a); }

// Writes `length` bytes through the compression stage (what every format
// writer calls; it never calls the client sink itself).
inline int __ravlo_write_output(ravlo_write *a, const void *bytes, size_t length)
{
    return a->compressor.write(a, bytes, length);
}
// Writes `length` zero bytes through the compression stage.
int __ravlo_write_nulls(ravlo_write *a, size_t length);

#endif
