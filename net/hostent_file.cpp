// The hostent layer's readers of the product hosts file, its filter ranks and the filtered answer
// of the system resolver.
#include <arpa/inet.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "base/addrrange.h"
#include "base/confenv.h"
#include "base/confread.h"
#include "base/error.h"
#include "base/hash.h"
#include "base/log.h"
#include "net/addrpref.h"
#include "net/hostent.h"
#include "net/hostsfile.h"
#include "net/ns.h"
#include "plat/core.h"
#include "plat/fs.h"

namespace qrn {

namespace {

// Limit on the aliases of one record. In the cache it applies to the merged aliases of all lines
// that share a record; in a file lookup it applies to the one matching line, with a range word
// counted as an alias.
constexpr int kMaxAliases = 511;
// Cuts for the filtered resolver answer: a 200-character name keeps its first 127 characters, and
// aliases from the 36th on are dropped.
constexpr int kFilteredNameMax = 127;
constexpr int kFilteredAliases = 35;

bool traceOn() {
    return (qnLogClass & LC_TRACE) != 0;
}
bool commOn() {
    return (qnLogClass & (LC_TRACE | LC_COMM)) != 0;
}

// A hostent in static storage of its own, rebuilt by each call that returns it.
struct StaticHost {
    std::string name;
    std::vector<std::string> aliases;
    std::vector<in_addr> addrs;
    std::vector<char *> aliasPtrs;
    std::vector<char *> addrPtrs;
    hostent h{};

