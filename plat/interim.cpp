// Interim definitions until the owning modules land.
#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "plat/fs.h"

namespace plat {

FILE *fopenMapped(const char *path, const char *mode) { return std::fopen(path, mode); }

}  // namespace plat
