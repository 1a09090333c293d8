// Security descriptors, access lists and object security of plat/sec.
// Like the system's own calls, each BOOL call reports a memory failure as FALSE with
// ERROR_NOT_ENOUGH_MEMORY.
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <new>

#include "plat/fs.h"
#include "plat/sec.h"
#include "plat/sec_db.h"

namespace plat {

namespace {

// Keeps owner, group and access list of files and handles as SID text, and turns them into binary
// security descriptors and back. Reads go from fileRecord or objectRecord through hand to build,
// which lays the descriptor out in the caller's buffer. Writes start from the current record, let
// fromDescriptor replace the parts the caller names, and store the whole result. File records live
// as small text files under PLAT_ROOT, while handle records live in g_objects, guarded by g_lock
// and private to the process. The access list calls work in place on caller memory and rely on one
// size walk, aceBytesInUse, to find where entries end.
struct AceRec {
    BYTE type;
    BYTE flags;
    DWORD mask;
    // Text such as "S-1-1-0"; build turns it back into a binary SID and leaves out an entry whose
    // text does not convert.
    std::string sid;
};

// An object's security in text form.
struct SecRec {
    std::string owner, group;
    // States 0 and 1 must stay distinct through every conversion: an absent list and a present
    // NULL list are reported differently by GetSecurityDescriptorDacl. `aces` counts in state 2
    // alone, where it may be empty.
    int dacl = 0;  // 0 none, 1 present and NULL, 2 present with `aces`
    std::vector<AceRec> aces;
};

// Guards g_objects. It is not recursive, so code holding it must not call objectRecord.
std::mutex g_lock;
// Allocated once and never deleted, so the map is not destroyed at exit while other static
// destructors or threads may still use it.
std::map<HANDLE, SecRec> &g_objects = *new std::map<HANDLE, SecRec>;

// Walks the entries by their own AceSize and returns the bytes taken, list header included, which
// is also the offset where the next entry goes. With an 8-byte header and two 20-byte entries the
// result is 48. `ok` turns false when an entry claims less than its own header or runs past
// AclSize; the count returned then covers just the entries before it. The caller must pass a
// non-null list.
DWORD aceBytesInUse(const ACL *acl, bool *ok) {
    *ok = true;
    DWORD used = sizeof(ACL);
    const BYTE *p = reinterpret_cast<const BYTE *>(acl) + sizeof(ACL);
    for (WORD i = 0; i < acl->AceCount; ++i) {
        const auto *h = reinterpret_cast<const ACE_HEADER *>(p);
        // The lower bound also keeps a zero AceSize from leaving `p` on the same entry for the
        // rest of the loop.
        if (h->AceSize < sizeof(ACE_HEADER) || used + h->AceSize > acl->AclSize) {
            *ok = false;
            return used;
        }
        used += h->AceSize;
        p += h->AceSize;
    }
    return used;
}

// The order of the tests matters: null is ruled out before any field is read, and the walk runs
// last. The comma expression drops the byte count and keeps `ok`.
bool validAcl(const ACL *acl) {
    bool ok;
    return acl != nullptr && acl->AclRevision == ACL_REVISION && acl->AclSize >= sizeof(ACL) &&
           (aceBytesInUse(acl, &ok), ok);
}

// Appends an entry; false when the list has no room.
bool appendAce(ACL *acl, BYTE type, BYTE flags, DWORD mask, PSID sid) {
    bool ok;
    DWORD used = aceBytesInUse(acl, &ok);
    // The 8 bytes are the entry's header and mask, which precede the SID; a 12-byte SID therefore
    // makes a 20-byte entry.
    DWORD size = 8 + GetLengthSid(sid);
    if (!ok || used + size > acl->AclSize) return false;
    BYTE *p = reinterpret_cast<BYTE *>(acl) + used;
    auto *ace = reinterpret_cast<ACCESS_ALLOWED_ACE *>(p);
    ace->Header = ACE_HEADER{type, flags, static_cast<WORD>(size)};
    ace->Mask = mask;
    std::memcpy(p + 8, sid, GetLengthSid(sid));
    // Raised last, once the entry is complete, because the count is what makes the entry part of
    // the list for later walks.
    ++acl->AceCount;
    return true;
}

// Bytes the descriptor of `r` takes, and writes it into `sd` when `length` suffices.
DWORD build(const SecRec &r, SECURITY_DESCRIPTOR *sd, DWORD length) {
    SID *owner = r.owner.empty() ? nullptr : secdb::sidFromText(r.owner);
    SID *group = r.group.empty() ? nullptr : secdb::sidFromText(r.group);
    std::vector<SID *> aceSids;
    DWORD need = sizeof(SECURITY_DESCRIPTOR);
    if (owner) need += GetLengthSid(owner);
    if (group) need += GetLengthSid(group);
    DWORD aclBytes = 0;
    if (r.dacl == 2) {
        aclBytes = sizeof(ACL);
        for (const auto &a : r.aces) {
            SID *s = secdb::sidFromText(a.sid);
            // A failed conversion is stored as null as well, so that aceSids keeps the same
            // indexes as r.aces for the copy loop below.
            aceSids.push_back(s);
            if (s) aclBytes += 8 + GetLengthSid(s);
        }
        need += aclBytes;
    }
    // Rounds up to a multiple of 8: 61 becomes 64, and 64 stays 64.
    need = (need + 7) & ~7u;
    if (sd != nullptr && length >= need) {
        std::memset(sd, 0, need);
        sd->Revision = SECURITY_DESCRIPTOR_REVISION;
        sd->Control = SE_SELF_RELATIVE;
        BYTE *p = reinterpret_cast<BYTE *>(sd) + sizeof(SECURITY_DESCRIPTOR);
        if (owner) {
            std::memcpy(p, owner, GetLengthSid(owner));
            // Owner, Group and Dacl are set to addresses inside this same buffer, so they hold
            // good just while the buffer stays where it is; a byte copy elsewhere would still
            // point here.
            sd->Owner = p;
            p += GetLengthSid(owner);
        }
        if (group) {
            std::memcpy(p, group, GetLengthSid(group));
            sd->Group = p;
            p += GetLengthSid(group);
        }
        // States 1 and 2 both mark the list as present. State 1 leaves Dacl null from the memset,
        // which is how a NULL list is told from an absent one.
        if (r.dacl != 0) {
            sd->daclPresent = TRUE;
            sd->Control |= SE_DACL_PRESENT;
        }
        if (r.dacl == 2) {
            auto *acl = reinterpret_cast<ACL *>(p);
            *acl = ACL{static_cast<BYTE>(ACL_REVISION), 0, static_cast<WORD>(aclBytes), 0, 0};
            for (size_t i = 0; i < r.aces.size(); ++i) {
                // Must match the size pass, which added no bytes for these entries.
                if (aceSids[i] == nullptr) continue;
                appendAce(acl, r.aces[i].type, r.aces[i].flags, r.aces[i].mask, aceSids[i]);
            }
            sd->Dacl = acl;
        }
    }
    std::free(owner);
    std::free(group);
    for (SID *s : aceSids) std::free(s);
    return need;
}

// The text form of a descriptor's parts named by `info` merged over `base`.
SecRec fromDescriptor(SECURITY_DESCRIPTOR *sd, DWORD info, SecRec base) {
    if (info & OWNER_SECURITY_INFORMATION)
        base.owner = IsValidSid(sd->Owner) ? secdb::sidText(sd->Owner) : std::string();
    if (info & GROUP_SECURITY_INFORMATION)
        base.group = IsValidSid(sd->Group) ? secdb::sidText(sd->Group) : std::string();
    if (info & DACL_SECURITY_INFORMATION) {
        // The new list replaces the old one rather than adding to it, and in states 0 and 1 no
        // stale entries stay behind.
        base.aces.clear();
        if (!sd->daclPresent) {
            base.dacl = 0;
        } else if (sd->Dacl == nullptr) {
            base.dacl = 1;
        } else {
            base.dacl = 2;
            auto *acl = static_cast<ACL *>(sd->Dacl);
            BYTE *p = reinterpret_cast<BYTE *>(acl) + sizeof(ACL);
            for (DWORD i = 0; validAcl(acl) && i < acl->AceCount; ++i) {
                auto *a = reinterpret_cast<ACCESS_ALLOWED_ACE *>(p);
                // Steps on by the stored size, since entries differ in length with their SIDs; `a`
                // still points at the current entry for the copy below.
                p += a->Header.AceSize;
                base.aces.push_back(AceRec{a->Header.AceType, a->Header.AceFlags, a->Mask,
                                           secdb::sidText(&a->SidStart)});
            }
        }
    }
    return base;
}

// Flattens an absolute path into one file name, so records need no directory tree of their own.
// Returns an empty string when PLAT_ROOT is unset or empty, which callers take to mean that there
// is no record store.
std::string recordPath(const std::string &abs) {
    const char *root = std::getenv("PLAT_ROOT");
    if (root == nullptr || *root == '\0') return std::string();
    std::string name;
    static const char hex[] = "0123456789ABCDEF";
    for (unsigned char c : abs) {
        // '%' is escaped along with '/' so that two different paths cannot end up with the same
        // name. "/a/b%c" becomes "%2Fa%2Fb%25c".
        if (c == '/' || c == '%') {
            name += '%';
            name += hex[c >> 4];
            name += hex[c & 15];
        } else {
            name += static_cast<char>(c);
        }
    }
    return std::string(root) + "/filesec/" + name;
}

// Reads one item per line: owner, group, dacl or ace. Blank lines are skipped, and an unknown word
// or a missing field fails the whole record. `r` may be half filled on failure, so the caller has
// to reset it.
bool parseRecord(const std::string &text, SecRec *r) {
    *r = SecRec{};
    // A record with no dacl line means a present list, and recordText depends on this by writing
    // no line for state 2. Even an empty text thus reads back as an empty list, not as an absent
    // one.
    r->dacl = 2;
    size_t start = 0;
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        std::string line =
            text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
        start = nl == std::string::npos ? text.size() : nl + 1;
        char word[16], a[128], b[32], c[32], d[128];
        // Each width is one less than its buffer, leaving room for the terminator. `n` tells which
        // buffers were filled, and the branches below check it before reading them.
        int n = std::sscanf(line.c_str(), "%15s %127s %31s %31s %127s", word, a, b, c, d);
        if (n <= 0) continue;
        std::string w = word;
        if (w == "owner" && n >= 2) {
            r->owner = a;
        } else if (w == "group" && n >= 2) {
            r->group = a;
        } else if (w == "dacl" && n >= 2) {
            r->dacl = std::strcmp(a, "none") == 0 ? 0 : std::strcmp(a, "null") == 0 ? 1 : 2;
        } else if (w == "ace" && n == 5) {
            // Base 0 accepts both the decimal type and flags and the 0x-prefixed mask that
            // recordText writes.
            r->aces.push_back(AceRec{static_cast<BYTE>(std::strtoul(a, nullptr, 0)),
                                     static_cast<BYTE>(std::strtoul(b, nullptr, 0)),
                                     static_cast<DWORD>(std::strtoul(c, nullptr, 0)), d});
        } else {
            return false;
        }
    }
    return true;
}

// The inverse of parseRecord; a change to the format has to be made in both.
std::string recordText(const SecRec &r) {
    std::string t;
    if (!r.owner.empty()) t += "owner " + r.owner + "\n";
    if (!r.group.empty()) t += "group " + r.group + "\n";
    if (r.dacl == 0) t += "dacl none\n";
    if (r.dacl == 1) t += "dacl null\n";
    for (const auto &a : r.aces) {
        char line[256];
        std::snprintf(line, sizeof line, "ace %u %u 0x%X %s\n", a.type, a.flags, a.mask,
                      a.sid.c_str());
        t += line;
    }
    return t;
}

// Takes one rwx digit of a Unix mode. 5 gives the read and execute masks together, and 0 gives an
// empty mask.
DWORD modeMask(unsigned bits) {
    DWORD m = 0;
    if (bits & 4) m |= FILE_GENERIC_READ;
    if (bits & 2) m |= FILE_GENERIC_WRITE;
    if (bits & 1) m |= FILE_GENERIC_EXECUTE;
    return m;
}

// Root maps to the built-in Administrators SID. Another uid gets the SID of its account on this
// computer if the database has one; otherwise the uid becomes the last part of a made-up SID, so
// 1000 gives "S-1-5-21-0-0-1-1000" and distinct uids stay distinct.
std::string ownerSidOfUid(uid_t uid) {
    if (uid == 0) return "S-1-5-32-544";
    Account a;
    if (LookupAccountByUid(uid, &a)) {
        auto db = secdb::load();
        if (const auto *e = secdb::findAccount(db, secdb::computerName(), a.name))
            return secdb::sidOf(db, *e);
    }
    return "S-1-5-21-0-0-1-" + std::to_string(uid);
}

// The file's security: its side-car record, else what its owner record and mode bits give.
bool fileRecord(const char *path, SecRec *r, std::string *abs) {
    char real[PATH_MAX];
    if (path == nullptr) return SetLastError(ERROR_INVALID_PARAMETER), false;
    if (mapPath(path, real, sizeof real) < 0) return false;
    struct stat st {};
    // Done before the record is looked up, so a record left behind by a deleted file is not
    // reported; the mode and uid are also needed further down.
    if (::stat(real, &st) != 0) return setLastErrorFromErrno(errno), false;
    char full[PATH_MAX];
    *abs = ::realpath(real, full) ? full : real;
    std::string rec = recordPath(*abs);
    if (FILE *f = rec.empty() ? nullptr : std::fopen(rec.c_str(), "re")) {
        std::string text;
        char buf[512];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
        std::fclose(f);
        // A record that does not parse is passed over, and the answer is built from the file
        // itself as if there were no record.
        if (parseRecord(text, r)) return true;
    }
    *r = SecRec{};
    std::string named = secdb::recordedOwner(*abs);
    // A recorded owner name wins over the uid, but a name that yields no SID leaves the owner
    // empty and the uid decides.
    if (!named.empty()) r->owner = secdb::sidForName(named);
    if (r->owner.empty()) r->owner = ownerSidOfUid(st.st_uid);
    // Mode 0640 gives the owner an entry with read and write and the Users group S-1-5-32-545 one
    // with read; Everyone, S-1-1-0, gets none because its digit is 0. The owner's entry is added
    // even when its digit is 0.
    r->dacl = 2;
    r->aces.push_back(
        AceRec{ACCESS_ALLOWED_ACE_TYPE, 0, modeMask((st.st_mode >> 6) & 7), r->owner});
    if ((st.st_mode >> 3) & 7)
        r->aces.push_back(
            AceRec{ACCESS_ALLOWED_ACE_TYPE, 0, modeMask((st.st_mode >> 3) & 7), "S-1-5-32-545"});
    if (st.st_mode & 7)
        r->aces.push_back(AceRec{ACCESS_ALLOWED_ACE_TYPE, 0, modeMask(st.st_mode & 7), "S-1-1-0"});
    return true;
}

// Common end of the Get calls. `needed` is required and is filled on success as well as on a short
// buffer, so a caller can ask with a null `sd`, allocate that many bytes and call again.
BOOL hand(const SecRec &r, SECURITY_DESCRIPTOR *sd, DWORD length, DWORD *needed) {
    try {
        if (needed == nullptr) return SetLastError(ERROR_INVALID_PARAMETER), FALSE;
        DWORD need = build(r, sd, length);
        *needed = need;
        if (sd == nullptr || length < need) return SetLastError(ERROR_INSUFFICIENT_BUFFER), FALSE;
        SetLastError(ERROR_SUCCESS);
        return TRUE;
    } catch (const std::bad_alloc &) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
}

// Returns a copy, so the caller can use it after the lock is released. A handle with no stored
// record gets the process user as owner and no access list, and this default is not stored.
SecRec objectRecord(HANDLE h) {
    std::lock_guard<std::mutex> lk(g_lock);
    auto it = g_objects.find(h);
    if (it != g_objects.end()) return it->second;
    SecRec r;
    r.owner = processUserSid();
    return r;
}

}  // namespace

