// The library error number.
#pragma once
namespace qrn {
extern int qnerrno;
}  // namespace qrn
