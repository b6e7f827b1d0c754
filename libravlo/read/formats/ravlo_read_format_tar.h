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
constexpr int SPECIAL_DEPTH_MAX = 32;
// Blocks one sparse entry may describe: well beyond any real file, far
// below what would exhaust memory.
constexpr size_t SPARSE_BLOCKS_MAX = size_t{1} << 20;

struct sparse_block {
    int64_t offset;    // where in the file the block's bytes belong
    int64_t remaining; // bytes of the block not yet delivered
};

struct tar_reader_state {
    ravlo_string solaris_acl_body;
    ravlo_string path_text;
    ravlo_string sparse_real_name;
    ravlo_string link_text;
    ravlo_string uname_text, gname_text;
    ravlo_string long_link_body, long_name_body;
    ravlo_string pax_body, pax_global_body;
    ravlo_string line_buffer;
    int names_are_binary;
    std::wstring wide_buffer; // ACL texts, decoded
    int special_depth;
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

int tar_read_header(ravlo_read *, tar_reader_state *, struct ravlo_entry *);
int read_body_to_string(ravlo_read *, tar_reader_state *, ravlo_string *, const char *header);

// The sparse list of the current entry.
void gnu_clear_sparse_list(tar_reader_state *);
int gnu_add_sparse_entry(ravlo_read *, tar_reader_state *, int64_t offset, int64_t length);
// Every block must end within the file's real size.
int check_sparse_list(ravlo_read *, tar_reader_state *);

// Special headers and sparse maps (the pax half).
int header_pax_extensions(ravlo_read *, tar_reader_state *, struct ravlo_entry *,
                          const char *header);
int header_pax_global(ravlo_read *, tar_reader_state *, struct ravlo_entry *, const char *header);
int header_solaris_acl(ravlo_read *, tar_reader_state *, struct ravlo_entry *, const char *header);
int gnu_sparse_old_read(ravlo_read *, tar_reader_state *, const char *header);
// Reads a pending 1.0 map at the first read of the entry's data.
int gnu_sparse_pending_map(ravlo_read *, tar_reader_state *);

} // namespace ravlo_tar

#endif
