// Stand-in for accounts and security: the user name, the computer name, the account database
// with SIDs, tokens and logons, security descriptors and access lists, file security, and a small
// directory service for "WinNT://" paths.
//
// State under $PLAT_ROOT (children inherit it):
//   accounts       lines "name:uid:gid": local users of this computer whose RID is the uid (the
//                  running user is present even when it is not listed)
//   directory      the account database, one object a line, fields separated by TAB:
//                      domain   -         NAME  [sid=S-1-5-21-...]
//                      computer DOMAIN    NAME  [sid=...]
//                      user     CONTAINER NAME  rid=N [password=P] [home=H] [profile=P] [flags=N]
//                      group    CONTAINER NAME  rid=N [member=WinNT://...]...
//                      alias    COMPUTER  NAME  rid=N [member=WinNT://...]...
//                  CONTAINER is a domain or a computer; '%', TAB, LF and CR are written %XX. A
//                  domain or computer without a sid gets one made from its name; an account's SID
//                  is its container's with the RID added; an alias's is S-1-5-32-RID. This
//                  computer, the running user, the Administrators alias (RID 544), Users (545),
//                  Everyone (S-1-1-0) and SYSTEM (S-1-5-18) exist even when not listed.
//   admin_alias    the local name of the Administrators alias (default "Administrators")
//   owners         lines "owner<TAB>path": the owner account name of a file, by absolute path
//   filesec/       side-car security records of files, one file per absolute path (%XX-escaped):
//                      owner SID | group SID | dacl none | dacl null | ace TYPE FLAGS MASK SID
//                  ("dacl none": no access list; "dacl null": present without data; ace lines
//                  make the list, none of them an empty one). Without a record a file's owner
//                  comes from its uid (uid 0 is the Administrators alias) and its list from its
//                  mode bits: the owner, Users for the group bits and Everyone for the others.
//   computername   the name GetComputerNameA reports instead of the host name
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "plat/core.h"
#include "plat/os.h"
#include "plat/sync.h"

