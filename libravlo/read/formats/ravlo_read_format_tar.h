// The tar reader's state and the pieces shared by its two halves: headers,
// numbers and long names in ravlo_read_support_format_tar.cpp; pax headers,
// Solaris ACLs and sparse maps in ravlo_read_support_format_tar_pax.cpp.
#ifndef RAVLO_READ_FORMAT_TAR_H_INCLUDED
#define RAVLO_READ_FORMAT_TAR_H_INCLUDED

#include <cstddef>
#include <cstdint>
#include <cwchar>
#include <string>
#include <string_view>
#include <vector>

#include "core/ravlo_endian.h"
#include "core/ravlo_number.h"
#include "core/ravlo_string.h"
#include "core/ravlo_tar_layout.h"
#include "read/ravlo_read_private.h"

namespace ravlo_tar {

// Bodies of special headers are copied; anything larger is hostile.
constexpr int64_t SPECIAL_BODY_MAX = 1048576;
// Special headers before one member, and the bytes of pax records kept for
// it (and for the global headers): far beyond what any writer makes, far
// below what would exhaust memory.
constexpr int SPECIAL_HEADERS_MAX = 1024;
constexpr size_t PAX_RECORDS_BYTES_MAX = size_t{16} << 20;
// Blocks one sparse entry may describe: well beyond any real file, far
// below what would exhaust memory.
constexpr size_t SPARSE_BLOCKS_MAX = size_t{1} << 20;

struct sparse_block {
    int64_t offset;    // where in the file the block's bytes belong
    int64_t remaining; // bytes of the block not yet delivered
};

// One "keyword=value" record of a pax header.
struct pax_record {
    std::string key;
    std::string value;
};

// What the special headers before a member said: they are collected as
// they come, and applied once the member's own header has been read.
struct special_headers {
    int count = 0;
    bool long_name = false;   // a GNU 'L' body is in long_name_body
    bool long_link = false;   // a GNU 'K' body is in long_link_body
    bool solaris_acl = false; // an 'A' body is in solaris_acl_body
    bool extended = false;    // pax 'x' records are in `records`
    std::vector<pax_record> records;
    size_t record_bytes = 0;
    int status = RAVLO_OK; // the worst of what reading them reported

    // Headers that describe the member that follows (a volume label and
    // global headers describe the archive).
    bool describe_a_member() const { return long_name || long_link || solaris_acl || extended; }
};

struct tar_reader_state {
    ravlo_string_owner solaris_acl_body;
    ravlo_string_owner path_text;
    ravlo_string_owner sparse_real_name;
    ravlo_string_owner link_text;
    ravlo_string_owner uname_text, gname_text;
    ravlo_string_owner long_link_body, long_name_body;
    ravlo_string_owner pax_body; // the body being read
    ravlo_string_owner line_buffer;
    // The keywords of the global headers so far, which apply to every
    // member until a later global header changes them.
    std::vector<pax_record> pax_globals;
    size_t pax_global_bytes;
    int names_are_binary;
    std::wstring wide_buffer; // ACL texts, decoded
    int64_t data_remaining;
    int64_t data_padding;
    int64_t real_size;
    // The entry's data blocks in file order; those before the cursor are
    // delivered.
    std::vector<sparse_block> sparse_blocks;
    size_t sparse_cursor;
    int64_t pending_offset, pending_length;
    int sparse_major, sparse_minor;
    bool sparse_map_pending;
};

inline const char *at(const char *header, field f) { return header + f.offset; }
// A number field of a header, octal or base-256. Header numbers are taken
// as the format has always been read: the digits there are, saturated,
// with a field of no digits as 0.
inline int64_t header_number(const char *header, field f)
{
    return parse_tar_number(field_view(header, f)).value;
}

// Reads the special headers before a member and the member's header, and
// builds the entry from them.
int tar_read_header(ravlo_read *, tar_reader_state *, struct ravlo_entry *);
int read_body_to_string(ravlo_read *, tar_reader_state *, ravlo_string *, const char *header);

// The sparse list of the current entry.
void gnu_clear_sparse_list(tar_reader_state *);
int gnu_add_sparse_entry(ravlo_read *, tar_reader_state *, int64_t offset, int64_t length);
// Every block must end within the file's real size.
int check_sparse_list(ravlo_read *, tar_reader_state *);

// Special headers and sparse maps (the pax half).
// An 'x' or 'X' body: its records join those of the member.
int collect_pax_extended(ravlo_read *, tar_reader_state *, special_headers *, const char *header);
// A 'g' body: its keywords replace the global ones they name.
int collect_pax_global(ravlo_read *, tar_reader_state *, special_headers *, const char *header);
// The global and the member's own pax records over the entry that its
// header filled; later keywords win, an empty value unsets the keyword.
int apply_pax_records(ravlo_read *, tar_reader_state *, struct ravlo_entry *,
                      const special_headers &);
// The body of an 'A' header, kept in solaris_acl_body.
int apply_solaris_acl(ravlo_read *, tar_reader_state *, struct ravlo_entry *);
int gnu_sparse_old_read(ravlo_read *, tar_reader_state *, const char *header);
// Reads a pending 1.0 map at the first read of the entry's data.
int gnu_sparse_pending_map(ravlo_read *, tar_reader_state *);

} // namespace ravlo_tar

#endif
