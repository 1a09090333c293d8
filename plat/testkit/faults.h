// The test kit's fault injection: failures of the layer's calls by name or by path, and system
// message texts in place of the layer's own.
#pragma once

#include "plat/core.h"

namespace plat::test {

// Makes the next `count` calls of the layer call `call` (its Windows name, e.g. "CreateFileA")
// fail with Windows error `code`, after `skip` successful calls.
void failNext(const char *call, DWORD code, int count = 1, int skip = 0);
// Makes every file access of the layer whose mapped Linux path begins with `prefix` fail with
// Windows error `code` until clearFaults.
void failPath(const char *prefix, DWORD code);
// Gives system message `code` the text `text` (NULL: back to the layer's own), as a host whose
// message table says something else, inserts and '%' included.
void setMessageText(DWORD code, const char *text);
// Forgets every pending fault.
void clearFaults();

}  // namespace plat::test
