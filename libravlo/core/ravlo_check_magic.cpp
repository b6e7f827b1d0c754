// The check every public operation makes: right kind of handle, right state.
// A failure is a programming error of the caller, so it aborts.
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/ravlo_private.h"

namespace {

const char *state_name(unsigned bit)
{
    switch (bit) {
    case RAVLO_STATE_NEW: return "new";
    case RAVLO_STATE_HEADER: return "header";
    case RAVLO_STATE_DATA: return "data";
    case RAVLO_STATE_EOF: return "eof";
    case RAVLO_STATE_CLOSED: return "closed";
    case RAVLO_STATE_FATAL: return "fatal";
    default: return "??";
    }
}

// The names of a set of state bits, lowest bit first, joined by '/'.
void append_state_names(std::string &out, unsigned states)
{
    bool first = true;
    for (unsigned bit = 1; bit != 0 && bit <= states; bit <<= 1) {
        if ((states & bit) == 0)
            continue;
        if (!first)
            out += '/';
        out += state_name(bit);
        first = false;
    }
}

} // namespace

void __ravlo_check_magic(struct ravlo *a, uint32_t magic, unsigned allowed_states,
                         const char *function_name)
{
    if (a == nullptr || a->magic != magic) {
        __ravlo_write_stderr(std::string("INTERNAL ERROR: Function ") + function_name +
                         " invoked with invalid struct ravlo structure.\n");
        abort();
    }
    if (allowed_states == RAVLO_STATE_ANY || (a->state & allowed_states) != 0)
        return;
    std::string msg = "INTERNAL ERROR: Function '";
    msg += function_name;
    msg += "' invoked with archive structure in state '";
    append_state_names(msg, a->state);
    msg += "', should be in state '";
    append_state_names(msg, allowed_states);
    msg += "'\n";
    __ravlo_write_stderr(msg);
    abort();
}
