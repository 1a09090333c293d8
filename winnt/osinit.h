#pragma once
namespace qrn {
int osInit_();
}  // namespace qrn
