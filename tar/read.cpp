// List and extract modes (to come: the reader is not in the tree yet).
#include "libravlo_fe/ravfe.h"
#include "ravtape.h"

void tar_mode_t(struct ravtape *) { ravfe_errc(1, 0, "Mode -t is not available in this build"); }
void tar_mode_x(struct ravtape *) { ravfe_errc(1, 0, "Mode -x is not available in this build"); }