// ---- access lists ---------------------------------------------------------------------------

BOOL InitializeAcl(ACL *acl, DWORD size, DWORD revision) {
    try {
        DWORD code = 0;
        if (injectedFault("InitializeAcl", &code)) return SetLastError(code), FALSE;
        // AclSize is a 16-bit field, hence the upper limit of 0xFFFF.
        if (acl == nullptr || size < sizeof(ACL) || size > 0xFFFF || revision != ACL_REVISION)
            return SetLastError(ERROR_INVALID_PARAMETER), FALSE;
        *acl = ACL{static_cast<BYTE>(revision), 0, static_cast<WORD>(size), 0, 0};
        return TRUE;
    } catch (const std::bad_alloc &) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
}

// Appends at the offset the size walk gives, with separate errors for a bad list, a bad SID and a
// full list. The list never grows: its room is what InitializeAcl was given, and an entry that
// fills it exactly still fits.
BOOL AddAccessAllowedAceEx(ACL *acl, DWORD revision, DWORD flags, DWORD mask, PSID sid) {
    try {
        DWORD code = 0;
        // The fault name has no "Ex", so one injected fault covers both this call and
        // AddAccessAllowedAce, which forwards here.
        if (injectedFault("AddAccessAllowedAce", &code)) return SetLastError(code), FALSE;
        if (!validAcl(acl) || revision != ACL_REVISION)
            return SetLastError(ERROR_INVALID_ACL), FALSE;
        if (!IsValidSid(sid)) return SetLastError(ERROR_INVALID_SID), FALSE;
        bool ok;
        // `ok` needs no test here, since validAcl has just made the same walk over the same list.
        DWORD used = aceBytesInUse(acl, &ok);
        DWORD size = 8 + GetLengthSid(sid);
        if (used + size > acl->AclSize) return SetLastError(ERROR_ALLOTTED_SPACE_EXCEEDED), FALSE;
        BYTE *p = reinterpret_cast<BYTE *>(acl) + used;
        auto *ace = reinterpret_cast<ACCESS_ALLOWED_ACE *>(p);
        ace->Header =
            ACE_HEADER{ACCESS_ALLOWED_ACE_TYPE, static_cast<BYTE>(flags), static_cast<WORD>(size)};
        ace->Mask = mask;
        std::memcpy(p + 8, sid, GetLengthSid(sid));
        ++acl->AceCount;
        return TRUE;
    } catch (const std::bad_alloc &) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
}