namespace plat {

// The name of the calling process's user, with its NUL, into buf. *size is the buffer size on
// entry and the length written (NUL included) on return. FALSE with ERROR_INSUFFICIENT_BUFFER and
// *size set to the size needed when it does not fit.
BOOL GetUserNameA(char *buf, DWORD *size);
// The computer name into buf; *size is the buffer size on entry, the length without the NUL on
// return. FALSE with 111 (ERROR_BUFFER_OVERFLOW) and *size set to the size needed.
BOOL GetComputerNameA(char *buf, DWORD *size);

// One account of the store.
struct Account {
    char name[256];
    std::int64_t uid;
    std::int64_t gid;
};

// Finds an account by name (case-insensitive) or by uid. TRUE with *out filled, FALSE with
// ERROR_NONE_MAPPED (1332) when there is none.
BOOL LookupAccountByNameA(const char *name, Account *out);
BOOL LookupAccountByUid(std::int64_t uid, Account *out);

// The local name of the Administrators alias (whose member is uid 0) into name; *cch is the
// buffer size on entry and the length without the NUL on return. FALSE with 122 and *cch set to
// the size needed when it does not fit.
BOOL LookupAdminAliasNameA(char *name, DWORD *cch);

// The owner of a file (Windows path text, mapped like every file access) as an account name: the
// name recorded for the file, else the alias name for a file of uid 0, else the account of the
// file's uid, else "S-1-5-21-<uid>". *cch as above. FALSE with the last error of the failed stat (2
// for a missing file) or 122.
BOOL GetFileOwnerNameA(const char *path, char *name, DWORD *cch);
// Records `owner` as the owner account name of the file (NULL forgets the record). FALSE with 5
// without PLAT_ROOT, 2 for a missing file.
BOOL SetFileOwnerNameA(const char *path, const char *owner);

// ---- SIDs -----------------------------------------------------------------------------------

using PSID = void *;
struct SID_IDENTIFIER_AUTHORITY {
    BYTE Value[6];
};
inline constexpr SID_IDENTIFIER_AUTHORITY SECURITY_WORLD_SID_AUTHORITY = {{0, 0, 0, 0, 0, 1}};
inline constexpr SID_IDENTIFIER_AUTHORITY SECURITY_NT_AUTHORITY = {{0, 0, 0, 0, 0, 5}};
inline constexpr DWORD SECURITY_BUILTIN_DOMAIN_RID = 32;
inline constexpr DWORD SECURITY_LOCAL_SYSTEM_RID = 18;
inline constexpr DWORD DOMAIN_ALIAS_RID_ADMINS = 544;
inline constexpr DWORD DOMAIN_ALIAS_RID_USERS = 545;
inline constexpr int SID_MAX_SUB_AUTHORITIES = 15;
struct SID {
    BYTE Revision;
    BYTE SubAuthorityCount;
    SID_IDENTIFIER_AUTHORITY IdentifierAuthority;
    DWORD SubAuthority[SID_MAX_SUB_AUTHORITIES];
};
// Bytes a SID of n sub-authorities takes.
inline constexpr DWORD sidLength(int n) {
    return 8 + 4 * static_cast<DWORD>(n);
}

// A SID of `count` (1 to 8) sub-authorities, freed with FreeSid.
BOOL AllocateAndInitializeSid(const SID_IDENTIFIER_AUTHORITY *authority, BYTE count, DWORD s0,
                              DWORD s1, DWORD s2, DWORD s3, DWORD s4, DWORD s5, DWORD s6, DWORD s7,
                              PSID *sid);
void *FreeSid(PSID sid);
BOOL IsValidSid(PSID sid);
DWORD GetLengthSid(PSID sid);
BOOL EqualSid(PSID a, PSID b);
BOOL CopySid(DWORD length, PSID dst, PSID src);
// "S-1-5-32-544" forms; the texts and SIDs made here are freed with LocalFree (plat/msg).
BOOL ConvertSidToStringSidA(PSID sid, char **text);
BOOL ConvertStringSidToSidA(const char *text, PSID *sid);

// ---- accounts -------------------------------------------------------------------------------

enum SID_NAME_USE : int {
    SidTypeUser = 1,
    SidTypeGroup = 2,
    SidTypeDomain = 3,
    SidTypeAlias = 4,
    SidTypeWellKnownGroup = 5,
    SidTypeDeletedAccount = 6,
    SidTypeUnknown = 8,
    SidTypeComputer = 9,
};

// The account of a SID: its name and its domain (the container; "BUILTIN" for aliases, "NT
// AUTHORITY" for SYSTEM, empty for Everyone). Sizes in characters, the NUL included on entry and
// excluded on return; when either does not fit, FALSE with ERROR_INSUFFICIENT_BUFFER and both set
// to the sizes needed. ERROR_NONE_MAPPED for a SID no account has (a deleted account).
// `system` names the computer whose database answers (NULL or this computer: the local one; every
// computer of the database answers from the same database).
BOOL LookupAccountSidA(const char *system, PSID sid, char *name, DWORD *cchName, char *domain,
                       DWORD *cchDomain, SID_NAME_USE *use);
BOOL LookupAccountSidW(const wchar_t *system, PSID sid, wchar_t *name, DWORD *cchName,
                       wchar_t *domain, DWORD *cchDomain, SID_NAME_USE *use);
// The SID of an account named "name" or "domain\name" (cbSid bytes; ERROR_INSUFFICIENT_BUFFER
// with both sizes set when sid or domain is too small). ERROR_NONE_MAPPED when there is none. A
// bare name that no account has but a domain or computer has gives that domain's SID
// (SidTypeDomain, the domain's name in `domain`).
BOOL LookupAccountNameA(const char *system, const char *name, PSID sid, DWORD *cbSid, char *domain,
                        DWORD *cchDomain, SID_NAME_USE *use);

// ---- tokens and logons ----------------------------------------------------------------------

inline constexpr DWORD TOKEN_DUPLICATE = 0x2;
inline constexpr DWORD TOKEN_IMPERSONATE = 0x4;
inline constexpr DWORD TOKEN_READ = 0x20008;
inline constexpr DWORD TOKEN_ALL_ACCESS = 0xF01FF;

// A token: the account it stands for (its SID text) and how it was made. Every token alive
// counts (test::liveTokens).
struct TokenObject : KernelObject {
    TokenObject();
    ~TokenObject() override;
    TokenObject(const TokenObject &other);
    TokenObject &operator=(const TokenObject &) = delete;
    bool signalled(const void *) const override { return false; }
    std::string sid;         // the user's SID text (empty: the process's user)
    DWORD logonType = 0;     // 0: the process's own token
    DWORD sessionId = 0;     // the terminal session
    bool primary = true;     // a primary token (else an impersonation token)
    std::string privileges;  // enabled privileges, each followed by ';'
};
// The token behind a handle, or null.
std::shared_ptr<TokenObject> tokenOf(HANDLE h);
// The SID text of the process's user: S-1-5-18 when the test kit runs it as LocalSystem, else
// the account of GetUserNameA's name, else the running user.
std::string processUserSid();

// The calling thread's impersonation token; FALSE with ERROR_NO_TOKEN when it impersonates
// nobody. The handle is closed with CloseHandle.
BOOL OpenThreadToken(HANDLE thread, DWORD access, BOOL openAsSelf, HANDLE *token);
inline constexpr int TokenUser = 1;
inline constexpr int TokenSessionId = 12;
struct SID_AND_ATTRIBUTES {
    PSID Sid;
    DWORD Attributes;
};
struct TOKEN_USER {
    SID_AND_ATTRIBUTES User;
};
// TokenUser: the record followed by the SID in `buffer`; TokenSessionId: a DWORD.
// ERROR_INSUFFICIENT_BUFFER with *returned set to the size needed when it does not fit.
BOOL GetTokenInformation(HANDLE token, int infoClass, void *buffer, DWORD length, DWORD *returned);
// TokenSessionId only (a DWORD): places the token into that terminal session.
// ERROR_INVALID_PARAMETER for another class or size.
BOOL SetTokenInformation(HANDLE token, int infoClass, void *info, DWORD length);

enum SECURITY_IMPERSONATION_LEVEL : int {
    SecurityAnonymous = 0,
    SecurityIdentification = 1,
    SecurityImpersonation = 2,
    SecurityDelegation = 3,
};
enum TOKEN_TYPE : int { TokenPrimary = 1, TokenImpersonation = 2 };
// A new token of the same user, logon and session, primary or impersonation as asked.
BOOL DuplicateTokenEx(HANDLE existing, DWORD access, SECURITY_ATTRIBUTES *sa, int level, int type,
                      HANDLE *token);

inline constexpr DWORD LOGON32_LOGON_INTERACTIVE = 2;
inline constexpr DWORD LOGON32_LOGON_BATCH = 4;
inline constexpr DWORD LOGON32_PROVIDER_DEFAULT = 0;
// Logs a user of the database on: the stored password must match. ERROR_LOGON_FAILURE (1326)
// for a wrong password or an unknown account, ERROR_INVALID_PARAMETER for a missing argument.
// `domain` "." or NULL is this computer. The logon type is recorded (test::lastLogonType).
BOOL LogonUserA(const char *user, const char *domain, const char *password, DWORD type,
                DWORD provider, HANDLE *token);
inline constexpr DWORD LOGON32_LOGON_SERVICE = 5;
// The calling thread acts as the token's user until RevertToSelf.
BOOL ImpersonateLoggedOnUser(HANDLE token);
BOOL RevertToSelf();

// User profiles. A loaded profile is a handle that UnloadUserProfile closes.
inline constexpr DWORD PI_NOUI = 1;
struct PROFILEINFOA {
    DWORD dwSize;  // sizeof(PROFILEINFOA)
    DWORD dwFlags;
    char *lpUserName;
    char *lpProfilePath;  // a roaming profile's path, or NULL
    char *lpDefaultPath;
    char *lpServerName;
    char *lpPolicyPath;
    HANDLE hProfile;  // set on success
};
// Loads the profile of the token's user. ERROR_INVALID_PARAMETER for a wrong size or no user
// name, ERROR_INVALID_HANDLE for a handle that is not a token.
BOOL LoadUserProfileA(HANDLE token, PROFILEINFOA *info);
// Unloads a profile that LoadUserProfileA loaded; ERROR_INVALID_HANDLE for anything else.
BOOL UnloadUserProfile(HANDLE token, HANDLE profile);

// ---- security descriptors and access lists --------------------------------------------------

struct ACL {
    BYTE AclRevision;
    BYTE Sbz1;
    WORD AclSize;
    WORD AceCount;
    WORD Sbz2;
};
struct ACE_HEADER {
    BYTE AceType;
    BYTE AceFlags;
    WORD AceSize;
};
// The entry's SID begins at SidStart.
struct ACCESS_ALLOWED_ACE {
    ACE_HEADER Header;
    DWORD Mask;
    DWORD SidStart;
};
inline constexpr DWORD ACL_REVISION = 2;
inline constexpr BYTE ACCESS_ALLOWED_ACE_TYPE = 0;
inline constexpr BYTE ACCESS_DENIED_ACE_TYPE = 1;
inline constexpr BYTE OBJECT_INHERIT_ACE = 0x1;
inline constexpr BYTE CONTAINER_INHERIT_ACE = 0x2;
inline constexpr DWORD ERROR_ALLOTTED_SPACE_EXCEEDED = 1344;

inline constexpr DWORD FILE_READ_DATA = 0x1;
inline constexpr DWORD FILE_WRITE_DATA = 0x2;
inline constexpr DWORD FILE_GENERIC_READ = 0x120089;
inline constexpr DWORD FILE_GENERIC_WRITE = 0x120116;
inline constexpr DWORD FILE_GENERIC_EXECUTE = 0x1200A0;
inline constexpr DWORD FILE_ALL_ACCESS = 0x1F01FF;

BOOL InitializeAcl(ACL *acl, DWORD size, DWORD revision);
// Appends an allowed entry; ERROR_ALLOTTED_SPACE_EXCEEDED when the list has no room.
BOOL AddAccessAllowedAce(ACL *acl, DWORD revision, DWORD mask, PSID sid);
BOOL AddAccessAllowedAceEx(ACL *acl, DWORD revision, DWORD flags, DWORD mask, PSID sid);
// The entry at `index` (a pointer into the list).
BOOL GetAce(ACL *acl, DWORD index, void **ace);
inline constexpr int AclSizeInformation = 2;
struct ACL_SIZE_INFORMATION {
    DWORD AceCount;
    DWORD AclBytesInUse;
    DWORD AclBytesFree;
};
BOOL GetAclInformation(ACL *acl, void *info, DWORD length, int infoClass);

inline constexpr DWORD OWNER_SECURITY_INFORMATION = 0x1;
inline constexpr DWORD GROUP_SECURITY_INFORMATION = 0x2;
inline constexpr WORD SE_DACL_PRESENT = 0x4;
inline constexpr WORD SE_SELF_RELATIVE = 0x8000;
BOOL IsValidSecurityDescriptor(SECURITY_DESCRIPTOR *sd);
BOOL GetSecurityDescriptorOwner(SECURITY_DESCRIPTOR *sd, PSID *owner, BOOL *defaulted);
BOOL GetSecurityDescriptorGroup(SECURITY_DESCRIPTOR *sd, PSID *group, BOOL *defaulted);
BOOL SetSecurityDescriptorOwner(SECURITY_DESCRIPTOR *sd, PSID owner, BOOL defaulted);
// *present tells whether the descriptor has a list; a present list may still be NULL.
BOOL GetSecurityDescriptorDacl(SECURITY_DESCRIPTOR *sd, BOOL *present, ACL **dacl, BOOL *defaulted);

// Object security. The descriptor is written into the caller's buffer, which it must stay in
// (it points into itself); ERROR_INSUFFICIENT_BUFFER with *needed set when it does not fit.
BOOL GetFileSecurityA(const char *path, DWORD info, SECURITY_DESCRIPTOR *sd, DWORD length,
                      DWORD *needed);
// Writes the file's side-car record from the descriptor (the parts `info` names).
BOOL SetFileSecurityA(const char *path, DWORD info, SECURITY_DESCRIPTOR *sd);
// Kernel objects, services and user objects keep their descriptors in memory, by handle.
BOOL GetKernelObjectSecurity(HANDLE h, DWORD info, SECURITY_DESCRIPTOR *sd, DWORD length,
                             DWORD *needed);
BOOL SetKernelObjectSecurity(HANDLE h, DWORD info, SECURITY_DESCRIPTOR *sd);
BOOL QueryServiceObjectSecurity(HANDLE service, DWORD info, SECURITY_DESCRIPTOR *sd, DWORD length,
                                DWORD *needed);
BOOL SetServiceObjectSecurity(HANDLE service, DWORD info, SECURITY_DESCRIPTOR *sd);
BOOL GetUserObjectSecurity(HANDLE h, DWORD *info, SECURITY_DESCRIPTOR *sd, DWORD length,
                           DWORD *needed);

// ---- directory service ("WinNT://" paths) -----------------------------------------------------
//
// Paths: "WinNT://DOMAIN", "WinNT://DOMAIN/NAME" (an account of the domain, or a computer of it),
// "WinNT://DOMAIN/COMPUTER/NAME" (a local account), "WinNT://COMPUTER" and "WinNT://COMPUTER/NAME";
// a ",class" ending (user, group, computer) asks for that class. Results are HRESULTs:
// S_OK, S_FALSE at the end of an enumeration, and the codes below.
inline constexpr HRESULT E_ADS_BAD_PATHNAME = HRESULT(0x80005000u);
inline constexpr HRESULT E_ADS_UNKNOWN_OBJECT = HRESULT(0x80005004u);
inline constexpr HRESULT E_ADS_PROPERTY_NOT_FOUND = HRESULT(0x8000500Du);
inline constexpr HRESULT E_ADS_OBJECT_EXISTS = HRESULT(0x80005010u);
inline constexpr HRESULT E_NOINTERFACE = HRESULT(0x80004002u);
inline constexpr HRESULT E_INVALIDARG = HRESULT(0x80070057u);
inline constexpr HRESULT E_ACCESSDENIED = HRESULT(0x80070005u);
inline constexpr HRESULT E_ADS_LOGON_FAILURE = HRESULT(0x8007052Eu);

// What a bind asks the object to be.
enum AdsIface { IAds = 0, IAdsUser = 1, IAdsGroup = 2, IAdsContainer = 3, IAdsComputer = 4 };
struct AdsObject;
struct AdsEnum;

// Binds a path. E_ADS_UNKNOWN_OBJECT when nothing has it, E_NOINTERFACE when the object is
// not of the asked kind. Every call counts (test::adsBindCount). Released with AdsRelease.
HRESULT ADsGetObject(const wchar_t *path, AdsIface iface, AdsObject **out);
void AdsRelease(AdsObject *obj);
// The same object asked as another kind (E_NOINTERFACE when it is not one).
HRESULT AdsQueryInterface(AdsObject *obj, AdsIface iface, AdsObject **out);
// Texts are wide, malloc'd, freed with SysFreeString.
HRESULT AdsGetName(AdsObject *obj, wchar_t **name);
HRESULT AdsGetClass(AdsObject *obj, wchar_t **cls);  // "User", "Group", "Computer", "Domain"
HRESULT AdsGetPath(AdsObject *obj, wchar_t **path);
// The container's path ("WinNT://DOMAIN" for a computer of DOMAIN).
HRESULT AdsGetParent(AdsObject *obj, wchar_t **path);
void SysFreeString(wchar_t *text);
// Users: home directory and profile path (E_ADS_PROPERTY_NOT_FOUND when unset).
HRESULT AdsGetHomeDirectory(AdsObject *user, wchar_t **dir);
HRESULT AdsGetProfile(AdsObject *user, wchar_t **path);
HRESULT AdsSetPassword(AdsObject *user, const wchar_t *password);
// E_ADS_LOGON_FAILURE when the old password is wrong.
HRESULT AdsChangePassword(AdsObject *user, const wchar_t *oldPassword, const wchar_t *newPassword);
inline constexpr long ADS_UF_PASSWD_NOTREQD = 0x20;
HRESULT AdsGetFlags(AdsObject *user, long *flags);
HRESULT AdsPutFlags(AdsObject *user, long flags);
// Saves a user made by AdsCreate or changed by AdsPutFlags.
HRESULT AdsSetInfo(AdsObject *obj);
// Groups: whether a member path belongs directly (*member -1 or 0), and the members.
HRESULT AdsIsMember(AdsObject *group, const wchar_t *memberPath, short *member);
HRESULT AdsMembers(AdsObject *group, AdsEnum **members);
// Containers (a domain or a computer): its objects (of the filter's class when one is set),
// making a user (saved by AdsSetInfo) and deleting one.
HRESULT AdsSetFilter(AdsObject *container, const wchar_t *cls);
HRESULT AdsNewEnum(AdsObject *container, AdsEnum **objects);
HRESULT AdsCreate(AdsObject *container, const wchar_t *cls, const wchar_t *name, AdsObject **out);
HRESULT AdsDelete(AdsObject *container, const wchar_t *cls, const wchar_t *name);
// The next object (S_FALSE at the end, *out NULL); released with AdsRelease.
HRESULT AdsEnumNext(AdsEnum *e, AdsObject **out);
void AdsEnumRelease(AdsEnum *e);

}  // namespace plat

