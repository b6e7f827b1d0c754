// Builds ar members byte by byte, on the library's own layout, for tests of
// dialects, damage and limits that the peer tools will not write.
#ifndef RAVLO_TEST_AR_CRAFT_H
#define RAVLO_TEST_AR_CRAFT_H

#include <cstdint>
#include <string>
#include <utility>

#include "core/ravlo_ar_layout.h"

namespace ravlo_test {

struct ArFields {
    std::string date = "0", uid = "0", gid = "0", mode = "100644";
    std::string size; // empty: the data's length
    std::string end_marker = std::string(ravlo_ar::END_MARKER_TEXT);
    bool pad = true; // the newline after odd-sized data

    ArFields &with_date(std::string v)
    {
        date = std::move(v);
        return *this;
    }
    ArFields &with_uid(std::string v)
    {
        uid = std::move(v);
        return *this;
    }
    ArFields &with_gid(std::string v)
    {
        gid = std::move(v);
        return *this;
    }
    ArFields &with_mode(std::string v)
    {
        mode = std::move(v);
        return *this;
    }
    ArFields &with_size(std::string v)
    {
        size = std::move(v);
        return *this;
    }
    ArFields &with_end_marker(std::string v)
    {
        end_marker = std::move(v);
        return *this;
    }
    ArFields &without_padding()
    {
        pad = false;
        return *this;
    }
    // The name table's form: no time, owner, group or mode.
    ArFields &blank()
    {
        date = uid = gid = mode = "";
        return *this;
    }
};

// The header as its fields are given (texts, so tests can put junk in them),
// then the data and its padding.
inline std::string ar_member(const std::string &name_field, const std::string &data,
                             const ArFields &f = {})
{
    using namespace ravlo_ar;
    char h[HEADER_SIZE];
    blank_header(h);
    put_text(h, NAME, name_field);
    put_text(h, DATE, f.date);
    put_text(h, UID, f.uid);
    put_text(h, GID, f.gid);
    put_text(h, MODE, f.mode);
    put_text(h, SIZE, f.size.empty() ? std::to_string(data.size()) : f.size);
    std::string out(h, HEADER_SIZE);
    out.replace(END_MARKER.offset, END_MARKER.width, f.end_marker);
    out += data;
    if (f.pad && padding_for(static_cast<int64_t>(data.size())) != 0)
        out += PADDING_BYTE;
    return out;
}

inline std::string ar_archive(const std::string &members)
{
    return std::string(ravlo_ar::GLOBAL_MAGIC) + members;
}

} // namespace ravlo_test

#endif