BOOL AddAccessAllowedAce(ACL *acl, DWORD revision, DWORD mask, PSID sid) {
    try {
        return AddAccessAllowedAceEx(acl, revision, 0, mask, sid);
    } catch (const std::bad_alloc &) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
}

// The pointer handed out leads into the list itself, so writing through it changes the list, and
// it lasts no longer than the list's memory.
BOOL GetAce(ACL *acl, DWORD index, void **ace) {
    try {
        DWORD code = 0;
        if (injectedFault("GetAce", &code)) return SetLastError(code), FALSE;
        if (!validAcl(acl) || ace == nullptr || index >= acl->AceCount)
            return SetLastError(ERROR_INVALID_PARAMETER), FALSE;
        BYTE *p = reinterpret_cast<BYTE *>(acl) + sizeof(ACL);
        // Entries have no fixed size, so index 2 is reached by adding the sizes of entries 0 and
        // 1.
        for (DWORD i = 0; i < index; ++i) p += reinterpret_cast<ACE_HEADER *>(p)->AceSize;
        *ace = p;
        return TRUE;
    } catch (const std::bad_alloc &) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
}

BOOL GetAclInformation(ACL *acl, void *info, DWORD length, int infoClass) {
    try {
        DWORD code = 0;
        if (injectedFault("GetAclInformation", &code)) return SetLastError(code), FALSE;
        if (!validAcl(acl)) return SetLastError(ERROR_INVALID_ACL), FALSE;
        if (infoClass != AclSizeInformation || info == nullptr ||
            length < sizeof(ACL_SIZE_INFORMATION))
            return SetLastError(ERROR_INVALID_PARAMETER), FALSE;
        bool ok;
        // The used count includes the list header: a 64-byte list with an 8-byte header and one
        // 20-byte entry reports 28 used and 36 free.
        DWORD used = aceBytesInUse(acl, &ok);
        *static_cast<ACL_SIZE_INFORMATION *>(info) =
            ACL_SIZE_INFORMATION{acl->AceCount, used, acl->AclSize - used};
        return TRUE;
    } catch (const std::bad_alloc &) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
}

