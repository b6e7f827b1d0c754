// The system's reason behind a library failure, for the ": reason" that
// ends a diagnostic about it.
#include <cstring>
#include <string>
#include <string_view>

#include "libravlo/ravlo.h"
#include "libravlo_fe/ravfe.h"

namespace {

int system_errno(struct ravlo *a)
{
    const int error = ravlo_errno(a);
    // The library's own codes (damaged data, misuse, anything else) are no
    // system failure: their message says all there is.
    if (error <= 0 || error == RAVLO_ERRNO_FILE_FORMAT || error == RAVLO_ERRNO_PROGRAMMER)
        return 0;
    const std::string_view message = ravlo_error_string(a);
    if (message.ends_with(std::strerror(error)))
        return 0;
    return error;
}

} // namespace

std::string ravfe_library_message(struct ravlo *a)
{
    std::string message = ravfe_escaped(ravlo_error_string(a));
    if (const int error = system_errno(a); error != 0)
        message.append(": ").append(std::strerror(error));
    return message;
}
