// Pieces shared by the two cpio writers: fixed-width number fields that
// refuse to wrap, and the trailer member.
#ifndef RAVLO_WRITE_CPIO_COMMON_H_INCLUDED
#define RAVLO_WRITE_CPIO_COMMON_H_INCLUDED

#include <cstddef>
#include <cstdint>

#include "libravlo/ravlo_entry.h"
#include "write/ravlo_write_private.h"

// The reader refuses longer names, so the writers never produce them.
constexpr size_t cpio_name_limit = 4 * 1024 * 1024;

// Writes number fields of one header. A value the field cannot hold is
// written as the field's largest value and remembered, so the header comes
// back as a warning naming the first such field instead of carrying a
// silently different number.
class cpio_field_checker {
public:
    explicit cpio_field_checker(struct ravlo *a) : a_(a) {}

    void octal(char *field, int width, int64_t value, const char *overflow_message)
    {
        put(field, width, value, 3, overflow_message);
    }
    void hex(char *field, int width, int64_t value, const char *overflow_message)
    {
        put(field, width, value, 4, overflow_message);
    }
    int status() const { return overflowed_ ? RAVLO_WARN : RAVLO_OK; }

private:
    void put(char *field, int width, int64_t value, int bits_per_digit, const char *message)
    {
        static constexpr char digits[] = "0123456789abcdef";
        const unsigned base = 1U << bits_per_digit;
        const int bits = width * bits_per_digit;
        const bool fits = value >= 0 && (bits >= 63 || value < (int64_t{1} << bits));
        if (!fits) {
            for (int i = 0; i < width; ++i)
                field[i] = digits[base - 1];
            if (!overflowed_ && message != nullptr) {
                ravlo_set_error(a_, ERANGE, "%s", message);
                overflowed_ = true;
            }
            return;
        }
        uint64_t v = static_cast<uint64_t>(value);
        for (int i = width - 1; i >= 0; --i) {
            field[i] = digits[v % base];
            v /= base;
        }
    }

    struct ravlo *a_;
    bool overflowed_ = false;
};

// Ends an archive with the member "TRAILER!!!", written by the variant's own
// header function.
inline int __ravlo_write_cpio_trailer(ravlo_write *a, int (*header)(ravlo_write *, struct ravlo_entry *))
{
    struct ravlo_entry *trailer = ravlo_entry_new();
    if (trailer == nullptr)
        return ravlo_fail(&a->archive, RAVLO_FATAL, ENOMEM, "Can't allocate cpio data");
    ravlo_entry_set_nlink(trailer, 1);
    ravlo_entry_set_size(trailer, 0);
    ravlo_entry_copy_pathname(trailer, "TRAILER!!!");
    int r = header(a, trailer);
    ravlo_entry_free(trailer);
    return r;
}

#endif
