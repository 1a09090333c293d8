#pragma once
#include "plat/core.h"
namespace plat {
BOOL GetUserNameA(char *buf, DWORD *size);
}  // namespace plat
