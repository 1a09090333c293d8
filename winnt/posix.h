#pragma once
namespace qrn {
const char *getSystemRootDir();
}  // namespace qrn
