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

}  // namespace qrn
