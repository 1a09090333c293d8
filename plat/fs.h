#pragma once
#include <cstdio>
namespace plat {
FILE *fopenMapped(const char *path, const char *mode);
}  // namespace plat
