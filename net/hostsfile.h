// The product hosts file "hosts" (addresses, official names, aliases; names may be range patterns
// such as node[1-10,15]) and the host cache file "reghostscache" with its in-memory table. Nothing
// here locks: callers hold the host-name service's lock.
#pragma once

#include <netdb.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdio>

namespace qrn {

// ---- range patterns ---------------------------------------------------------------------------

// Returns 1 when text is a well-formed range pattern, else 0 (also for a text without "[").
int checkRangeSyntax(const char *text);
// Returns 0 for a number field, 1 for a one-letter field, -1 for a bad field.
int chkRangeField(const char *field);
// Returns 1 when the host name lies in the pattern's range, else 0.
int isHostInRange(const char *name, const char *pattern);
// With an empty buf writes the pattern's first name, with a previous name its next one (size
// bytes at most); returns buf, or NULL when there is none or it does not fit. A word without a
// range gives itself once. Overlapping items (n[5,1,5]) make the sequence repeat, and a range can
// stand for very many names: walk a file's words with ns_forEachRangeName_, which ends.
char *nextAlphaNumericRange(char *buf, std::size_t size, const char *pattern);
// Calls fn for every name a name word stands for, item by item (a plain word gives itself once)
// until fn returns false; returns the number of names given.
long long ns_forEachRangeName_(const char *word, bool (*fn)(const char *name, void *arg),
                               void *arg);
// Returns the next word of *cursor between separator characters in a static buffer that the next
// call overwrites, advancing *cursor; NULL when no word is left.
char *ns_nextWord_(char **cursor, const char *separators);
// Returns 1 when c is one of the separators, else 0.
int ns_isSepChar_(int c, const char *separators);

// ---- hosts file -------------------------------------------------------------------------------

// Returns a new chain of the lines naming the host (the caller's, freed with ns_freeAddrinfo_),
// or NULL.
addrinfo *getAiFromQRNHostFileByName(const char *name);
// Writes the official name of the first line holding the address into buf (cut to len-1);
// 0, or -1.
int getNiFromQRNHostFileBySockaddr(const sockaddr *addr, char *buf, int len);
// Opens the hosts file for reading (NULL when there is none; the reasons are logged).
std::FILE *ns_openHostsFile_(const char *caller);
// Reads one whole line of any length into a malloc'ed buffer (*line, *cap) with the comment and
// line end cut; returns false at the end of the file.
bool ns_readLine_(std::FILE *f, char **line, std::size_t *cap);

// ---- host cache file --------------------------------------------------------------------------

// Returns the host cache file path (fixed once found), or NULL when there is none.
const char *getRegHostsCacheFileName();
// Creates the host cache table once.
void initRegHostsCacheTab();
// Adds every record of the file to the table.
void loadRegHostsCacheFile(const char *path);
// Returns 1 when the file was (re)loaded because it is newer than the last load, else 0.
int setLastModifiedTime4RegHostsCache(const char *path);
// Stores name -> address (and address2); 0 stored, 1 already present, -1 refused.
int addRegHostsCacheRecord(const char *name, const char *address, const char *address2);
// Returns a new one-node chain for the name (the caller's), or NULL.
addrinfo *getAddrFromRegHostsCacheFilebyName(const char *name);
// Writes the name holding the address into buf (cut to len-1); 0, or -1.
int getNiFromRegHostsCacheFileBySockaddr(const sockaddr *addr, char *buf, int len);
// Writes the table to the host cache file (replaced whole, mode 0644); 0, or -1.
int dumpRegHostsCacheFile();

}  // namespace qrn
