#include "cluster/rusage.h"

#include <climits>
#include <cmath>

namespace qrn {

namespace {

double *fields(rusageRec *rec) {
    return &rec->ru_utime;
}
const double *fields(const rusageRec *rec) {
    return &rec->ru_utime;
}

// Truncates to an int, clamped to its range (a cast outside it would be undefined).
std::int32_t clampInt(double v) {
    if (!(v < 2147483647.0)) return v != v ? -1 : INT_MAX;
    if (v <= -2147483648.0) return INT_MIN;
    return static_cast<std::int32_t>(v);
}

void timeToInt(double v, std::int32_t *sec, std::int32_t *usec) {
    *sec = clampInt(v);
    double frac = (v >= 2147483647.0) ? 0.0 : (v - std::trunc(v));
    *usec = clampInt(frac * 1e6);
}

// Counter fields of the integer record in rusageRec order (index into rusageRec, word).
struct Counter {
    int field;
    std::int32_t intRusage::*word;
};
constexpr Counter counters[] = {
    {2, &intRusage::maxrss},  {3, &intRusage::ixrss},    {5, &intRusage::idrss},
    {6, &intRusage::isrss},   {7, &intRusage::minflt},   {8, &intRusage::majflt},
    {9, &intRusage::nswap},   {10, &intRusage::inblock}, {11, &intRusage::oublock},
    {13, &intRusage::msgsnd}, {14, &intRusage::msgrcv},  {15, &intRusage::nsignals},
    {16, &intRusage::nvcsw},  {17, &intRusage::nivcsw},
};

}  // namespace

static_assert(sizeof(rusageRec) == RUSAGE_NFIELDS * sizeof(double));

void initRusageRec(rusageRec *rec) {
    for (int i = 0; i < RUSAGE_NFIELDS; ++i) fields(rec)[i] = -1.0;
}

void initIntRusage(intRusage *r) {
    r->utime_sec = r->utime_usec = r->stime_sec = r->stime_usec = -1;
    for (const Counter &c : counters) r->*c.word = -1;
}

rusageRec *rusageFromInt(const intRusage *in, rusageRec *rec) {
    initRusageRec(rec);
    rec->ru_utime = in->utime_sec + in->utime_usec / 1e6;
    rec->ru_stime = in->stime_sec + in->stime_usec / 1e6;
    for (const Counter &c : counters) fields(rec)[c.field] = in->*c.word;
    return rec;
}

void rusageToInt(const rusageRec *rec, intRusage *out) {
    timeToInt(rec->ru_utime, &out->utime_sec, &out->utime_usec);
    timeToInt(rec->ru_stime, &out->stime_sec, &out->stime_usec);
    for (const Counter &c : counters) out->*c.word = clampInt(fields(rec)[c.field]);
}

int rusageWrite(std::FILE *file, const rusageRec *r) {
    return std::fprintf(file,
                        " %1.6f %1.6f %1.0f %1.0f %1.0f %1.0f %1.0f %1.0f %1.0f %1.0f %1.0f %1.0f "
                        "%1.0f %1.0f %1.0f %1.0f %1.0f %1.0f %1.0f",
                        r->ru_utime, r->ru_stime, r->ru_maxrss, r->ru_ixrss, r->ru_spare4,
                        r->ru_idrss, r->ru_isrss, r->ru_minflt, r->ru_majflt, r->ru_nswap,
                        r->ru_inblock, r->ru_oublock, r->ru_spare12, r->ru_msgsnd, r->ru_msgrcv,
                        r->ru_nsignals, r->ru_nvcsw, r->ru_nivcsw, r->ru_spare18);
}

int rusageRead(const char *text, rusageRec *r, int *used) {
    int n = 0;
    double *f = fields(r);
    int got =
        std::sscanf(text,
                    "%lf %lf %lf %lf %lf %lf %lf %lf %lf %lf %lf %lf %lf %lf %lf %lf %lf "
                    "%lf %lf%n",
                    &f[0], &f[1], &f[2], &f[3], &f[4], &f[5], &f[6], &f[7], &f[8], &f[9], &f[10],
                    &f[11], &f[12], &f[13], &f[14], &f[15], &f[16], &f[17], &f[18], &n);
    if (used) *used = n;
    return got;
}

void rusageAdd(rusageRec *acc, const rusageRec *add) {
    double *a = fields(acc);
    const double *b = fields(add);
    for (int i = 0; i < RUSAGE_NFIELDS; ++i) {
        if (a[i] >= 0 && b[i] >= 0)
            a[i] += b[i];
        else if (b[i] > a[i])
            a[i] = b[i];
    }
}

}  // namespace qrn
