// Configuration environment and the base parameter table.
#pragma once

namespace qrn {

// Copies the value of the base parameter name into buf (size bytes; empty when unset). Returns 1,
// or 0 for a name the base table does not hold.
int getBaseParamText(const char *name, char *buf, int size);
// Replaces the base parameter's value by a copy (unset for NULL); -1 for an unknown name.
int setBaseParam(const char *name, const char *value);

// The temporary directory, decided on the first call and kept (static text).
const char *getTempDir();

// The process-wide TAV switch: 1 at start, 0 once TAV is switched off.
int isTAVEnabled();
void setTAVEnabled(int on);

// 1 when qrn.conf sets QRN_TARSEL_COMPATIBILITY to "y" (any case), else 0.
int isTarselCompatibility();

}  // namespace qrn

namespace qrn {

// One row of a parameter table; the table ends with a NULL name. Values are heap strings owned
// by the table (NULL: unset).
struct ConfParam {
    char *name;
    char *value;
};

// Fills the base table once and the caller's table on every call from qrn.conf (in QRN_ENVDIR,
// else dir, else the system root) and the environment. 0, or -1 with qnerrno set.
int initenv_(ConfParam *table, const char *dir);

}  // namespace qrn