// ---- descriptors ----------------------------------------------------------------------------

BOOL IsValidSecurityDescriptor(SECURITY_DESCRIPTOR *sd) {
    try {
        DWORD code = 0;
        if (injectedFault("IsValidSecurityDescriptor", &code)) return SetLastError(code), FALSE;
        if (sd == nullptr || sd->Revision != SECURITY_DESCRIPTOR_REVISION)
            return SetLastError(ERROR_INVALID_SECURITY_DESCR), FALSE;
        // A missing owner or list is acceptable; these parts are checked just when their pointers
        // are set.
        if (sd->Owner && !IsValidSid(sd->Owner))
            return SetLastError(ERROR_INVALID_SECURITY_DESCR), FALSE;
        if (sd->Dacl && !validAcl(static_cast<ACL *>(sd->Dacl)))
            return SetLastError(ERROR_INVALID_SECURITY_DESCR), FALSE;
        return TRUE;
    } catch (const std::bad_alloc &) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
}

// Hands out the descriptor's own pointer, not a copy, so the caller must not free it. A descriptor
// without an owner still succeeds and gives null.
BOOL GetSecurityDescriptorOwner(SECURITY_DESCRIPTOR *sd, PSID *owner, BOOL *defaulted) {
    try {
        DWORD code = 0;
        if (injectedFault("GetSecurityDescriptorOwner", &code)) return SetLastError(code), FALSE;
        if (sd == nullptr || owner == nullptr) return SetLastError(ERROR_INVALID_PARAMETER), FALSE;
        *owner = sd->Owner;
        if (defaulted) *defaulted = FALSE;
        return TRUE;
    } catch (const std::bad_alloc &) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
}

