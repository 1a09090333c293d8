// The built-in resources every resource table starts with, and the predefined external resources
// that TAV_PREDEFINED_RESOURCES switches on.
#pragma once

#include "conf/shared.h"

namespace qrn {

// The built-in resource rows and their number (23; the first 11 are load indices).
extern const resourceDef qnBuiltInRes[];
extern const int qnNumBuiltInRes;
// The predefined external resource rows and their number (7).
extern const resourceDef qnPredefinedExtRes[];
extern const int qnNumPredefinedExtRes;

// 1 when `name` is an enabled predefined external resource that is not a setting resource, else
// 0. The first question enables the rows TAV_PREDEFINED_RESOURCES names.
int isPredefinedExtRes(const char *name);
// Enables the rows named (any case) in TAV_PREDEFINED_RESOURCES. Returns nothing.
void initPredefinedExtRes();
// 1 when TAV_PREDEFINED_RESOURCES names setnprocs or setncores (any case), else 0.
int isCpuSetResPredefined();
// 1 when a setting resource (setnprocs, setncores) has been enabled, else 0.
int isCpuSetResEnabled_();
// Splits `text` in place at white space into at most `max` words stored in `words`; returns
// their number, also in *count. An empty text gives one empty word.
int splitBlankWords(char *text, int *count, char **words, int max);
// Adds the enabled predefined external resources to the resource table. Returns 1.
int qn_addBuiltInExtRes();
// Gives each enabled predefined external resource that has a location a resource map instance
// (after a cluster file has been read). Returns nothing.
void qn_addBuiltInExtResourceMap();

}  // namespace qrn
