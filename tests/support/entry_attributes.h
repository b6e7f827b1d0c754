// An entry's extended attributes and ACL text as plain values, for tests
// that compare them.
#ifndef RAVLO_TEST_ENTRY_ATTRIBUTES_H
#define RAVLO_TEST_ENTRY_ATTRIBUTES_H

#include <string>
#include <utility>
#include <vector>

#include "libravlo/ravlo.h"
#include "libravlo/ravlo_entry.h"

namespace ravlo_test {

using xattr_list = std::vector<std::pair<std::string, std::string>>;

// The attributes in the entry's order (the newest first).
inline xattr_list entry_xattrs(struct ravlo_entry *e)
{
    xattr_list out;
    const char *name;
    const void *value;
    size_t size;
    ravlo_entry_xattr_reset(e);
    while (ravlo_entry_xattr_next(e, &name, &value, &size) == RAVLO_OK)
        out.emplace_back(name, std::string(static_cast<const char *>(value), size));
    return out;
}

// The ACL text of the type with the numeric ids (ASCII names assumed);
// empty when the entry has none.
inline std::string entry_acl_text(struct ravlo_entry *e, int type)
{
    const wchar_t *w = ravlo_entry_acl_text_w(e, type | RAVLO_ACL_STYLE_EXTRA_ID);
    std::string out;
    for (; w != nullptr && *w != L'\0'; ++w)
        out += static_cast<char>(*w);
    return out;
}

} // namespace ravlo_test

#endif