BOOL GetSecurityDescriptorGroup(SECURITY_DESCRIPTOR *sd, PSID *group, BOOL *defaulted) {
    try {
        DWORD code = 0;
        if (injectedFault("GetSecurityDescriptorGroup", &code)) return SetLastError(code), FALSE;
        if (sd == nullptr || group == nullptr) return SetLastError(ERROR_INVALID_PARAMETER), FALSE;
        *group = sd->Group;
        if (defaulted) *defaulted = FALSE;
        return TRUE;
    } catch (const std::bad_alloc &) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
}

BOOL SetSecurityDescriptorOwner(SECURITY_DESCRIPTOR *sd, PSID owner, BOOL) {
    try {
        if (sd == nullptr || sd->Revision != SECURITY_DESCRIPTOR_REVISION)
            return SetLastError(ERROR_INVALID_PARAMETER), FALSE;
        // Stores the pointer without copying the SID, so the SID must outlive the descriptor's
        // use. Its validity is not tested here but in IsValidSecurityDescriptor and
        // fromDescriptor.
        sd->Owner = owner;
        return TRUE;
    } catch (const std::bad_alloc &) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
}

// Callers must look at `present` before `dacl`: null comes back both for an absent list and for a
// present NULL one.
BOOL GetSecurityDescriptorDacl(SECURITY_DESCRIPTOR *sd, BOOL *present, ACL **dacl,
                               BOOL *defaulted) {
    try {
        DWORD code = 0;
        if (injectedFault("GetSecurityDescriptorDacl", &code)) return SetLastError(code), FALSE;
        if (sd == nullptr || present == nullptr || dacl == nullptr)
            return SetLastError(ERROR_INVALID_PARAMETER), FALSE;
        *present = sd->daclPresent ? TRUE : FALSE;
        *dacl = sd->daclPresent ? static_cast<ACL *>(sd->Dacl) : nullptr;
        if (defaulted) *defaulted = FALSE;
        return TRUE;
    } catch (const std::bad_alloc &) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
}

