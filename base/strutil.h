#pragma once
namespace qrn {
bool isIntString(const char *s);
}  // namespace qrn
