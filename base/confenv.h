// Configuration environment.
#pragma once
namespace qrn {
struct ConfParam {
    char *name;
    char *value;
};
enum { QRN_STRICT_CHECKING, QRN_SECURE_COMM };
const char *paramValue(int row);
int setConfTavEnabled(int on);
int initenv_(ConfParam *table, const char *dir);
}  // namespace qrn