// ---- object security ------------------------------------------------------------------------

BOOL GetFileSecurityA(const char *path, DWORD, SECURITY_DESCRIPTOR *sd, DWORD length,
                      DWORD *needed) {
    try {
        DWORD code = 0;
        if (injectedFault("GetFileSecurityA", &code)) return SetLastError(code), FALSE;
        SecRec r;
        std::string abs;
        if (!fileRecord(path, &r, &abs)) return FALSE;
        return hand(r, sd, length, needed);
    } catch (const std::bad_alloc &) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
}

// Changes the side-car record and not the file's mode or uid. The merged record is stored whole,
// so after a first call that sets just the list, the owner worked out from the file is fixed in it
// too, and a later chmod no longer shows in what fileRecord returns.
BOOL SetFileSecurityA(const char *path, DWORD info, SECURITY_DESCRIPTOR *sd) {
    try {
        DWORD code = 0;
        if (injectedFault("SetFileSecurityA", &code)) return SetLastError(code), FALSE;
        if (sd == nullptr) return SetLastError(ERROR_INVALID_PARAMETER), FALSE;
        // One writer at a time across processes, through a temporary name of its own: readers see
        // the old record or the new one, whole.
        RootLock across("filesec.lock");
        SecRec r;
        std::string abs;
        // Read after the lock is taken, so that the merge starts from the latest record and does
        // not undo another writer's change.
        if (!fileRecord(path, &r, &abs)) return FALSE;
        std::string rec = recordPath(abs);
        if (rec.empty()) return SetLastError(ERROR_ACCESS_DENIED), FALSE;
        r = fromDescriptor(sd, info, r);
        ::mkdir((std::string(std::getenv("PLAT_ROOT")) + "/filesec").c_str(), 0755);
        std::string text = recordText(r);
        // Process and thread id keep temporary names apart. Being in the record's own directory,
        // the file can be renamed over it in one step.
        std::string tmp = rec + ".tmp" + std::to_string(long(::getpid())) + "." +
                          std::to_string(static_cast<unsigned long>(::gettid()));
        FILE *f = std::fopen(tmp.c_str(), "we");
        if (f == nullptr) return setLastErrorFromErrno(errno), FALSE;
        bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
        // fclose comes first so that it runs even after a failed write; its result counts because
        // buffered data may reach the disk only then.
        ok = std::fclose(f) == 0 && ok;
        if (!ok || std::rename(tmp.c_str(), rec.c_str()) != 0) {
            std::remove(tmp.c_str());
            return SetLastError(ERROR_DISK_FULL), FALSE;
        }
        return TRUE;
    } catch (const std::bad_alloc &) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
}

