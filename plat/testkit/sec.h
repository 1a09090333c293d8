// The test kit's accounts: the user and the SYSTEM role the process plays (carried to the
// children that link the kit), the Administrators alias, and the stores' content and counts.
#pragma once

#include "plat/sec.h"

namespace plat::test {

// GetUserNameA reports `name` (NULL goes back to the login name). The setting lives in the
// environment, so that children that link the kit report the name as well.
void setUserName(const char *name);
// Runs the process as LocalSystem (its token's user is S-1-5-18) or not; children follow.
void setLocalSystem(bool on);
// The Administrators alias is called `name` (NULL: the default "Administrators"), in this process
// and, through the state root, in its children.
void setAdminAliasName(const char *name);

using detail::addAccount;
using detail::addDirectoryLine;
using detail::adsBindCount;
using detail::clearSecurityCalls;
using detail::lastLogonType;
using detail::liveTokens;
using detail::loadedProfiles;
using detail::removeDirectoryObject;
using detail::securityCalls;
using detail::setFileSecurityRecord;
using detail::storedFlags;
using detail::storedPassword;

}  // namespace plat::test
