// Interim definitions of calls whose modules come later: the operations that change an item
// (create, update, delete, members, group order) and the value compare registry. Until they are
// built, each fails as an action the library does not support.
#include "conf/live.h"

namespace qrn {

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
