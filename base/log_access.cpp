// Access grants on log files.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/log.h"
#include "base/nomem.h"
#include "plat/sec.h"

namespace qrn {

// Adds one entry to a file's access list that gives an account full access, and keeps the entries
// already there. The body reads the file's descriptor, finds the account's SID, builds a new list
// from the old entries plus the new one, and writes that list back. It returns 0 on success, 1 for
// a null argument, 2 when the old list cannot be read, 3 when the new one cannot be built and 4
// when it cannot be written. The outer function turns a lack of memory into 3 as well.
static int grantFileAccessBody(const char *path, const char *account) {
    if (path == nullptr || account == nullptr) return 1;
    // Another process may grow the record between the size query and the read: read again with
    // the size the read reports, a few rounds at most.
    constexpr int kRounds = 8;
    plat::DWORD need = 0;
    plat::GetFileSecurityA(path, plat::DACL_SECURITY_INFORMATION, nullptr, 0, &need);
    if (need == 0) return 2;
    std::vector<unsigned char> buf;
    bool read = false;
    for (int round = 0; round < kRounds && !read; ++round) {
        buf.assign(need, 0);
        // The call overwrites need, so size keeps what the buffer holds. With 100 bytes offered
        // and 140 reported, the next round takes 140; a report of 100 or less ends in 2, as more
        // room would not help.
        const plat::DWORD size = need;
        read = plat::GetFileSecurityA(path, plat::DACL_SECURITY_INFORMATION,
                                      reinterpret_cast<plat::SECURITY_DESCRIPTOR *>(buf.data()),
                                      size, &need) != plat::FALSE;
        if (!read && (plat::GetLastError() != plat::ERROR_INSUFFICIENT_BUFFER || need <= size))
            return 2;
    }
    if (!read) return 2;
    auto *sd = reinterpret_cast<plat::SECURITY_DESCRIPTOR *>(buf.data());
    plat::BOOL present = plat::FALSE, defaulted = plat::FALSE;
    plat::ACL *old = nullptr;
    if (!plat::GetSecurityDescriptorDacl(sd, &present, &old, &defaulted)) return 2;

    // The merged list: the old entries and one that gives the account everything, inherited by
    // files and folders.
    unsigned char sidBuf[128];
    char domain[256];
    plat::DWORD cbSid = sizeof sidBuf, cchDomain = sizeof domain;
    plat::SID_NAME_USE use;
    if (!plat::LookupAccountNameA(nullptr, account, sidBuf, &cbSid, domain, &cchDomain, &use))
        return 3;
    constexpr plat::DWORD kGenericAll = 0x10000000;
    // The 8 bytes are the entry's header and mask ahead of the SID: a 28-byte SID after an 8-byte
    // list header makes 44.
    plat::DWORD size = sizeof(plat::ACL) + 8 + cbSid;
    plat::ACL_SIZE_INFORMATION info{};
    if (present && old != nullptr) {
        if (!plat::GetAclInformation(old, &info, sizeof info, plat::AclSizeInformation)) return 3;
        size += info.AclBytesInUse;
    }
    // The list header stores its size in 16 bits.
    if (size > 0xFFFF) return 3;
    std::vector<unsigned char> aclBuf(size);
    auto *acl = reinterpret_cast<plat::ACL *>(aclBuf.data());
    if (!plat::InitializeAcl(acl, size, plat::ACL_REVISION)) return 3;
    for (plat::DWORD i = 0; present && old != nullptr && i < info.AceCount; ++i) {
        void *p = nullptr;
        if (!plat::GetAce(old, i, &p)) return 3;
        auto *ace = static_cast<plat::ACCESS_ALLOWED_ACE *>(p);
        if (!plat::AddAccessAllowedAceEx(acl, plat::ACL_REVISION, ace->Header.AceFlags, ace->Mask,
                                         &ace->SidStart))
            return 3;
        void *added = nullptr;
        // The add call writes an allow entry, so the old type is put back; without this a deny
        // entry would turn into a grant.
        plat::GetAce(acl, i, &added);
        static_cast<plat::ACE_HEADER *>(added)->AceType = ace->Header.AceType;
    }
    if (!plat::AddAccessAllowedAceEx(acl, plat::ACL_REVISION,
                                     plat::OBJECT_INHERIT_ACE | plat::CONTAINER_INHERIT_ACE,
                                     kGenericAll, sidBuf))
        return 3;
    plat::SECURITY_DESCRIPTOR out;
    if (!plat::InitializeSecurityDescriptor(&out, plat::SECURITY_DESCRIPTOR_REVISION) ||
        !plat::SetSecurityDescriptorDacl(&out, plat::TRUE, acl, plat::FALSE) ||
        !plat::SetFileSecurityA(path, plat::DACL_SECURITY_INFORMATION, &out))
        return 4;
    return 0;
}

int grantFileAccess(const char *path, const char *account) {
    // Without memory for the lists the entry cannot be merged.
    return noThrow([&] { return grantFileAccessBody(path, account); }, [] { return 3; });
}

}  // namespace qrn