// A handle other than 0 and INVALID_HANDLE_VALUE is not checked for existence; one never set gets
// objectRecord's default.
BOOL GetKernelObjectSecurity(HANDLE h, DWORD, SECURITY_DESCRIPTOR *sd, DWORD length,
                             DWORD *needed) {
    try {
        DWORD code = 0;
        if (injectedFault("GetKernelObjectSecurity", &code)) return SetLastError(code), FALSE;
        if (h == 0 || h == INVALID_HANDLE_VALUE) return SetLastError(ERROR_INVALID_HANDLE), FALSE;
        return hand(objectRecord(h), sd, length, needed);
    } catch (const std::bad_alloc &) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
}

BOOL SetKernelObjectSecurity(HANDLE h, DWORD info, SECURITY_DESCRIPTOR *sd) {
    try {
        DWORD code = 0;
        if (injectedFault("SetKernelObjectSecurity", &code)) return SetLastError(code), FALSE;
        if (h == 0 || h == INVALID_HANDLE_VALUE) return SetLastError(ERROR_INVALID_HANDLE), FALSE;
        if (sd == nullptr) return SetLastError(ERROR_INVALID_PARAMETER), FALSE;
        SecRec r = fromDescriptor(sd, info, objectRecord(h));
        // Taken after objectRecord has returned, because that function locks the same mutex and
        // would deadlock if called under it.
        std::lock_guard<std::mutex> lk(g_lock);
        g_objects[h] = r;
        return TRUE;
    } catch (const std::bad_alloc &) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
}

