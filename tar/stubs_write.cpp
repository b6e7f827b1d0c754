// Temporary stand-ins for the write modes until tar/write.cpp lands; that
// file replaces this one.
#include <cstdio>
#include <cstdlib>

#include "ravtape.h"

namespace {
[[noreturn]] void not_built(char mode)
{
    std::fprintf(stderr, "ravtape: Mode -%c is not available in this build\n", mode);
    std::exit(1);
}
} // namespace

void tar_mode_c(struct ravtape *) { not_built('c'); }
void tar_mode_r(struct ravtape *) { not_built('r'); }
void tar_mode_u(struct ravtape *) { not_built('u'); }
