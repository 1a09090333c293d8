// The directory service of plat/sec: "WinNT://" binds over the account database. Like the
// directory's own calls, each reports a memory failure as E_OUTOFMEMORY.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <memory>
#include <new>

#include "plat/sec.h"
#include "plat/sec_db.h"

namespace plat {

// A copy of an object's identity, not a pointer into the database. Calls that need stored data
// load the database afresh and find the entry again by kind, container and name, so a handle
// outlives other changes and gets E_ADS_UNKNOWN_OBJECT from most of them once its entry is gone.
// Password and flags wait here until saveUser() writes them.
struct AdsObject {
    std::string kind, container, name;
    // Checked against the kind when the handle is granted; later calls test the kind itself.
    AdsIface iface = IAds;
    bool pending = false;  // made by AdsCreate, not saved yet
    std::string password;
    long flags = 0;
    // Tells a flags value put by the caller from the default 0, so a save without AdsPutFlags
    // leaves the stored flags alone.
    bool flagsSet = false;
    // Class name that AdsNewEnum lets through; empty lets every class through.
    std::string filter;
};

// A list copied when the enumeration is made, so later database changes do not alter it. `next` is
// the index of the item to hand out next and only grows.
struct AdsEnum {
    std::vector<AdsObject> items;
    size_t next = 0;
};

namespace {

using secdb::Entry;
using secdb::sameNoCase;

// True means an injected fault takes the place of the call: *hr holds its code and the caller must
// return it at once. Callers ask before they check their arguments, so the fault wins over
// E_INVALIDARG.
bool fault(const char *call, HRESULT *hr) {
    DWORD code = 0;
    if (!injectedFault(call, &code)) return false;
    *hr = static_cast<HRESULT>(code);
    return true;
}

// Decides which interfaces a kind answers to. A computer is both a container and a computer, an
// alias counts as a group, and a "wellknown" entry offers plain IAds alone.
bool fitsIface(const std::string &kind, AdsIface iface) {
    switch (iface) {
        case IAds:
            return true;
        case IAdsUser:
            return kind == "user";
        case IAdsGroup:
            return kind == "group" || kind == "alias";
        case IAdsContainer:
            return kind == "domain" || kind == "computer";
        case IAdsComputer:
            return kind == "computer";
    }
    // Reached only by a value outside the cases above, which is refused.
    return false;
}

// Copies the identifying strings, so the object stays valid after the loaded database it came from
// is destroyed.
AdsObject objectOf(const Entry &e, AdsIface iface) {
    AdsObject o;
    o.kind = e.kind;
    o.container = e.container;
    o.name = e.name;
    o.iface = iface;
    return o;
}

// The result points into `db`: it is good only while that vector lives and does not grow or
// shrink. The kind must match exactly, container and name regardless of case, so a user and a
// group of the same name stay apart.
const Entry *entryOf(const std::vector<Entry> &db, const AdsObject *o) {
    for (const auto &e : db)
        if (e.kind == o->kind && sameNoCase(e.container, o->container) &&
            sameNoCase(e.name, o->name))
            return &e;
    return nullptr;
}

// Reuses the const lookup; casting the const away is sound because the vector passed in is itself
// modifiable.
Entry *entryOf(std::vector<Entry> &db, const AdsObject *o) {
    return const_cast<Entry *>(entryOf(static_cast<const std::vector<Entry> &>(db), o));
}

// Hands a string to the caller as a wide copy to be freed with SysFreeString. A null copy means
// there was no memory for it.
HRESULT text(const std::string &s, wchar_t **out) {
    try {
        if (out == nullptr) return E_INVALIDARG;
        *out = secdb::wideDup(s);
        return *out ? S_OK : E_OUTOFMEMORY;
    } catch (const std::bad_alloc &) {
        return E_OUTOFMEMORY;
    }
}

// Groups and aliases share one class name, so the filter "Group" in AdsNewEnum selects both.
std::string className(const std::string &kind) {
    if (kind == "user") return "User";
    if (kind == "group" || kind == "alias") return "Group";
    if (kind == "computer") return "Computer";
    if (kind == "domain") return "Domain";
    return "Unknown";
}

// Saves the listed copy of a user: its password and flags.
HRESULT saveUser(AdsObject *u, bool create) {
    try {
        // lockedUpdate() takes a plain function and a void pointer, so the lambda cannot capture;
        // its input and its error code travel through this struct.
        struct Arg {
            AdsObject *u;
            bool create;
            HRESULT hr;
        } arg{u, create, S_OK};
        bool ok = secdb::lockedUpdate(
            [](std::vector<Entry> &db, void *p) {
                auto *a = static_cast<Arg *>(p);
                Entry *e = entryOf(db, a->u);
                if (a->create) {
                    // The comma sets the error and returns false, which keeps the database from
                    // being saved.
                    if (e != nullptr) return a->hr = E_ADS_OBJECT_EXISTS, false;
                    // New rids start at 1000 and go one above the highest in the container: 500
                    // and 1004 give 1005, while 500 alone leaves 1000. An entry whose rid has no
                    // digits counts as 0 and cannot raise it.
                    long rid = 1000;
                    for (const auto &x : db)
                        if (sameNoCase(x.container, a->u->container))
                            rid = std::max(rid, std::strtol(x.get("rid").c_str(), nullptr, 10) + 1);
                    db.push_back(Entry{
                        "user", a->u->container, a->u->name, {{"rid", std::to_string(rid)}}, true});
                    // Taken only after the push, which may move the whole vector.
                    e = &db.back();
                }
                if (e == nullptr) return a->hr = E_ADS_UNKNOWN_OBJECT, false;
                // Only listed entries are written to the directory file, so without this the
                // change to an implicit account would be lost.
                if (!e->listed) {
                    e->listed = true;  // an implicit account becomes a listed one once changed
                }
                // A new user gets its password field even when empty. For an existing user an
                // empty string means this handle holds no password, and the stored one stays.
                if (a->create || !a->u->password.empty()) e->set("password", a->u->password);
                if (a->u->flagsSet) e->set("flags", std::to_string(a->u->flags));
                return true;
            },
            &arg);
        // If the callback gave no error of its own, the update itself failed, and that is reported
        // as access denied.
        if (!ok) return arg.hr != S_OK ? arg.hr : E_ACCESSDENIED;
        return S_OK;
    } catch (const std::bad_alloc &) {
        return E_OUTOFMEMORY;
    }
}

}  // namespace

// The object returned belongs to the caller, who frees it with AdsRelease. Once the arguments have
// passed, *out is null on every failure.
HRESULT ADsGetObject(const wchar_t *path, AdsIface iface, AdsObject **out) {
    try {
        // Counted before anything can fail, so refused binds count too.
        secdb::bump();
        HRESULT hr = S_OK;
        if (fault("ADsGetObject", &hr)) return hr;
        if (path == nullptr || out == nullptr) return E_INVALIDARG;
        *out = nullptr;
        std::string p = secdb::utf8(path);
        if (p.size() < 8 || ::strncasecmp(p.c_str(), "WinNT://", 8) != 0) return E_ADS_BAD_PATHNAME;
        auto db = secdb::load();
        std::string cls;
        const Entry *e = secdb::resolve(db, p, &cls);
        if (e == nullptr) return E_ADS_UNKNOWN_OBJECT;
        // The object exists but cannot serve the interface, as when a group is asked for as
        // IAdsUser; this differs from an unknown path.
        if (!fitsIface(e->kind, iface)) return E_NOINTERFACE;
        *out = new AdsObject(objectOf(*e, iface));
        return S_OK;
    } catch (const std::bad_alloc &) {
        return E_OUTOFMEMORY;
    }
}

// There is no reference count: each handle, those from AdsQueryInterface included, is released
// once. Null is allowed.
void AdsRelease(AdsObject *obj) {
    delete obj;
}

// Returns an independent copy rather than a second reference. Held password, flags and the pending
// mark are copied, but later changes to one handle do not show in the other.
HRESULT AdsQueryInterface(AdsObject *obj, AdsIface iface, AdsObject **out) {
    try {
        if (obj == nullptr || out == nullptr) return E_INVALIDARG;
        *out = nullptr;
        if (!fitsIface(obj->kind, iface)) return E_NOINTERFACE;
        *out = new AdsObject(*obj);
        (*out)->iface = iface;
        return S_OK;
    } catch (const std::bad_alloc &) {
        return E_OUTOFMEMORY;
    }
}

// Answered from the handle without loading the database, so it works for a user not yet saved.
HRESULT AdsGetName(AdsObject *obj, wchar_t **name) {
    try {
        if (obj == nullptr) return E_INVALIDARG;
        return text(obj->name, name);
    } catch (const std::bad_alloc &) {
        return E_OUTOFMEMORY;
    }
}

HRESULT AdsGetClass(AdsObject *obj, wchar_t **cls) {
    try {
        if (obj == nullptr) return E_INVALIDARG;
        return text(className(obj->kind), cls);
    } catch (const std::bad_alloc &) {
        return E_OUTOFMEMORY;
    }
}

// Needs the stored entry to build the path, so a pending user gives E_ADS_UNKNOWN_OBJECT until
// AdsSetInfo has saved it.
HRESULT AdsGetPath(AdsObject *obj, wchar_t **path) {
    try {
        if (obj == nullptr) return E_INVALIDARG;
        auto db = secdb::load();
        const Entry *e = entryOf(db, obj);
        if (e == nullptr) return E_ADS_UNKNOWN_OBJECT;
        return text(secdb::pathOf(db, *e), path);
    } catch (const std::bad_alloc &) {
        return E_OUTOFMEMORY;
    }
}

HRESULT AdsGetParent(AdsObject *obj, wchar_t **path) {
    try {
        HRESULT hr = S_OK;
        if (fault("get_Parent", &hr)) return hr;
        if (obj == nullptr) return E_INVALIDARG;
        auto db = secdb::load();
        const Entry *e = entryOf(db, obj);
        if (e == nullptr) return E_ADS_UNKNOWN_OBJECT;
        // A domain has no container above it, so its parent is the root of the namespace.
        if (e->kind == "domain") return text("WinNT:", path);
        std::string full = secdb::pathOf(db, *e);
        return text(full.substr(0, full.rfind('/')), path);
    } catch (const std::bad_alloc &) {
        return E_OUTOFMEMORY;
    }
}

// Releases with free(), so the strings handed out must come from malloc, never from new.
void SysFreeString(wchar_t *s) {
    std::free(s);
}

namespace {

// Shared by the getters below: `call` names the fault to look for, `field` the database key. The
// saved entry is read, not the handle, so a pending user is unknown here.
HRESULT userField(AdsObject *user, const char *call, const char *field, wchar_t **out) {
    try {
        HRESULT hr = S_OK;
        if (fault(call, &hr)) return hr;
        if (user == nullptr || user->kind != "user") return E_INVALIDARG;
        auto db = secdb::load();
        const Entry *e = entryOf(db, user);
        if (e == nullptr) return E_ADS_UNKNOWN_OBJECT;
        std::string v = e->get(field);
        // A missing field and an empty one are not told apart.
        if (v.empty()) return E_ADS_PROPERTY_NOT_FOUND;
        return text(v, out);
    } catch (const std::bad_alloc &) {
        return E_OUTOFMEMORY;
    }
}

}  // namespace

HRESULT AdsGetHomeDirectory(AdsObject *user, wchar_t **dir) {
    try {
        return userField(user, "get_HomeDirectory", "home", dir);
    } catch (const std::bad_alloc &) {
        return E_OUTOFMEMORY;
    }
}

HRESULT AdsGetProfile(AdsObject *user, wchar_t **path) {
    try {
        return userField(user, "get_Profile", "profile", path);
    } catch (const std::bad_alloc &) {
        return E_OUTOFMEMORY;
    }
}

HRESULT AdsSetPassword(AdsObject *user, const wchar_t *password) {
    try {
        HRESULT hr = S_OK;
        if (fault("SetPassword", &hr)) return hr;
        if (user == nullptr || user->kind != "user" || password == nullptr) return E_INVALIDARG;
        user->password = secdb::utf8(password);
        // A pending user has no entry to change yet; the password waits for AdsSetInfo. For a
        // saved user it is written at once, with no AdsSetInfo needed.
        if (user->pending) return S_OK;
        // Flags put earlier on this handle are written along with the password.
        return saveUser(user, false);
    } catch (const std::bad_alloc &) {
        return E_OUTOFMEMORY;
    }
}

HRESULT AdsChangePassword(AdsObject *user, const wchar_t *oldPassword, const wchar_t *newPassword) {
    try {
        HRESULT hr = S_OK;
        if (fault("ChangePassword", &hr)) return hr;
        if (user == nullptr || user->kind != "user" || oldPassword == nullptr ||
            newPassword == nullptr)
            return E_INVALIDARG;
        auto db = secdb::load();
        const Entry *e = entryOf(db, user);
        if (e == nullptr) return E_ADS_UNKNOWN_OBJECT;
        // Compared as UTF-8 bytes, so case matters, unlike in names. Nothing is changed on a
        // mismatch.
        if (e->get("password") != secdb::utf8(oldPassword)) return E_ADS_LOGON_FAILURE;
        user->password = secdb::utf8(newPassword);
        return saveUser(user, false);
    } catch (const std::bad_alloc &) {
        return E_OUTOFMEMORY;
    }
}

HRESULT AdsGetFlags(AdsObject *user, long *flags) {
    try {
        if (user == nullptr || flags == nullptr || user->kind != "user") return E_INVALIDARG;
        // A value put on this handle wins over the stored one, so callers read back their own
        // change before it is saved. A pending user with none put reads 0.
        if (user->flagsSet || user->pending) {
            *flags = user->flags;
            return S_OK;
        }
        auto db = secdb::load();
        // A user no longer in the database reads as flags 0 with S_OK, not as an unknown object.
        const Entry *e = entryOf(db, user);
        *flags = e ? std::strtol(e->get("flags").c_str(), nullptr, 10) : 0;
        return S_OK;
    } catch (const std::bad_alloc &) {
        return E_OUTOFMEMORY;
    }
}

// Changes the handle only; the next saveUser(), from AdsSetInfo or a password call, writes it.
HRESULT AdsPutFlags(AdsObject *user, long flags) {
    try {
        if (user == nullptr || user->kind != "user") return E_INVALIDARG;
        user->flags = flags;
        user->flagsSet = true;
        return S_OK;
    } catch (const std::bad_alloc &) {
        return E_OUTOFMEMORY;
    }
}

HRESULT AdsSetInfo(AdsObject *obj) {
    try {
        HRESULT hr = S_OK;
        if (fault("SetInfo", &hr)) return hr;
        if (obj == nullptr) return E_INVALIDARG;
        // Only users carry held changes, so for other kinds there is nothing to write.
        if (obj->kind != "user") return S_OK;
        hr = saveUser(obj, obj->pending);
        // Cleared only on success, so a failed creation can be tried again; afterwards the same
        // handle updates the entry instead of creating it.
        if (hr == S_OK) obj->pending = false;
        return hr;
    } catch (const std::bad_alloc &) {
        return E_OUTOFMEMORY;
    }
}

// Looks at the group's direct members only; nested groups are not expanded.
HRESULT AdsIsMember(AdsObject *group, const wchar_t *memberPath, short *member) {
    try {
        HRESULT hr = S_OK;
        if (fault("IsMember", &hr)) return hr;
        if (group == nullptr || memberPath == nullptr || member == nullptr) return E_INVALIDARG;
        auto db = secdb::load();
        const Entry *g = entryOf(db, group);
        if (g == nullptr) return E_ADS_UNKNOWN_OBJECT;
        std::string want = secdb::utf8(memberPath);
        const Entry *target = secdb::resolve(db, want, nullptr);
        *member = 0;
        for (const auto &m : g->all("member")) {
            const Entry *e = secdb::resolve(db, m, nullptr);
            // Both pointers lie in the same loaded database, so equal ones mean the same object
            // even when the paths are spelled differently. The null test keeps two unresolvable
            // paths from matching as null; those can match by text only. The -1 is the automation
            // value for true.
            if ((target != nullptr && e == target) || sameNoCase(m, want)) {
                *member = -1;
                break;
            }
        }
        return S_OK;
    } catch (const std::bad_alloc &) {
        return E_OUTOFMEMORY;
    }
}

HRESULT AdsMembers(AdsObject *group, AdsEnum **members) {
    try {
        HRESULT hr = S_OK;
        if (fault("Members", &hr)) return hr;
        if (group == nullptr || members == nullptr) return E_INVALIDARG;
        auto db = secdb::load();
        const Entry *g = entryOf(db, group);
        if (g == nullptr) return E_ADS_UNKNOWN_OBJECT;
        // Owned here until release(), so the list is freed if adding an item runs out of memory.
        // The caller then frees it with AdsEnumRelease.
        auto en = std::make_unique<AdsEnum>();
        // Member paths that resolve to no object are left out, so the list can be shorter than the
        // stored one.
        for (const auto &m : g->all("member"))
            if (const Entry *e = secdb::resolve(db, m, nullptr))
                en->items.push_back(objectOf(*e, IAds));
        *members = en.release();
        return S_OK;
    } catch (const std::bad_alloc &) {
        return E_OUTOFMEMORY;
    }
}

HRESULT AdsSetFilter(AdsObject *container, const wchar_t *cls) {
    try {
        HRESULT hr = S_OK;
        if (fault("put_Filter", &hr)) return hr;
        if (container == nullptr || !fitsIface(container->kind, IAdsContainer)) return E_INVALIDARG;
        // A null class clears the filter. It belongs to this handle and affects enumerations
        // started later, not ones already made.
        container->filter = cls ? secdb::utf8(cls) : std::string();
        return S_OK;
    } catch (const std::bad_alloc &) {
        return E_OUTOFMEMORY;
    }
}

HRESULT AdsNewEnum(AdsObject *container, AdsEnum **objects) {
    try {
        HRESULT hr = S_OK;
        if (fault("get__NewEnum", &hr)) return hr;
        if (container == nullptr || objects == nullptr ||
            !fitsIface(container->kind, IAdsContainer))
            return E_INVALIDARG;
        auto db = secdb::load();
        auto en = std::make_unique<AdsEnum>();
        for (const auto &e : db) {
            // Entries belong to a container by its name alone, regardless of case.
            if (e.kind == "wellknown" || !sameNoCase(e.container, container->name)) continue;
            if (!container->filter.empty() && !sameNoCase(className(e.kind), container->filter))
                continue;
            en->items.push_back(objectOf(e, IAds));
        }
        *objects = en.release();
        return S_OK;
    } catch (const std::bad_alloc &) {
        return E_OUTOFMEMORY;
    }
}

// Builds the user in memory only. Whether the name is taken shows when AdsSetInfo saves it, as
// E_ADS_OBJECT_EXISTS.
HRESULT AdsCreate(AdsObject *container, const wchar_t *cls, const wchar_t *name, AdsObject **out) {
    try {
        HRESULT hr = S_OK;
        if (fault("Create", &hr)) return hr;
        if (container == nullptr || cls == nullptr || name == nullptr || out == nullptr ||
            !fitsIface(container->kind, IAdsContainer))
            return E_INVALIDARG;
        if (!sameNoCase(secdb::utf8(cls), "user")) return E_INVALIDARG;
        auto *o = new AdsObject;
        o->kind = "user";
        o->container = container->name;
        o->name = secdb::utf8(name);
        o->pending = true;
        *out = o;
        return S_OK;
    } catch (const std::bad_alloc &) {
        return E_OUTOFMEMORY;
    }
}

HRESULT AdsDelete(AdsObject *container, const wchar_t *cls, const wchar_t *name) {
    try {
        HRESULT hr = S_OK;
        if (fault("Delete", &hr)) return hr;
        if (container == nullptr || cls == nullptr || name == nullptr) return E_INVALIDARG;
        struct Arg {
            std::string container, name;
            bool found;
        } arg{container->name, secdb::utf8(name), false};
        bool ok = secdb::lockedUpdate(
            [](std::vector<Entry> &db, void *p) {
                auto *a = static_cast<Arg *>(p);
                // Only listed users can be removed; an implicit account is treated as not found.
                // With no match the callback returns false and the file is not rewritten.
                auto n = std::erase_if(db, [&](const Entry &e) {
                    return e.listed && e.kind == "user" && sameNoCase(e.container, a->container) &&
                           sameNoCase(e.name, a->name);
                });
                a->found = n > 0;
                return a->found;
            },
            &arg);
        // Tested before `ok`, which is false in this case too. Found but not ok means the removal
        // could not be saved.
        if (!arg.found) return E_ADS_UNKNOWN_OBJECT;
        return ok ? S_OK : E_ACCESSDENIED;
    } catch (const std::bad_alloc &) {
        return E_OUTOFMEMORY;
    }
}

// Gives out a fresh copy that the caller releases. At the end it returns S_FALSE with *out null,
// and does so again on further calls.
HRESULT AdsEnumNext(AdsEnum *e, AdsObject **out) {
    try {
        if (e == nullptr || out == nullptr) return E_INVALIDARG;
        *out = nullptr;
        if (e->next >= e->items.size()) return S_FALSE;
        *out = new AdsObject(e->items[e->next++]);
        return S_OK;
    } catch (const std::bad_alloc &) {
        return E_OUTOFMEMORY;
    }
}

// Objects already handed out are copies and stay valid.
void AdsEnumRelease(AdsEnum *e) {
    delete e;
}

}  // namespace plat