// Service handles share g_objects with the other handles. A fault injected for
// GetKernelObjectSecurity also reaches callers of this one.
BOOL QueryServiceObjectSecurity(HANDLE service, DWORD info, SECURITY_DESCRIPTOR *sd, DWORD length,
                                DWORD *needed) {
    try {
        DWORD code = 0;
        if (injectedFault("QueryServiceObjectSecurity", &code)) return SetLastError(code), FALSE;
        return GetKernelObjectSecurity(service, info, sd, length, needed);
    } catch (const std::bad_alloc &) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
}

BOOL SetServiceObjectSecurity(HANDLE service, DWORD info, SECURITY_DESCRIPTOR *sd) {
    try {
        DWORD code = 0;
        if (injectedFault("SetServiceObjectSecurity", &code)) return SetLastError(code), FALSE;
        return SetKernelObjectSecurity(service, info, sd);
    } catch (const std::bad_alloc &) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
}

BOOL GetUserObjectSecurity(HANDLE h, DWORD *info, SECURITY_DESCRIPTOR *sd, DWORD length,
                           DWORD *needed) {
    try {
        DWORD code = 0;
        if (injectedFault("GetUserObjectSecurity", &code)) return SetLastError(code), FALSE;
        // Here `info` comes by pointer, so it has to be checked before it is read for the
        // forwarded call.
        if (info == nullptr) return SetLastError(ERROR_INVALID_PARAMETER), FALSE;
        return GetKernelObjectSecurity(h, *info, sd, length, needed);
    } catch (const std::bad_alloc &) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
}

namespace detail {

// Stores the record text as given, without parsing it; text that parseRecord rejects makes
// fileRecord fall back to the mode bits. The target must exist, since realpath has to resolve it
// to the same name fileRecord will look up.
bool setFileSecurityRecord(const char *path, const char *record) {
    char real[PATH_MAX], full[PATH_MAX];
    if (path == nullptr || record == nullptr || mapPath(path, real, sizeof real) < 0) return false;
    if (::realpath(real, full) == nullptr) return false;
    std::string rec = recordPath(full);
    if (rec.empty()) return false;
    ::mkdir((std::string(std::getenv("PLAT_ROOT")) + "/filesec").c_str(), 0755);
    FILE *f = std::fopen(rec.c_str(), "we");
    if (f == nullptr) return false;
    bool ok = std::fputs(record, f) >= 0;
    return std::fclose(f) == 0 && ok;
}

}  // namespace detail
}  // namespace plat
