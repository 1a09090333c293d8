// The account database of plat/sec, shared by its sources (not part of the layer's interface).
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "plat/sec.h"

namespace plat::secdb {

struct Entry {
    std::string kind;       // domain, computer, user, group, alias, wellknown
    std::string container;  // "-" for a domain
    std::string name;
    std::vector<std::pair<std::string, std::string>> fields;
    bool listed = false;  // read from the directory file (not made up)

    std::string get(const char *key) const;
    std::vector<std::string> all(const char *key) const;
    void set(const char *key, const std::string &value);
};

// The database: the directory file's objects and the implicit ones.
std::vector<Entry> load();
// Replaces the directory file by the listed entries of `db`; false when it cannot be written.
bool save(const std::vector<Entry> &db);
// Runs `change` on the database under the file lock and saves it when it returns true.
template <class F>
bool update(F change);
bool lockedUpdate(bool (*change)(std::vector<Entry> &, void *), void *arg);

std::string computerName();
std::string sidOf(const std::vector<Entry> &db, const Entry &e);
const Entry *findBySid(const std::vector<Entry> &db, const std::string &sid);
// An account (user, group, alias) by container (empty: any, this computer first) and name.
const Entry *findAccount(const std::vector<Entry> &db, const std::string &container,
                         const std::string &name);
// The object a "WinNT://" path names (class suffix removed into *cls).
const Entry *resolve(const std::vector<Entry> &db, const std::string &path, std::string *cls);
// The path of an object.
std::string pathOf(const std::vector<Entry> &db, const Entry &e);
bool sameNoCase(const std::string &a, const std::string &b);

// SIDs as text.
std::string sidText(PSID sid);
// A malloc'd SID from text; NULL for bad text.
SID *sidFromText(const std::string &text);
// The name recorded for a made-up SID of a file owner given by name (empty: none).
std::string recordedName(const std::string &sid);
// A SID for an owner name: the account's, else a made-up one that maps back to the name.
std::string sidForName(const std::string &name);

std::string utf8(const wchar_t *w);
// Counts one directory bind; the count so far.
int bump();
int binds();
// The calling thread's impersonation token (null when it acts as the process).
std::shared_ptr<TokenObject> impersonationToken();
// Makes the calling thread impersonate the user of a SID (a pipe client's).
void impersonateSid(const std::string &sid);
// The owner name recorded for a file by its absolute path ("" when none).
std::string recordedOwner(const std::string &abs);
// The account name and container of a SID (false when no account has it).
bool accountOfSid(const std::string &sid, std::string *name, std::string *container);
wchar_t *wideDup(const std::string &s);

}  // namespace plat::secdb

template <class F>
bool plat::secdb::update(F change) {
    return lockedUpdate(
        [](std::vector<Entry> &db, void *arg) { return (*static_cast<F *>(arg))(db); }, &change);
}
