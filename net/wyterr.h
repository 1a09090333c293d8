#pragma once
namespace qrn {
const char *wyt_errmsg();
}  // namespace qrn
