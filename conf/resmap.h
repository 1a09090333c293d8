// The Parameters and ResourceMap sections of cluster files, and the shared resources (a resource
// and the hosts of each of its instances) that they and Host lines define.
#pragma once

#include <cstdio>

#include "base/section.h"

namespace qrn {

struct resourceInstance {
    char *value;  // "" for dynamic resources
    int numHosts;
    char **hosts;
};

struct sharedResource {
    char *name;
    int numInstances;
    resourceInstance *instances;
};

// The configured hosts that negative host lists ("all ~host") are taken against.
struct hostNameList {
    int count;
    char **names;
};

// Reads a horizontal Parameters section. 1 when read (also when empty), 0 when not.
int do_Clparams(FILE *fp, const char *fileName, int *lineNum);
// Reads a ResourceMap section. 0 when read, -1 when abandoned (a bad header or no memory).
int doResourceMap(FILE *fp, const char *fileName, int *lineNum);
// Checks one {RESOURCENAME, LOCATION} row and adds its instances. 0 added, 1 line ignored, -1
// memory failure. The table's values are freed in every case.
int checkAndAddResourceMap(SectionKey *keys, const char *fileName, int *lineNum);
// Adds the instances of `location` to the shared resource `name`. 0, or -1.
int addResourceMap(const char *name, const char *location, const char *fileName, int lineNum);
// The blank-separated names of `text` as a new array of copies in *names; their number, or -1
// when there is none or memory runs out.
int parseHostList(const char *text, const char *fileName, int lineNum, char ***names);
// Appends a shared resource with one instance to the cluster's list; the new record, or NULL.
sharedResource *addHostResource(const char *name, int count, char **hosts, const char *value);
// Appends an instance (copies of `value` and the hosts) to `res`. 0, or -1.
int addHostInstance(sharedResource *res, int count, char **hosts, const char *value);
// Rewrites the "[all ~h ...]" group of *location (a malloc text, replaced on success) as the
// configured hosts that are not excluded. The number of hosts left (0 when all are excluded), or
// -1 for bad syntax or no memory (qnerrno 23). The excluded names are handed out when asked for
// (a malloc array of malloc texts), else freed.
int convertNegNotation_(char **location, const hostNameList *configured, char ***excluded,
                        int *excludedCount);
// The configured hosts not excluded by the words "all ~h ..." of `text`, joined by blanks, in
// *result (malloc). Their number, or -1.
int expandAllNegHosts(const char *text, char **result, const hostNameList *configured,
                      char ***excluded, int *excludedCount);
// Frees `count` texts and the array.
void freeStrArray(char **array, int count);
// Frees the values of the rows whose column was found (position not -1).
void freeFoundKeyValues(SectionKey *keys);
// "Boolean" 0, "Numeric" 1, "String" 2 (any case), "!" 4; else -1.
int getResValueType(const char *text);

}  // namespace qrn
