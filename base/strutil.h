// String and number utilities.
#pragma once

namespace qrn {

// 1 when the text is a non-empty whole base-10 int without overflow and greater than
// -2147483647, else 0 (also for NULL).
int isIntString(const char *text);

}  // namespace qrn
