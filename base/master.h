// Decisions taken once from the base parameter table and asked for by the networking and
// daemon-client code: the master candidate list, reserved and non-privileged ports, IPv6, the
// load daemon's port, the Quazel keys and the compatibility words.
#pragma once

#include <cstdint>

namespace qrn {

// Builds the master candidate list from TAV_MASTER_LIST (TAV on) or QRN_MASTER_LIST once. 0, or
// -1 with qnerrno 10 (no usable host) or 23; qnerrno 15 stays set when names were dropped.
int buildMasterList();
// 1 when an entry of the list names the host (0 also for NULL).
int isInMasterList(const char *host);
// The index of the first entry naming the host, or -1.
int masterListIndex(const char *host);
// The entry at `index` (NULL beyond the count or after it was cleared); the list owns it.
const char *masterListHost(int index);
int masterListCount();
// Frees the entry and leaves NULL in its place.
void clearMasterListEntry(int index);
// 1 when the local host is in the list, or when no list is configured.
int isMasterCandidate();
// 1 when the first word of the master list key names the host; 0 when the key is unset or empty.
int isFirstMaster(const char *host);

// Whether sockets use non-privileged ports; decided on the first call and kept.
int nonPrivilegedPorts();
// 1 when the switch is on and the caller's user id is 0. The setters turn the switches on.
int keepPrivPortIfRoot();
int forcePrivPortIfRoot();
void setKeepPrivPort();
void setForcePrivPort();

// The IPv6 switch; setIPv6Support turns it on for a value beginning with "y" (any case), off
// otherwise, and hands it to the address helpers.
int isIPv6Supported();
void setIPv6Support(const char *value);

// The load daemon's port in network byte order (0 when none), decided from TAV_KOD_PORT.
std::uint16_t getKodPort();
// A port text as a number in 1..65535 (host order); 0 for NULL, a text that is not a whole
// decimal number, or one outside that range.
std::uint16_t parseKodPortText(const char *text);
// Replaces TAV_KOD_PORT by a copy of the text.
void setKodPortText(const char *text);
// With a text, replaces QRN_USER_DOMAIN by a copy; returns the current value.
const char *setUserDomain(const char *text);
// With a text, replaces QRN_STRICT_CHECKING by a copy.
void setStrictCheckingValue(const char *text);

// The Quazel keys: QRN_QZ_CONFDIR, QRN_ZUVOQ_INSTALL_DIR, whether either is set, and
// QRN_QZ_TIMEOUT when it is a whole decimal integer of 0 or more (else 5).
const char *getQZConfDir();
const char *getZuvoqInstallDir();
int isQZConfigured();
int getQZTimeout();

// The flag word of a blank-separated list of compatibility words (NULL: 0x8008).
unsigned parseCompatWords(const char *text);
// Logs the components of the host network filter recorded as malformed (none are recorded).
void logBadQrnHostNetFIlters(const char *function, const char *text);

}  // namespace qrn
