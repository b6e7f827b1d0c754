// Pieces shared by the two cpio writers: their state and the format slots
// other than the header, the archive's own inode numbers, what a header
// takes from the entry, fixed-width number fields that refuse to wrap, and
// the trailer member.
#ifndef RAVLO_WRITE_CPIO_COMMON_H_INCLUDED
#define RAVLO_WRITE_CPIO_COMMON_H_INCLUDED

#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/types.h>
#include <unordered_map>

#include "core/ravlo_cpio_layout.h"
#include "core/ravlo_file_identity.h"
#include "libravlo/ravlo_entry.h"
#include "write/ravlo_write_private.h"

// The archive numbers its files 1, 2, 3, ... instead of carrying the file
// system's inode numbers, which may not fit its field; names of one
// multiply-linked file share a number.
struct cpio_ino_numbering {
    uint64_t ino_next = 0;
    // The numbers given to multiply-linked files, by their identity on disk.
    std::unordered_map<ravlo_file_identity, uint64_t, ravlo_file_identity_hash> linked;
};

// The state of both writers.
struct cpio_writer_state {
    int64_t data_remaining = 0;
    int64_t pad_remaining = 0; // zero bytes after the data (newc's alignment)
    cpio_ino_numbering inos;
};

inline cpio_writer_state *__ravlo_write_cpio_state(ravlo_write *a)
{
    return static_cast<cpio_writer_state *>(a->format_data);
}

// The number the archive gives `entry`, below `limit`: 0 for inode 0, the
// same number for every name of a linked file, else the next one.
// RAVLO_FATAL when the table cannot grow or the numbers run out.
int __ravlo_write_cpio_synthesize_ino(ravlo_write *a, cpio_ino_numbering *inos,
                                      struct ravlo_entry *entry, uint64_t limit,
                                      uint64_t *number);

// What a header takes from the entry before it fills its fields. A
// non-regular entry gets size 0; a symbolic link stores its target as data.
struct cpio_member {
    const char *name;
    size_t namesize; // with the NUL, which is written
    mode_t type;
    const char *target;
    size_t target_length;
    int64_t filesize; // what the size field shows
};

// Fills `m`, refusing (RAVLO_FAILED, nothing written) a member whose data
// the size field cannot describe or whose name is longer than the variant
// holds.
int __ravlo_write_cpio_member(ravlo_write *a, struct ravlo_entry *entry, int64_t size_limit,
                              size_t namesize_limit, cpio_member *m);

// The body of both selectors once the handle is validated.
int __ravlo_write_cpio_select(ravlo_write *a, int (*header)(ravlo_write *, struct ravlo_entry *),
                              int (*finish)(ravlo_write *), int format_code,
                              const char *format_name);

// Writes number fields of one header. A value the field cannot hold is
// written as the field's largest value and remembered, so the header comes
// back as a warning naming the first such field instead of carrying a
// silently different number.
class cpio_field_checker {
public:
    explicit cpio_field_checker(struct ravlo *a) : a_(a) {}

    void octal(char *header, ravlo_cpio::field f, int64_t value, const char *overflow_message)
    {
        if (!ravlo_cpio::put_odc_field(header, f, value))
            overflow(header, f, '7', overflow_message);
    }
    void hex(char *header, ravlo_cpio::field f, int64_t value, const char *overflow_message)
    {
        if (!ravlo_cpio::put_newc_field(header, f, value))
            overflow(header, f, 'f', overflow_message);
    }
    int status() const { return overflowed_ ? RAVLO_WARN : RAVLO_OK; }

private:
    void overflow(char *header, ravlo_cpio::field f, char largest_digit, const char *message)
    {
        for (size_t i = 0; i < f.width; ++i)
            header[f.offset + i] = largest_digit;
        if (!overflowed_ && message != nullptr) {
            ravlo_set_error(a_, ERANGE, "%s", message);
            overflowed_ = true;
        }
    }

    struct ravlo *a_;
    bool overflowed_ = false;
};

// Ends an archive with the member "TRAILER!!!", written by the variant's own
// header function.
inline int __ravlo_write_cpio_trailer(ravlo_write *a, int (*header)(ravlo_write *, struct ravlo_entry *))
{
    // A handle that never opened (or whose stage failed to start) has no
    // archive to end; writing the trailer would only bury the open's own
    // error under a programming-error message.
    if (a->compressor.write == nullptr)
        return RAVLO_OK;
    struct ravlo_entry *trailer = ravlo_entry_new();
    if (trailer == nullptr)
        return ravlo_fail(&a->archive, RAVLO_FATAL, ENOMEM, "Can't allocate cpio data");
    ravlo_entry_set_nlink(trailer, 1);
    ravlo_entry_set_size(trailer, 0);
    ravlo_entry_copy_pathname(trailer, std::string(ravlo_cpio::TRAILER_NAME).c_str());
    int r = header(a, trailer);
    ravlo_entry_free(trailer);
    return r;
}

#endif
