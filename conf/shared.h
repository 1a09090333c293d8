// The shared file: host types, host models with their CPU factors and architectures, resources
// with their types and update intervals, load indices and the clusters, read into one
// process-wide sharedInfo record.
#pragma once

#include <cstdio>

#include "base/section.h"

namespace qrn {

inline constexpr int QN_NAME_LEN = 40;     // resource, type and model name fields
inline constexpr int QN_DESC_LEN = 256;    // resource description field
inline constexpr int QN_ARCH_LEN = 128;    // architecture field
inline constexpr int QN_MAXTYPES = 128;    // host types
inline constexpr int QN_MAXMODELS = 1026;  // host models (one entry per architecture)

// Resource value types and order types.
inline constexpr int QN_BOOLEAN = 0;
inline constexpr int QN_NUMERIC = 1;
inline constexpr int QN_STRING = 2;
inline constexpr int QN_EXTERNAL = 4;  // the type "!"
inline constexpr int QN_INCR = 0;
inline constexpr int QN_DECR = 1;
inline constexpr int QN_NA = 2;

// Resource flags.
inline constexpr int RES_BUILTIN = 0x01;
inline constexpr int RES_DYNAMIC = 0x02;
inline constexpr int RES_GLOBAL = 0x04;
inline constexpr int RES_SHARED = 0x08;
inline constexpr int RES_RELEASE = 0x40;
inline constexpr int RES_NOTCONSUMABLE = 0x100;
inline constexpr int RES_SETTING = 0x200;

struct resourceDef {
    char name[QN_NAME_LEN];
    char des[QN_DESC_LEN];
    int valueType;
    int orderType;
    int flags;
    int interval;
};

struct sharedInfo {
    int nRes;
    resourceDef *resTable;
    int nTypes;
    char hostTypes[QN_MAXTYPES][QN_NAME_LEN];
    int nModels;
    char hostModels[QN_MAXMODELS][QN_NAME_LEN];
    char hostArch[QN_MAXMODELS][QN_ARCH_LEN];
    int modelRefs[QN_MAXMODELS];
    float cpuFactor[QN_MAXMODELS];
    int numIndx;
    int numUsrIndx;
};

struct sharedConf {
    sharedInfo *qnInfo;
    int numCls;
    char **clusterNames;
    char **servers;
};

// The characters no resource, index, host type or host model name may hold, in the order the
// messages show them.
inline constexpr const char *QN_ILLEGAL_NAME_CHARS = ",.!-=+*/[]@:&|{}'`\"";

// The process-wide shared information that qn_readshared fills (its resource table is malloc
// memory owned by it).
sharedInfo *getSharedInfo_();

// Reads the shared file at `path` (with one level of "#include" files). Returns the process-wide
// sharedConf record (reused by the next call; the caller must not free it), or NULL with qnerrno
// 80 (NULL path, file not opened), 107 (file server refused) or 23 (memory).
sharedConf *qn_readshared(const char *path);
// Reads the sections of the included file `path` (named at line `lineNum` of `parentFile`) into
// the same records, setting the found flags of the sections read. Returns 0.
int qn_readIncludeshared(const char *parentFile, int lineNum, const char *path, int *foundModel,
                         int *foundResource, int *foundCluster, int *foundType);
// Handles an "#include" line whose rest is `rest`: checks the path and reads the file. false when
// the line was refused.
bool do_Includeshared(FILE *fp, int *lineNum, const char *fileName, char *rest, int *foundModel,
                      int *foundResource, int *foundCluster, int *foundType);
// Empties the resource table and fills it with the built-in resources. 0, or -1 when memory runs
// out (logged).
int initResTable();
// Section readers; true when the section was read.
bool do_HostTypes(FILE *fp, int *lineNum, const char *fileName, int *included);
bool do_HostModels(FILE *fp, int *lineNum, const char *fileName, int *included);
bool do_Resources(FILE *fp, int *lineNum, const char *fileName, int *included);
bool do_Index(FILE *fp, int *lineNum, const char *fileName, int *included);
// Appends a host type; false (logged) when refused.
bool addHostType(const char *name, const char *fileName, int lineNum);
// Appends a host model for one architecture (NULL or "" for none); false (logged) when refused.
bool addHostModel(const char *model, const char *arch, float cpuFactor, const char *fileName,
                  int lineNum);
// Defines or overrides a load index from a Newindex keyword table (NAME, INTERVAL, INCREASING,
// DESCRIPTION found); false (logged) when refused.
bool setIndex(SectionKey *keys, const char *fileName, int lineNum);
// The index of the resource named exactly `name` in the table, or -1 (also for NULL).
int getResourceIndex(const char *name);
// A free slot at the end of the resource table (the table is doubled when full), or NULL when
// memory runs out (logged with `caller`). The slot is not counted until the caller does so.
resourceDef *nextResourceSlot_(const char *caller);

}  // namespace qrn
