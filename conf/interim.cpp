// Interim definitions of calls whose modules come later.
#include <cstdlib>
#include <cstring>

#include "base/error.h"
#include "conf/live.h"

namespace qrn {

// ---- live reconfiguration: the operations that change an item and the value compare
// registry; until they are built each fails as an action the library does not support.
int LiC_create(LiC_keyValue *, LiveConfReq *, int) {
    return -1;
}
int LiC_Update(LiC_keyValue *, LiveConfReq *) {
    return -1;
}
int LiC_Delete(LiC_keyValue *, LiveConfReq *) {
    return -1;
}
int LiC_addMember(LiC_keyValue *, LiveConfReq *) {
    return -1;
}
int LiC_RmMember(LiC_keyValue *, LiveConfReq *) {
    return -1;
}
int LiC_registerAttrCmpFunc(int, const char *, LiC_attrCmpFn) {
    return -1;
}
int LiC_checkGroupOrder(const char *, const char *, int) {
    return -1;
}
List *LiC_getReferenceInfo(const char *) {
    return nullptr;
}
int LiC_initAttrCmpList() {
    return 0;
}
void LiC_freeAttrCmpList() {}


}  // namespace qrn
