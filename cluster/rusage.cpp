/*
 * Converts resource-usage records between an array-like struct of nineteen doubles, the 18-word
 * integer record and a line of text, and adds them up. The table fieldOf gives the fields by
 * number, so the loops for clearing, reading and adding need no field names, and counters pairs
 * those numbers with the words of the integer record. Times take a separate path because each is
 * split into seconds and microseconds. The value -1 marks "not available" throughout, and the
 * conversions and the sum are built to keep it.
 */
#include "cluster/rusage.h"

#include <climits>
#include <cmath>

namespace qrn {

namespace {

// The 19 fields in their order.
constexpr double rusageRec::*fieldOf[RUSAGE_NFIELDS] = {
    &rusageRec::ru_utime,   &rusageRec::ru_stime,  &rusageRec::ru_maxrss,  &rusageRec::ru_ixrss,
    &rusageRec::ru_spare4,  &rusageRec::ru_idrss,  &rusageRec::ru_isrss,   &rusageRec::ru_minflt,
    &rusageRec::ru_majflt,  &rusageRec::ru_nswap,  &rusageRec::ru_inblock, &rusageRec::ru_oublock,
    &rusageRec::ru_spare12, &rusageRec::ru_msgsnd, &rusageRec::ru_msgrcv,  &rusageRec::ru_nsignals,
    &rusageRec::ru_nvcsw,   &rusageRec::ru_nivcsw, &rusageRec::ru_spare18};

// Truncates to an int, clamped to its range (a cast outside it would be undefined).
std::int32_t clampInt(double v) {
    // The negated test also catches NaN, which compares false with everything: NaN gives -1, while
    // 2147483647.0 and above, infinity included, give INT_MAX.
    if (!(v < 2147483647.0)) return v != v ? -1 : INT_MAX;
    if (v <= -2147483648.0) return INT_MIN;
    return static_cast<std::int32_t>(v);
}

// 2.75 becomes 2 and 750000. An unavailable -1.0 becomes -1 and 0, which timeFromInt turns back
// into -1.0.
void timeToInt(double v, std::int32_t *sec, std::int32_t *usec) {
    *sec = clampInt(v);
    // Clamped seconds carry no fraction; infinity minus itself would be NaN and end up as -1
    // microseconds.
    double frac = (v >= 2147483647.0) ? 0.0 : (v - std::trunc(v));
    *usec = clampInt(frac * 1e6);
}

// A time that is not available ({-1, -1}) stays -1.0 instead of becoming -1.000001.
double timeFromInt(std::int32_t sec, std::int32_t usec) {
    if (sec == -1 && usec == -1) return -1.0;
    return sec + usec / 1e6;
}

// Counter fields of the integer record in rusageRec order (index into rusageRec, word).
struct Counter {
    int field;
    std::int32_t intRusage::*word;
};
// Fields 0 and 1, the times, are absent because they fill two words each.
constexpr Counter counters[] = {
    {2, &intRusage::maxrss},  {3, &intRusage::ixrss},    {5, &intRusage::idrss},
    {6, &intRusage::isrss},   {7, &intRusage::minflt},   {8, &intRusage::majflt},
    {9, &intRusage::nswap},   {10, &intRusage::inblock}, {11, &intRusage::oublock},
    {13, &intRusage::msgsnd}, {14, &intRusage::msgrcv},  {15, &intRusage::nsignals},
    {16, &intRusage::nvcsw},  {17, &intRusage::nivcsw},
};

}  // namespace

void initRusageRec(rusageRec *rec) {
    for (double rusageRec::*f : fieldOf) rec->*f = -1.0;
}

void initIntRusage(intRusage *r) {
    r->utime_sec = r->utime_usec = r->stime_sec = r->stime_usec = -1;
    for (const Counter &c : counters) r->*c.word = -1;
}

// The initial reset matters: the loop below does not touch fields 4, 12 and 18, which would
// otherwise keep old contents.
rusageRec *rusageFromInt(const intRusage *in, rusageRec *rec) {
    initRusageRec(rec);
    rec->ru_utime = timeFromInt(in->utime_sec, in->utime_usec);
    rec->ru_stime = timeFromInt(in->stime_sec, in->stime_usec);
    for (const Counter &c : counters) rec->*fieldOf[c.field] = in->*c.word;
    return rec;
}

void rusageToInt(const rusageRec *rec, intRusage *out) {
    timeToInt(rec->ru_utime, &out->utime_sec, &out->utime_usec);
    timeToInt(rec->ru_stime, &out->stime_sec, &out->stime_usec);
    for (const Counter &c : counters) out->*c.word = clampInt(rec->*fieldOf[c.field]);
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
    // sscanf reaches %n only after all 19 conversions, so n stays 0 for an incomplete text.
    int n = 0;
    double v[RUSAGE_NFIELDS];
    const int got =
        std::sscanf(text,
                    "%lf %lf %lf %lf %lf %lf %lf %lf %lf %lf %lf %lf %lf %lf %lf %lf "
                    "%lf %lf %lf%n",
                    &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &v[6], &v[7], &v[8], &v[9], &v[10],
                    &v[11], &v[12], &v[13], &v[14], &v[15], &v[16], &v[17], &v[18], &n);
    // A short text sets just the leading fields; the others keep what the caller had in them.
    for (int i = 0; i < got && i < RUSAGE_NFIELDS; ++i) r->*fieldOf[i] = v[i];
    if (used) *used = n;
    return got < 0 ? 0 : got;  // an empty text converts nothing
}

void rusageAdd(rusageRec *acc, const rusageRec *add) {
    for (double rusageRec::*f : fieldOf) {
        double &a = acc->*f;
        const double b = add->*f;
        // 5 and 3 give 8, -1 and 3 give 3, and two -1 stay -1, so a missing value never lowers a
        // known one.
        if (a >= 0 && b >= 0)
            a += b;
        else if (b > a)
            a = b;
    }
}

}  // namespace qrn
