// Date phrases of ravtape's --newer options ("2004-01-29 10:30", "3 days ago",
// "next tuesday", ...) turned into seconds since the epoch.
#ifndef RAVTAPE_GETDATE_H_INCLUDED
#define RAVTAPE_GETDATE_H_INCLUDED

#include <cstdint>
#include <optional>
#include <string_view>

// The time that `text` names in the local time zone (the TZ environment
// variable), with `now` as the reference for the parts the phrase leaves out
// and for relative phrases. Nothing when the text is not a date phrase, names
// a date that does not exist or lies outside the years 1970 to 9999, or its
// arithmetic leaves the 64-bit range. "@N" alone names N seconds exactly.
std::optional<int64_t> get_date(int64_t now, std::string_view text);

#endif
