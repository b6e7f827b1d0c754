// The head shared by every library handle, its states and operation table,
// and the error and option helpers that every part of the library uses.
#ifndef RAVLO_PRIVATE_H_INCLUDED
#define RAVLO_PRIVATE_H_INCLUDED

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <string_view>
#include <sys/types.h>

#include "libravlo/ravlo.h"
#include "core/ravlo_number.h"
#include "core/ravlo_string.h"

constexpr uint32_t RAVLO_READ_MAGIC = 0x00deb0c5U;
constexpr uint32_t RAVLO_WRITE_MAGIC = 0xb0c5c0deU;
constexpr uint32_t RAVLO_WRITE_DISK_MAGIC = 0xc001b0c5U;
constexpr uint32_t RAVLO_READ_DISK_MAGIC = 0x0badb0c5U;

constexpr unsigned RAVLO_STATE_NEW = 0x0001U;
constexpr unsigned RAVLO_STATE_HEADER = 0x0002U;
constexpr unsigned RAVLO_STATE_DATA = 0x0004U;
constexpr unsigned RAVLO_STATE_EOF = 0x0010U;
constexpr unsigned RAVLO_STATE_CLOSED = 0x0020U;
constexpr unsigned RAVLO_STATE_FATAL = 0x8000U;
constexpr unsigned RAVLO_STATE_ANY = 0xffffU;

// The six-slot operation table through which the kind-independent public
// functions dispatch. Each kind fills one static table.
struct ravlo_vtable {
    int (*close)(struct ravlo *);
    int (*finish)(struct ravlo *);
    int (*write_header)(struct ravlo *, struct ravlo_entry *);
    int (*write_finish_entry)(struct ravlo *);
    ssize_t (*write_data)(struct ravlo *, const void *, size_t);
    ssize_t (*write_data_block)(struct ravlo *, const void *, size_t, int64_t);
};

struct ravlo {
    uint32_t magic;
    uint32_t state;
    const ravlo_vtable *vtable;
    int format_code;
    const char *format_name;
    int compression_code;
    const char *compression_name;
    int64_t file_position; // uncompressed stream position
    int64_t raw_position;  // compressed stream position
    int file_count;
    int error_number;
    const char *error; // none, or error_text's text
    ravlo_string error_text;
};

// Aborts the process, with a message on standard error, when the handle is
// not of the expected kind or not in one of the allowed states.
void __ravlo_check_magic(struct ravlo *, uint32_t magic, unsigned allowed_states,
                         const char *function_name);

// The library's last resort: writes the message and ends the process.
[[noreturn]] void __ravlo_errx(int status, const char *message);

// Parses the next option of an option string that applies to `module`
// (see ravlo_options.cpp): characters consumed, 0 at the end, -1 on error.
int __ravlo_parse_options(const char *text, const char *module, int key_size, char *key,
                          int value_size, char *value);

// The value of a hexadecimal digit in either case, -1 for anything else.
constexpr int __ravlo_hex_digit(char c) { return ravlo_digit_value(c, 16); }

// Plain writes of the whole text to descriptor 2, for reports made just
// before the process ends (nothing buffered may be relied on then).
void __ravlo_write_stderr(std::string_view text);

// ravlo_set_error with the arguments in a list (a format is required).
void __ravlo_set_error_v(struct ravlo *a, int error_number, const char *format, va_list ap)
    __attribute__((format(printf, 3, 0)));

// Sets the error and returns the status in one expression, so call sites
// read `return ravlo_fail(a, RAVLO_FATAL, ENOMEM, "Out of memory");`.
int ravlo_fail(struct ravlo *a, int status, int error_number, const char *format, ...)
    __attribute__((format(printf, 4, 5)));

// Damaged, hostile or unrepresentable archive data: the one place that
// sets RAVLO_ERRNO_FILE_FORMAT with the message, returning `status`.
int ravlo_corrupt(struct ravlo *a, int status, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
// The same with " at offset N" after the message, N being the position in
// the decoded archive where the damage was found.
int ravlo_corrupt_at(struct ravlo *a, int status, int64_t offset, const char *format, ...)
    __attribute__((format(printf, 4, 5)));

#endif
