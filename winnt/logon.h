// Logging users on: tokens from the passwords the system keeps for them, impersonation, user
// profiles and terminal sessions, with the process-wide state of the current user token. Two
// small host facts live here too: the boot time and a one-byte sum of the host name.
//
// The state is process-wide and unlocked; impersonation belongs to the calling thread, and
// callers change users from one thread at a time.
#pragma once

#include <ctime>

#include "plat/sync.h"

namespace qrn {

// Bits of the profile flag.
inline constexpr int PROFILE_UNLOAD_AT_ONCE = 2;  // the roaming profile path cannot be had
inline constexpr int PROFILE_KEPT = 4;            // a loaded profile is kept for later
inline constexpr int PROFILE_NEVER = 8;           // do not load profiles

// Logs the product user on and impersonates him in the calling thread. A later call for the
// same user (or for "_lastuser_") only impersonates again with the current token. 0, or 29 (the
// name cannot be mapped), 83 (session placement failed), 87 (logon or impersonation failed), 92
// (password missing or not decodable), or the qnerrno of a failed fetch from the master.
int procChangeUser_(const char *user);
// Logs the user on and returns a malloc'd holder of one handle, his new primary token, which
// the caller owns (closes and frees); NULL on failure. The current token and the thread's
// impersonation are not touched.
plat::HANDLE *getTokenForUser_(const char *user);
// Makes the current token a duplicate of the process token placed into the session; 0 closes
// the current token and gives 0. 1 on success, else 0. The last user is forgotten: the next
// change to him logs him on again.
int setProcessTokenSession(unsigned sessionId);
// Unloads the profile kept loaded by procChangeUser_.
void unloadUserProfile_();
// Set or clear bits of the profile flag, only when QRN_LOAD_USER_PROFILE is "roaming" and the
// environment's QRN_SERVICEISADMIN is "yes" (both in any case).
void setUserProfileFlag(int bits);
void clearUserProfileFlag(int bits);
// Store the setting and return it. A session id not 0 places new tokens into that session;
// logon type 2 logs users on interactively (0: the default, batch).
unsigned setUserSessionId(unsigned id);
int setUserLogonType(int type);
// Stores the boot time (now minus the time since the system started), logs it, returns 0.
int getBootTime(std::time_t *t);
// The sum of the bytes of the own host name modulo 256, kept once computed; 50 when the name
// cannot be had.
int getHostNameSum();

// The current user token (0 when none) and the session id, for starting processes.
plat::HANDLE currentUserToken_();
// Hands the current user token over to the caller, who closes it; the layer then holds none and
// forgets the last user, so the next change to him logs him on again.
plat::HANDLE takeCurrentUserToken_();
unsigned currentUserSessionId_();
// The profile flag.
int userProfileFlag_();

}  // namespace qrn
