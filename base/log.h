// Logging.
#pragma once
#include <syslog.h>
namespace qrn {
inline constexpr int LC_COMM = 0x8;
extern int logclass;
void qn_log(int level, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
int qn_initlogver(const char *path, const char *dir, int toStderr, const char *mask,
                  const char *version);
int parseLogClasses(const char *list, const char *timing);
}  // namespace qrn
