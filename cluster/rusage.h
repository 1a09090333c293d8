// The resource-usage record of a process or a job: nineteen values, -1.0 meaning not available.
#pragma once

#include <cstdint>
#include <cstdio>

namespace qrn {

// Fields in their designed order; 4, 12 and 18 have no counterpart in the integer record.
struct rusageRec {
    double ru_utime;   // user time, seconds
    double ru_stime;   // system time, seconds
    double ru_maxrss;  // memory, KB or the unit for limits
    double ru_ixrss;
    double ru_spare4;  // no counterpart
    double ru_idrss;
    double ru_isrss;
    double ru_minflt;
    double ru_majflt;
    double ru_nswap;  // swap, KB or the unit for limits
    double ru_inblock;
    double ru_oublock;
    double ru_spare12;  // no counterpart
    double ru_msgsnd;
    double ru_msgrcv;
    double ru_nsignals;
    double ru_nvcsw;
    double ru_nivcsw;
    double ru_spare18;  // no counterpart
};

// The UNIX integer record: 18 signed 32-bit words in the BSD resource-usage layout.
struct intRusage {
    std::int32_t utime_sec, utime_usec;
    std::int32_t stime_sec, stime_usec;
    std::int32_t maxrss, ixrss, idrss, isrss, minflt, majflt, nswap, inblock, oublock, msgsnd,
        msgrcv, nsignals, nvcsw, nivcsw;
};

inline constexpr int RUSAGE_NFIELDS = 19;

// Sets every field of rec to -1.0.
void initRusageRec(rusageRec *rec);
// Sets every word of intRec to -1.
void initIntRusage(intRusage *intRec);
// Converts the integer record into rec (times become seconds with fractions; fields 4, 12 and 18
// become -1.0); returns rec.
rusageRec *rusageFromInt(const intRusage *intRec, rusageRec *rec);
// Converts rec into the integer record, clamping values of 2147483647.0 or more; -1.0 becomes -1.
void rusageToInt(const rusageRec *rec, intRusage *intRec);
// Writes the text form (a blank before each of the 19 values) to file; returns the characters
// written, negative on a write error.
int rusageWrite(std::FILE *file, const rusageRec *rec);
// Reads the text form from text into rec; returns the number of values converted (19 when
// complete) and stores the characters consumed in *used (0 when incomplete).
int rusageRead(const char *text, rusageRec *rec, int *used);
// Adds add into acc field by field: the sum when both are 0 or more, else the larger of the two.
void rusageAdd(rusageRec *acc, const rusageRec *add);

}  // namespace qrn