    // Points h into the strings and vectors above, so it has to run after the last change to them;
    // a later change to name, aliases or addrs can leave the returned pointers dangling. Both
    // pointer arrays end in a null entry, which is how readers of a hostent find their end.
    hostent *build() {
        aliasPtrs.clear();
        for (std::string &a : aliases) aliasPtrs.push_back(a.data());
        aliasPtrs.push_back(nullptr);
        addrPtrs.clear();
        for (in_addr &a : addrs) addrPtrs.push_back(reinterpret_cast<char *>(&a));
        addrPtrs.push_back(nullptr);
        h.h_name = name.data();
        h.h_aliases = aliasPtrs.data();
        h.h_addrtype = AF_INET;
        h.h_length = 4;
        h.h_addr_list = addrPtrs.data();
        return &h;
    }
};

bool confRead() {
    return initenv_(nullptr, nullptr) >= 0;
}

// The hosts directory and the name of the key that gave it.
const char *hostsDir(const char **key) {
    if (isTAVEnabled()) {
        if (key) *key = "TAV_CONFDIR";
        return paramValue(TAV_CONFDIR);
    }
    if (key) *key = "QRN_CONFDIR";
    return paramValue(QRN_CONFDIR);
}

// An empty result means that no directory is configured; openHosts and mkHashCache both treat it
// as having no file.
std::string hostsPath(const char **key = nullptr) {
    const char *dir = hostsDir(key);
    return dir ? std::string(dir) + "/hosts" : std::string();
}

// Returns null for an empty path as well as for a failed open. On success the caller owns the
// stream and closes it.
std::FILE *openHosts(const char *fn, const std::string &path) {
    std::FILE *f = path.empty() ? nullptr : plat::fsFopen(path.c_str(), "r");
    if (f == nullptr) {
        if (plat::GetLastError() == 71)
            qn_log(LOG_ERR,
                   "%s: QRN file server cannnot accept any new connections. No more CALs.<%s>.", fn,
                   path.c_str());
        if (traceOn()) qn_log(LOG_DEBUG, "%s: failed to open %s", fn, path.c_str());
    }
    return f;
}

// Splits at blanks, tabs and line ends. A blank line gives an empty vector, which the line readers
// drop with their check for fewer than two words.
std::vector<std::string> words(const char *line) {
    std::vector<std::string> out;
    const char *p = line;
    while (*p) {
        while (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n') ++p;
        const char *e = p;
        while (*e && *e != ' ' && *e != '\t' && *e != '\r' && *e != '\n') ++e;
        // After trailing blanks e equals p, and this test keeps an empty word out of the result.
        if (e > p) out.emplace_back(p, static_cast<std::size_t>(e - p));
        p = e;
    }
    return out;
}

// inet_pton takes just the full four-part form, so comment lines, IPv6 lines and short forms such
// as "10.1" return false and the readers skip them.
bool dottedIPv4(const std::string &text, in_addr *out) {
    return inet_pton(AF_INET, text.c_str(), out) == 1;
}

// The first name a name word stands for (the word itself without a range).
bool firstName(const std::string &word, void *out) {
    auto take = [](const char *name, void *arg) {
        *static_cast<std::string *>(arg) = name;
        return false;
    };
    ns_forEachRangeName_(word.c_str(), take, out);
    return !static_cast<std::string *>(out)->empty();
}

bool nameMatches(const std::string &word, const char *name) {
    if (ns_hostNameEqual_(word.c_str(), name)) return true;
    // The range test is made just for words with a '['; a plain word has to pass the name
    // comparison above.
    return word.find('[') != std::string::npos && isHostInRange(name, word.c_str());
}

// A record from a hosts-file line: official name the first name of the second word, the range
// word itself kept as the first alias so that every name of it finds the record.
void fillFromLine(StaticHost &s, const std::vector<std::string> &w, in_addr addr) {
    s.name.clear();
    firstName(w[1], &s.name);
    s.aliases.clear();
    if (w[1].find('[') != std::string::npos) s.aliases.push_back(w[1]);
    for (std::size_t i = 2; i < w.size() && s.aliases.size() < kMaxAliases; ++i)
        s.aliases.push_back(w[i]);
    s.addrs.assign(1, addr);
}

// ---- the hash cache ----

HashTab g_hash;
bool g_hashMade = false;
// Set on the first attempt and not reset by clearHashCache. A failed or cleared cache is therefore
// not built again, and lookups fall back to reading the file.
bool g_hashTried = false;
// Owns the records. Several table entries, the official name and its aliases, can point to one
// record, so freeing goes through this list to release each record once.
std::vector<hostent *> g_hashRecords;

// For records built with malloc, calloc and strdup by mkHashCache, not for the hostent of a
// StaticHost. The null checks let it take a half-built record whose arrays are not there yet.
void freeRecord(hostent *h) {
    if (h == nullptr) return;
    std::free(h->h_name);
    for (char **a = h->h_aliases; a && *a; ++a) std::free(*a);
    std::free(h->h_aliases);
    for (char **a = h->h_addr_list; a && *a; ++a) std::free(*a);
    std::free(h->h_addr_list);
    std::free(h);
}

bool yes(const char *v) {
    return v != nullptr && (v[0] == 'y' || v[0] == 'Y');
}

// State carried through the name walk: count is the number of aliases already in rec, failed means
// out of memory, and cut means the alias limit was reached.
struct AliasAdd {
    hostent *rec;
    int count;
    bool failed;
    bool cut;
};

// Adds one name to the record and to the table. Returning true goes on to the next name, false
// ends the walk.
bool addAlias(const char *name, void *arg) {
    auto *a = static_cast<AliasAdd *>(arg);
    // The first definition of a name wins. The official name is already in the table when its own
    // range is walked, so meeting it again is not traced as a duplicate.
    if (h_findEnt_(&g_hash, name) != nullptr) {
        if (std::strcmp(name, a->rec->h_name) != 0 && traceOn())
            qn_log(LOG_DEBUG, "%s: Host alias %s has duplicate definition", "mkHashCache", name);
        return true;
    }
    if (a->count >= kMaxAliases) {
        a->cut = true;
        return false;
    }
    // Room for the new name and the closing null: with 3 aliases present, 5 pointers are needed.
    auto **grown = static_cast<char **>(
        std::realloc(a->rec->h_aliases, (static_cast<std::size_t>(a->count) + 2) * sizeof(char *)));
    if (grown == nullptr) {
        a->failed = true;
        return false;
    }
    // Stored at once, because realloc may have moved the array and the record's old pointer would
    // then be stale.
    a->rec->h_aliases = grown;
    grown[a->count] = strdup(name);
    grown[a->count + 1] = nullptr;
    HashEnt *e = grown[a->count] ? h_addEnt_(&g_hash, name, nullptr) : nullptr;
    if (e == nullptr) {
        // Takes the name back out so that the list is properly ended again and freeRecord does not
        // free the string a second time.
        std::free(grown[a->count]);
        grown[a->count] = nullptr;
        a->failed = true;
        return false;
    }
    e->value = a->rec;
    ++a->count;
    return true;
}

int aliasCount(const hostent *h) {
    int n = 0;
    while (h->h_aliases && h->h_aliases[n]) ++n;
    return n;
}

int addrCount(const hostent *h) {
    int n = 0;
    while (h->h_addr_list && h->h_addr_list[n]) ++n;
    return n;
}

}  // namespace

// Returns the position of the first filter item that matches, so lower is better: with two items,
// an address that fits just the second gets 1. Without a filter the result is 0, the same as a
// best match. -1 means no match, an empty text or an unreadable configuration.
int matchAddrWithQrnHostNetFilter(const char *text) {
    static const char fn[] = "matchAddrWithQrnHostNetFilter";
    if (!confRead()) return -1;
    const char *filter = paramValue(QRN_HOST_NET_FILTER);
    std::vector<std::string> items = filter ? words(filter) : std::vector<std::string>{};
    if (items.empty()) return 0;
    if (text == nullptr || text[0] == '\0') return -1;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (matchAddrRangeList(items[i].c_str(), text)) {
            if (qnLogClass & LC_COMM)
                qn_log(LOG_DEBUG, "%s: %s matched the filter %s, preferencial order is %d", fn,
                       text, items[i].c_str(), static_cast<int>(i));
            return static_cast<int>(i);
        }
    }
    if (qnLogClass & LC_COMM)
        qn_log(LOG_DEBUG, "%s: Cannot find a match of %s in QRN_HOST_NET_FILTER", fn, text);
    return -1;
}

// Keeps list sorted by filter rank, best first, and returns the possibly moved array, which
// replaces the caller's pointer. An address that the filter rejects is left out and *count stays
// as it was. The 4 address bytes are copied, so addr may be a local of the caller.
char **insertAddrByNetFilter(char **list, int *count, const char *addr) {
    if (count == nullptr || addr == nullptr || *count < 0) return list;
    auto **grown = static_cast<char **>(
        std::realloc(list, (static_cast<std::size_t>(*count) + 2) * sizeof(char *)));
    if (grown == nullptr) return nullptr;
    // Ends the list before anything else can return; a list that came in as null holds no
    // terminator yet.
    grown[*count] = nullptr;
    confRead();
    const char *filter = paramValue(QRN_HOST_NET_FILTER);
    bool haveFilter = filter != nullptr && !words(filter).empty();
    auto rankOf = [](const char *a) {
        char text[INET_ADDRSTRLEN];
        if (inet_ntop(AF_INET, a, text, sizeof text) == nullptr) return -1;
        return matchAddrWithQrnHostNetFilter(text);
    };
    int rank = haveFilter ? rankOf(addr) : 0;
    if (rank < 0) return grown;
    auto *copy = static_cast<char *>(std::malloc(4));
    if (copy == nullptr) return nullptr;
    std::memcpy(copy, addr, 4);
    char *carried = copy;
    int carriedRank = rank;
    // Carries the new address along and swaps it with the first one of a worse rank, then carries
    // that one on. With ranks 0 and 2 in the list and a new 1, the 1 takes the place of the 2,
    // which is appended: 0, 1, 2. Equal ranks do not swap, so a new address goes behind those of
    // its own rank.
    for (int i = 0; haveFilter && i < *count; ++i) {
        int r = rankOf(grown[i]);
        if (carriedRank < r) {
            std::swap(carried, grown[i]);
            carriedRank = r;
        }
    }
    grown[(*count)++] = carried;
    grown[*count] = nullptr;
    return grown;
}

// Pointers handed out by gethashCacheEnt, and cache hits from my_gethostbyname, are invalid after
// this.
void clearHashCache() {
    if (g_hashMade) h_destroyTab_(&g_hash, h_keepValues_);
    for (hostent *h : g_hashRecords) freeRecord(h);
    g_hashRecords.clear();
    g_hashMade = false;
}

void mkHashCache() {
    static const char fn[] = "mkHashCache";
    if (g_hashTried) return;
    g_hashTried = true;
    if (!confRead()) return;
    char **qrnRow = &qrnParams[QRN_HOST_CACHE_DISABLE].value;
    char **tavRow = &qrnParams[TAV_HOST_CACHE_DISABLE].value;
    if (isTAVEnabled())
        syncParamValue(qrnRow, tavRow);
    else
        syncParamValue(tavRow, qrnRow);
    // After the sync the TAV row is the one tested in both modes. A value starting with y or Y
    // turns the cache off.
    if (yes(*tavRow)) return;
    const char *key = nullptr;
    std::string path = hostsPath(&key);
    if (path.empty()) return;
    struct stat st {};
    if (plat::fsStat(path.c_str(), &st) != 0) {
        // A hosts file that does not exist is an ordinary case and passes without a log entry.
        if (errno != ENOENT) qn_log(LOG_ERR, "%s: %s() failed, %m.", fn, "stat");
        return;
    }
    // One bucket per 40 bytes of file, held between 17 and 1000003: a 400-byte file would give 10
    // and gets 17, a 4000-byte file gets 100.
    long buckets = static_cast<long>(st.st_size / 40);
    h_initTab(&g_hash,
              buckets < 17 ? 17 : (buckets > 1000003 ? 1000003 : static_cast<int>(buckets)));
    // Set as soon as the table exists, so that clearHashCache destroys it if a later step fails.
    // If the open below fails, the table stays empty and lookups simply miss.
    g_hashMade = true;
    std::FILE *f = plat::fsFopen(path.c_str(), "r");
    if (f == nullptr) return;
    bool warned = false;
    // Drops the whole cache instead of keeping part of it, so that later lookups read the file and
    // do not see a partial set of hosts.
    auto failMemory = [&]() {
        qnerrno = QNE_NO_MEM;
        clearHashCache();
        std::fclose(f);
    };
    while (char *line = getLogicalLine(f, 1)) {
        std::vector<std::string> w = words(line);
        in_addr addr{};
        if (w.size() < 2 || !dottedIPv4(w[0], &addr)) continue;
        if (w.size() - 2 > kMaxAliases && !warned) {
            qn_log(LOG_WARNING, "%s: some aliases have been ignore from reading $%s/hosts", fn,
                   key);
            warned = true;
        }
        std::string official;
        if (!firstName(w[1], &official)) continue;
        HashEnt *ent = h_findEnt_(&g_hash, official.c_str());
        hostent *rec = ent ? static_cast<hostent *>(ent->value) : nullptr;
        if (rec == nullptr) {
            rec = static_cast<hostent *>(std::calloc(1, sizeof(hostent)));
            if (rec == nullptr) return failMemory();
            rec->h_name = strdup(official.c_str());
            rec->h_aliases = static_cast<char **>(std::calloc(1, sizeof(char *)));
            rec->h_addrtype = AF_INET;
            rec->h_length = 4;
            if (rec->h_name == nullptr || rec->h_aliases == nullptr) {
                // The record is not in g_hashRecords yet, so clearHashCache would not reach it and
                // it is freed here.
                freeRecord(rec);
                return failMemory();
            }
            // Listed before the table insert, so that clearHashCache frees the record if that
            // insert fails.
            g_hashRecords.push_back(rec);
            HashEnt *e = h_addEnt_(&g_hash, official.c_str(), nullptr);
            if (e == nullptr) return failMemory();
            e->value = rec;
            if (traceOn())
                qn_log(LOG_DEBUG, "%s: host %s addr %s added to hashCache", fn, official.c_str(),
                       w[0].c_str());
        }
        // The names of the official word's range, then of each alias word, within the alias limit.
        AliasAdd add{rec, aliasCount(rec), false, false};
        for (std::size_t i = 1; i < w.size() && !add.failed && !add.cut; ++i) {
            // A plain official word is already the record's name. A range word is walked so that
            // its further names become aliases.
            if (i == 1 && w[1].find('[') == std::string::npos) continue;
            ns_forEachRangeName_(w[i].c_str(), addAlias, &add);
        }
        if (add.failed) return failMemory();
        if (add.cut && !warned) {
            qn_log(LOG_WARNING, "%s: some aliases have been ignore from reading $%s/hosts", fn,
                   key);
            warned = true;
        }
        // A repeated address is entered once. A rejected one leaves the record with its names but
        // possibly without addresses, which my_gethostbyname checks for.
        bool have = false;
        int n = addrCount(rec);
        for (int i = 0; i < n && !have; ++i) have = std::memcmp(rec->h_addr_list[i], &addr, 4) == 0;
        if (!have) {
            char **list =
                insertAddrByNetFilter(rec->h_addr_list, &n, reinterpret_cast<const char *>(&addr));
            if (list == nullptr) return failMemory();
            rec->h_addr_list = list;
        }
    }
    std::fclose(f);
}

// The result still belongs to the cache; callers must not free it.
hostent *gethashCacheEnt(const char *name) {
    if (!g_hashMade || name == nullptr) return nullptr;
    HashEnt *e = h_findEnt_(&g_hash, name);
    if (e == nullptr) return nullptr;
    if (traceOn()) qn_log(LOG_DEBUG, "%s: host %s is in hashCache", "gethashCacheEnt", name);
    return static_cast<hostent *>(e->value);
}

// Tries the cache first and then scans the file for the best-ranked matching line. A cache hit can
// carry several addresses, a file answer carries exactly one. Null means no match, no usable file
// or an unreadable configuration.
hostent *my_gethostbyname(const char *name) {
    static const char fn[] = "my_gethostbyname";
    static StaticHost result;
    if (traceOn()) qn_log(LOG_DEBUG, "%s: Entering...for %s", fn, name ? name : "");
    if (name == nullptr || !confRead()) return nullptr;
    mkHashCache();
    hostent *hit = gethashCacheEnt(name);
    // A record can exist without addresses when the filter rejected them; the file scan then
    // decides.
    if (hit != nullptr && addrCount(hit) > 0) return hit;
    std::string path = hostsPath();
    std::FILE *f = openHosts(fn, path);
    if (f == nullptr) return nullptr;
    char *line = nullptr;
    std::size_t cap = 0;
    int bestRank = -1;
    std::vector<std::string> best;
    in_addr bestAddr{};
    // Rank 0 cannot be beaten, so the scan ends there. Without a filter every address ranks 0 and
    // the first matching line wins.
    while (bestRank != 0 && ns_readLine_(f, &line, &cap)) {
        std::vector<std::string> w = words(line);
        in_addr addr{};
        if (w.size() < 2 || !dottedIPv4(w[0], &addr)) continue;
        bool match = false;
        for (std::size_t i = 1; i < w.size() && !match; ++i) match = nameMatches(w[i], name);
        if (!match) continue;
        int rank = matchAddrWithQrnHostNetFilter(w[0].c_str());
        if (rank < 0) continue;
        // The strict comparison keeps the earlier line when two have the same rank.
        if (bestRank < 0 || rank < bestRank) {
            bestRank = rank;
            best = w;
            bestAddr = addr;
        }
    }
    std::free(line);
    std::fclose(f);
    if (bestRank < 0) {
        if (traceOn()) qn_log(LOG_DEBUG, "%s: host <%s> not in hostfile", fn, name);
        return nullptr;
    }
    fillFromLine(result, best, bestAddr);
    if (commOn())
        qn_log(LOG_DEBUG, "%s: set IP address %s for host %s to match QRN_HOST_NET_FILTER", fn,
               best[0].c_str(), result.name.c_str());
    return result.build();
}

// addr must point to 4 bytes in network order. The file is read directly, without the cache or the
// net filter, and the first line with that address gives the answer.
hostent *my_gethostbyaddr(const void *addr) {
    static const char fn[] = "my_gethostbyaddr";
    static StaticHost result;
    if (addr == nullptr || !confRead()) return nullptr;
    std::FILE *f = openHosts(fn, hostsPath());
    if (f == nullptr) return nullptr;
    char *line = nullptr;
    std::size_t cap = 0;
    bool found = false;
    while (!found && ns_readLine_(f, &line, &cap)) {
        std::vector<std::string> w = words(line);
        in_addr a{};
        if (w.size() < 2 || !dottedIPv4(w[0], &a) || std::memcmp(&a, addr, 4) != 0) continue;
        fillFromLine(result, w, a);
        found = true;
    }
    std::free(line);
    std::fclose(f);
    return found ? result.build() : nullptr;
}

// With a filter, the answer is a copy holding the single best-ranked address. Without one, the
// resolver's own hostent is returned after the preference mask has been applied to it.
hostent *filteredGetHostByName(const char *name) {
    static const char fn[] = "filteredGetHostByName";
    static StaticHost result;
    if (qnLogClass & (LC_EXEC | LC_TRACE)) qn_log(LOG_DEBUG, "%s: Entering ... ", fn);
    hostent *sys = sysGetHostByName(name);
    if (sys == nullptr || !confRead()) return nullptr;
    const char *filter = paramValue(QRN_HOST_NET_FILTER);
    if (filter == nullptr || words(filter).empty()) {
        preferHostentAddrStr(sys, paramValue(TAV_PREFERRED_IP_MASK));
        return sys;
    }
    int bestRank = -1, best = -1;
    // Stops at the first address of rank 0; among equal ranks the resolver's earlier address is
    // kept.
    for (int i = 0; sys->h_addr_list && sys->h_addr_list[i] && bestRank != 0; ++i) {
        char text[INET_ADDRSTRLEN];
        if (inet_ntop(AF_INET, sys->h_addr_list[i], text, sizeof text) == nullptr) {
            qn_log(LOG_ERR, "%s: %s() failed.", fn, "inet_ntoa");
            return nullptr;
        }
        int rank = matchAddrWithQrnHostNetFilter(text);
        if (rank >= 0 && (bestRank < 0 || rank < bestRank)) {
            bestRank = rank;
            best = i;
        }
    }
    // When the filter matches none of the addresses, the host counts as not found, although the
    // resolver knows it.
    if (best < 0) {
        if (qnLogClass & LC_COMM)
            qn_log(LOG_DEBUG, "%s: host %s does not contain an IP to match QRN_HOST_NET_FILTER", fn,
                   name);
        return nullptr;
    }
    result.name.assign(
        sys->h_name ? sys->h_name : "", 0,
        sys->h_name ? std::min<std::size_t>(std::strlen(sys->h_name), kFilteredNameMax) : 0);
    result.aliases.clear();
    for (int i = 0; sys->h_aliases && sys->h_aliases[i] && i < kFilteredAliases; ++i)
        result.aliases.emplace_back(
            sys->h_aliases[i],
            std::min<std::size_t>(std::strlen(sys->h_aliases[i]), kFilteredNameMax));
    in_addr a;
    std::memcpy(&a, sys->h_addr_list[best], 4);
    result.addrs.assign(1, a);
    if (qnLogClass & LC_COMM) {
        char text[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &a, text, sizeof text);
        qn_log(LOG_DEBUG, "%s: set IP address %s for host %s to match QRN_HOST_NET_FILTER", fn,
               text, result.name.c_str());
    }
    return result.build();
}

}  // namespace qrn
