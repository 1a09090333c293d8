// Interim definitions until the resource-usage module lands.
#include "cluster/rusage.h"

namespace qrn {

void initRusageRec(rusageRec *rec) {
    double *f = &rec->ru_utime;
    for (int i = 0; i < RUSAGE_NFIELDS; ++i) f[i] = -1.0;
}

}  // namespace qrn
