// Security descriptors and access lists of the Windows layer.
#include "winnt/secdesc.h"

#include <strings.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/log.h"

namespace qrn {

namespace {

// Reads the security descriptor of a file, service, kernel object or user object and turns it into
// account names, and builds and applies descriptors of its own. For reading, getObjectSD fetches
// the raw descriptor in one block and getQNSecurityDescriptor resolves its SIDs into a structure
// that no longer depends on that block. For building, initSD makes an empty descriptor, initSdAcl
// attaches a separately allocated access list and setObjectSD applies the result. The list has to
// be released with freeSdAcl before freeSD, since the descriptor holds the only pointer to it.
constexpr char kUnknown[] = "UNKNOWN!";

// For the handle kinds the pointer argument is the handle value itself, so it is converted here
// and must not be dereferenced.
plat::HANDLE handleOf(const void *object) {
    return static_cast<plat::HANDLE>(reinterpret_cast<std::intptr_t>(object));
}

// The account name of a SID into name (512 bytes); false when it cannot be looked up.
bool accountName(const char *system, plat::PSID sid, char *name) {
    char domain[512];
    // The size is written out because name is a bare pointer; it has to match the 512-byte owner,
    // group and entry name fields. The domain is looked up but not handed back.
    plat::DWORD cchName = 512, cchDomain = sizeof domain;
    plat::SID_NAME_USE use;
    return plat::LookupAccountSidA(system, sid, name, &cchName, domain, &cchDomain, &use) != 0;
}

}  // namespace

secDescInfo *getQNSecurityDescriptor(const char *system, const void *object, int kind) {
    plat::SECURITY_DESCRIPTOR *sd =
        getObjectSD(object, kind,
                    plat::OWNER_SECURITY_INFORMATION | plat::GROUP_SECURITY_INFORMATION |
                        plat::DACL_SECURITY_INFORMATION);
    if (sd == nullptr) {
        qn_log(LOG_ERR, "getObjectSD failed: %N.");
        return nullptr;
    }
    // The zeroed block supplies the results for absent parts: a descriptor without an owner or
    // group keeps an empty name, and aces stays NULL until a list with entries is found.
    secDescInfo *info = static_cast<secDescInfo *>(calloc(1, sizeof(secDescInfo)));
    if (info == nullptr) {
        qn_log(LOG_ERR, "%s: %s() failed, %m.", "getQNSecurityDescriptor", "malloc");
        free(sd);
        return nullptr;
    }
    bool ok = true;
    plat::PSID sid = nullptr;
    plat::BOOL defaulted = plat::FALSE;
    if (!plat::GetSecurityDescriptorOwner(sd, &sid, &defaulted)) {
        qn_log(LOG_ERR, "GetSecurityDescriptorOwner error %ld.",
               static_cast<long>(plat::GetLastError()));
        ok = false;
    } else if (sid != nullptr && !accountName(system, sid, info->owner)) {
        qn_log(LOG_ERR, "LookupAccountSid error: %N.");
        ok = false;
    }
    if (ok) {
        sid = nullptr;
        if (!plat::GetSecurityDescriptorGroup(sd, &sid, &defaulted)) {
            qn_log(LOG_ERR, "GetSecurityDescriptor Group error: %N.");
            ok = false;
        } else if (sid != nullptr && !accountName(system, sid, info->group)) {
            qn_log(LOG_ERR, "LookupAccountSid for group error: %N.");
            ok = false;
        }
    }
    plat::BOOL present = plat::FALSE;
    plat::ACL *acl = nullptr;
    if (ok && !plat::GetSecurityDescriptorDacl(sd, &present, &acl, &defaulted)) {
        qn_log(LOG_ERR, "GetSecurityDescriptorDacl error: %N.");
        ok = false;
    }
    // Having no access list is a valid result, and -1 keeps it apart from 0, a list that exists
    // but has no entries.
    if (ok && !present) {
        info->aceCount = -1;
    } else if (ok && acl == nullptr) {
        qn_log(LOG_ERR, "Result from GetSecurityDescriptorDacl inconsistent:");
        qn_log(LOG_ERR, "DACL exists but the pointer to it is zero.");
        ok = false;
    } else if (ok) {
        plat::ACL_SIZE_INFORMATION size{};
        if (!plat::GetAclInformation(acl, &size, sizeof size, plat::AclSizeInformation)) {
            qn_log(LOG_ERR, "GetAclInformation error: %N.");
            ok = false;
        } else if (size.AceCount > 0x7FFF) {
            // aceCount is a signed 16-bit field, so 32767 entries is the most it can hold. A
            // larger count would turn negative, and 65535 would read as -1, the mark for no list.
            ok = false;
        } else {
            info->aceCount = static_cast<std::int16_t>(size.AceCount);
            if (size.AceCount > 0) {
                info->aces = static_cast<secDescAce *>(calloc(size.AceCount, sizeof(secDescAce)));
                if (info->aces == nullptr) {
                    qn_log(LOG_ERR, "%s: %s() failed, %m.", "getQNSecurityDescriptor", "malloc");
                    ok = false;
                }
            }
            for (plat::DWORD i = 0; ok && i < size.AceCount; ++i) {
                void *p = nullptr;
                if (!plat::GetAce(acl, i, &p)) {
                    qn_log(LOG_ERR, "GetAce error: %N");
                    ok = false;
                    break;
                }
                // Allow and deny entries share this layout: a header, the mask, then the SID in
                // place. The address of SidStart therefore serves as the SID, and the copied type
                // tells the entries apart.
                auto *ace = static_cast<plat::ACCESS_ALLOWED_ACE *>(p);
                secDescAce &out = info->aces[i];
                if (!accountName(system, &ace->SidStart, out.name)) {
                    // An entry whose account cannot be resolved, such as one left by a deleted
                    // account, does not end the read, whereas a failed owner or group lookup does.
                    qn_log(LOG_ERR, "ACE LookupAccountSid error: %N");
                    snprintf(out.name, sizeof out.name, "%s", kUnknown);
                }
                out.type = ace->Header.AceType;
                out.mask = ace->Mask;
            }
        }
    }
    // The SIDs and the access list point into this block, so it may be freed only now that the
    // names, types and masks have been copied out.
    free(sd);
    if (!ok) {
        freeQNSecurityDescriptor(info);
        return nullptr;
    }
    return info;
}

void freeQNSecurityDescriptor(secDescInfo *info) {
    if (info == nullptr) return;
    free(info->aces);
    free(info);
}

plat::SECURITY_DESCRIPTOR *getObjectSD(const void *object, int kind, plat::DWORD flags) {
    if (kind < SD_OBJ_FILE || kind > SD_OBJ_USER) {
        qn_log(LOG_ERR, "The second argument is incorrect.");
        return nullptr;
    }
    auto query = [&](plat::SECURITY_DESCRIPTOR *sd, plat::DWORD length, plat::DWORD *needed) {
        // GetUserObjectSecurity takes the flags by pointer, so each query passes it a fresh copy
        // and leaves the caller's value alone.
        plat::DWORD info = flags;
        switch (kind) {
            case SD_OBJ_FILE:
                return plat::GetFileSecurityA(static_cast<const char *>(object), flags, sd, length,
                                              needed);
            case SD_OBJ_SERVICE:
                return plat::QueryServiceObjectSecurity(handleOf(object), flags, sd, length,
                                                        needed);
            case SD_OBJ_KERNEL:
                return plat::GetKernelObjectSecurity(handleOf(object), flags, sd, length, needed);
            default:
                return plat::GetUserObjectSecurity(handleOf(object), &info, sd, length, needed);
        }
    };
    // The first query mainly learns the size. If it reports 120 bytes needed, 120 are allocated
    // and the second query fills them; if the descriptor already fits here, the block gets this
    // buffer's size. An error other than a short buffer ends the call, as needed would then mean
    // nothing.
    alignas(plat::SECURITY_DESCRIPTOR) unsigned char small[20];
    plat::DWORD needed = 0;
    if (query(reinterpret_cast<plat::SECURITY_DESCRIPTOR *>(small), sizeof small, &needed)) {
        // It fitted: hand out a copy the caller can free (it points into itself, so it is read
        // again into its own buffer).
        needed = sizeof small;
    } else if (plat::GetLastError() != plat::ERROR_INSUFFICIENT_BUFFER) {
        qn_log(LOG_ERR, "The 1st query for SD failed, error %ld.",
               static_cast<long>(plat::GetLastError()));
        return nullptr;
    }
    auto *sd = static_cast<plat::SECURITY_DESCRIPTOR *>(malloc(needed));
    if (sd == nullptr) {
        qn_log(LOG_ERR, "%s: %s() failed, %m.", "getObjectSD", "malloc");
        return nullptr;
    }
    plat::DWORD again = 0;
    // If the descriptor has grown since the first query, this one fails and the caller gets NULL;
    // there is no further attempt.
    if (!query(sd, needed, &again)) {
        qn_log(LOG_ERR, "The 2nd query for SD failed, error %ld.",
               static_cast<long>(plat::GetLastError()));
        free(sd);
        return nullptr;
    }
    return sd;
}

int setObjectSD(const void *object, int kind, plat::DWORD flags, plat::SECURITY_DESCRIPTOR *sd) {
    plat::BOOL ok = plat::FALSE;
    switch (kind) {
        case SD_OBJ_FILE:
            ok = plat::SetFileSecurityA(static_cast<const char *>(object), flags, sd);
            break;
        case SD_OBJ_SERVICE:
            ok = plat::SetServiceObjectSecurity(handleOf(object), flags, sd);
            break;
        case SD_OBJ_KERNEL:
            ok = plat::SetKernelObjectSecurity(handleOf(object), flags, sd);
            break;
        case SD_OBJ_USER:
            ok = plat::SetUserObjectSecurity(handleOf(object), &flags, sd);
            break;
        default:
            qn_log(LOG_ERR, "The type argument is incorrect.");
            return 0;
    }
    if (!ok) {
        qn_log(LOG_ERR, "Can not set security descriptor, error %ld.",
               static_cast<long>(plat::GetLastError()));
        return 0;
    }
    return 1;
}

plat::SECURITY_DESCRIPTOR *initSD() {
    static const char kFn[] = "initSD";
    auto *sd = static_cast<plat::SECURITY_DESCRIPTOR *>(malloc(sizeof(plat::SECURITY_DESCRIPTOR)));
    if (sd == nullptr) {
        qn_log(LOG_ERR, "%s: %s() failed, %m.", kFn, "malloc");
        return nullptr;
    }
    if (!plat::InitializeSecurityDescriptor(sd, plat::SECURITY_DESCRIPTOR_REVISION)) {
        qn_log(LOG_ERR, "%s: InitialzeSecurityDescriptor failed: %N", kFn);
        free(sd);
        return nullptr;
    }
    if (!plat::IsValidSecurityDescriptor(sd)) {
        qn_log(LOG_ERR, "%s: Invalid SD: %N", kFn);
        free(sd);
        return nullptr;
    }
    return sd;
}

void freeSD(plat::SECURITY_DESCRIPTOR *sd) {
    // Releases the descriptor alone. An access list attached by initSdAcl is a separate block and
    // would be lost if freeSdAcl had not run before.
    free(sd);
}

int initSdAcl(plat::SECURITY_DESCRIPTOR *sd, int present, plat::PSID sid, plat::DWORD mask) {
    static const char kFn[] = "initSdAcl";
    plat::ACL *acl = nullptr;
    // Only present with no SID skips the allocation and leaves acl NULL, which Windows takes as
    // access for everyone. With present 0 the list is created but gets no entry, which denies
    // access, and sid and mask are ignored. The two cases look alike but mean opposite things.
    if (present == 0 || sid != nullptr) {
        constexpr plat::DWORD kSize = 1024;
        acl = static_cast<plat::ACL *>(malloc(kSize));
        if (acl == nullptr) {
            qn_log(LOG_ERR, "%s: %s() failed, %m.", kFn, "malloc");
            return 0;
        }
        if (!plat::InitializeAcl(acl, kSize, plat::ACL_REVISION)) {
            qn_log(LOG_ERR, "%s: InitializeAcl failed: %N", kFn);
            free(acl);
            return 0;
        }
        if (present != 0 && !plat::AddAccessAllowedAce(acl, plat::ACL_REVISION, mask, sid)) {
            qn_log(LOG_ERR, "%s: AddAccessAllowedAce failed: %N", kFn);
            free(acl);
            return 0;
        }
    }
    // The descriptor stores the pointer and does not copy the list, so after success the list must
    // live as long as the descriptor does. The earlier pointer is not freed here, so call
    // freeSdAcl before giving the same descriptor another list.
    if (!plat::SetSecurityDescriptorDacl(sd, plat::TRUE, acl, plat::FALSE)) {
        qn_log(LOG_ERR, "%s: SetSecurityDescriptorDacl failed: %N", kFn);
        free(acl);
        return 0;
    }
    return 1;
}

int freeSdAcl(plat::SECURITY_DESCRIPTOR *sd) {
    plat::BOOL present = plat::FALSE, defaulted = plat::FALSE;
    plat::ACL *acl = nullptr;
    if (!plat::GetSecurityDescriptorDacl(sd, &present, &acl, &defaulted)) {
        qn_log(LOG_ERR, "%s: GetSecurityDescriptorDacl failed: %N", "freeSdAcl");
        return 0;
    }
    // Meant for lists that initSdAcl allocated. In a descriptor from getObjectSD the list lies
    // inside the descriptor's own block, so its address must not be passed to free. Clearing the
    // pointer makes a second call find nothing to free.
    if (present && acl != nullptr) {
        free(acl);
        sd->Dacl = nullptr;
    }
    return 1;
}

int cmpStrPtrNoCase(const void *a, const void *b) {
    // The arguments are addresses of array elements, and the elements are themselves text
    // pointers, hence one dereference. A bsearch key must likewise be the address of a pointer,
    // not the text itself.
    const char *x = *static_cast<const char *const *>(a);
    const char *y = *static_cast<const char *const *>(b);
    return strcasecmp(x, y);
}

}  // namespace qrn