// The stores' content and the counts that the test kit writes and reads (plat/testkit/sec.h).
namespace plat::detail {

// Adds an account to the store under $PLAT_ROOT; false without PLAT_ROOT.
bool addAccount(const char *name, std::int64_t uid, std::int64_t gid);
// Appends one object line to the account database (fields as described above, TAB-separated,
// escaped here); false without PLAT_ROOT.
bool addDirectoryLine(const char *kind, const char *container, const char *name,
                      const char *const *fields = nullptr);
// Removes every object of that container and name (a deleted account); false without PLAT_ROOT.
bool removeDirectoryObject(const char *container, const char *name);
// The user's stored password ("" when none), for checks of password changes.
std::string storedPassword(const char *container, const char *name);
// Whether the user's flags have `flag`.
long storedFlags(const char *container, const char *name);
// Directory binds made by this process since it started.
int adsBindCount();
// The type of the last logon of this process (0: none).
DWORD lastLogonType();
// The calls of logons, tokens, privileges, impersonation and profiles this process made, in
// order, one line each ("LogonUserA CORP\\alice type=4 ok", "RevertToSelf ok", ...; a failed
// call ends in "failed=CODE"). Passwords are never part of a line.
std::vector<std::string> securityCalls();
void clearSecurityCalls();
// Tokens alive in this process (handles not yet closed, impersonations included).
int liveTokens();
// Profiles loaded and not yet unloaded in this process.
int loadedProfiles();
// Writes a side-car security record for a file (lines as described above).
bool setFileSecurityRecord(const char *path, const char *record);

}  // namespace plat::detail
