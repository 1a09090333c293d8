/*
 * Expands and matches host name ranges such as node[1-3], looks up names and addresses in the
 * hosts file, and keeps an in-memory host cache that is loaded from and written to its own file. A
 * range pattern is first checked, then parsed into a prefix and items, on which matching, stepping
 * and walking work. Hosts file lookups read the file anew on each call, while cache lookups use
 * only what is in memory, so the cache file has to be loaded beforehand. Cache records go in
 * through addRegHostsCacheRecord, which keeps the name table and the address-to-name map in step.
 * The cache is one object shared by the whole process, and the code here takes no lock around it.
 */
#include "net/hostsfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/hash.h"
#include "base/timetext.h"
#include "net/ns.h"
#include "net/sockaddr.h"
#include "plat/core.h"
#include "plat/fs.h"

namespace qrn {
namespace {

constexpr std::size_t kMaxPath = 4096;
constexpr long long kValueCap = 1000000000000LL;  // numbers saturate here: no overflow

bool isBlank(char c) {
    return c == ' ' || c == '\t';
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}

// The words are views into the line, so they are valid only until the next line is read into the
// same buffer.
std::vector<std::string_view> splitWords(std::string_view line) {
    std::vector<std::string_view> words;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && isBlank(line[i])) ++i;
        std::size_t j = i;
        while (j < line.size() && !isBlank(line[j])) ++j;
        if (j > i) words.push_back(line.substr(i, j - i));
        i = j;
    }
    return words;
}

// The non-empty pieces of s between separators (repeated separators count as one).
std::vector<std::string_view> splitNonEmpty(std::string_view s, char sep) {
    std::vector<std::string_view> out;
    std::size_t pos = 0;
    // For "1,,3" the pieces are "1" and "3": the empty piece at position 2 is skipped, and after
    // the last piece pos is size + 1, which ends the loop.
    while (pos <= s.size()) {
        std::size_t end = s.find(sep, pos);
        if (end == std::string_view::npos) end = s.size();
        if (end > pos) out.push_back(s.substr(pos, end - pos));
        pos = end + 1;
    }
    return out;
}

// A range value: the leading digits as a number (saturating), or the first character's code.
long long readValue(std::string_view s, bool *isNumber) {
    // Leading zeros vanish and reading stops at the first other character: "007" gives 7 and
    // "12ab" gives 12. Since v is capped at each step, v * 10 + 9 stays far below the limit of
    // long long.
    if (!s.empty() && std::isdigit(static_cast<unsigned char>(s[0]))) {
        long long v = 0;
        for (std::size_t i = 0; i < s.size() && std::isdigit(static_cast<unsigned char>(s[i])); ++i)
            v = std::min(kValueCap, v * 10 + (s[i] - '0'));
        if (isNumber) *isNumber = true;
        return v;
    }
    if (isNumber) *isNumber = false;
    return s.empty() ? 0 : static_cast<unsigned char>(s[0]);
}

// Letters are kept as character codes, so "a-c" becomes 97 to 99. A single value such as "7" has
// hi 0 and range false.
struct RangeItem {
    long long lo;
    long long hi;
    bool range;  // a "lo-hi" item whose high end is not 0
};

struct Range {
    std::string prefix;
    std::vector<RangeItem> items;
    // One flag serves the whole pattern, because checkRangeSyntax refuses numbers and letters
    // together.
    bool letters = false;
};

// Parses a pattern that passed checkRangeSyntax into its prefix and items.
bool parseRange(std::string_view pattern, Range *out) {
    while (!pattern.empty() && std::isspace(static_cast<unsigned char>(pattern[0])))
        pattern.remove_prefix(1);
    std::size_t open = pattern.find('[');
    std::size_t close = pattern.rfind(']');
    if (open == std::string_view::npos || open == 0 || close == std::string_view::npos ||
        close <= open)
        return false;
    out->prefix = std::string(pattern.substr(0, open));
    std::string_view list = pattern.substr(open + 1, close - open - 1);
    // "node[1-3,7]" gives the prefix "node" and the items {1, 3, true} and {7, 0, false}.
    out->items.clear();
    for (std::string_view item : splitNonEmpty(list, ',')) {
        std::vector<std::string_view> fields = splitNonEmpty(item, '-');
        bool number = true;
        // fields[0] exists: an item such as "-", which has no fields, was refused by
        // checkRangeSyntax.
        RangeItem ri{readValue(trim(fields[0]), &number), 0, false};
        if (!number) out->letters = true;
        if (fields.size() > 1) {
            ri.hi = readValue(trim(fields[1]), nullptr);
            ri.range = ri.hi != 0;
        }
        out->items.push_back(ri);
    }
    // A list of separators only, as in "node[,]", passes the syntax check but yields no items.
    // Callers rely on this test when they use items[0].
    return !out->items.empty();
}

// The low end always counts, so a descending item such as "5-3" holds 5 and nothing else.
bool itemHolds(const RangeItem &it, long long v) {
    return v == it.lo || (it.range && it.lo <= v && v <= it.hi);
}

// The name must be longer than the prefix, so at least one character is left to read as the value.
// Case is ignored.
bool prefixMatches(std::string_view name, const std::string &prefix) {
    return name.size() > prefix.size() &&
           strncasecmp(name.data(), prefix.data(), prefix.size()) == 0;
}

// Numbers are written without padding, so "node[01-03]" yields node1, not node01. The result is
// false when the name does not fit, and buf then holds a shortened name.
bool writeName(char *buf, std::size_t size, const Range &r, long long v) {
    int n = r.letters ? std::snprintf(buf, size, "%s%c", r.prefix.c_str(), static_cast<int>(v))
                      : std::snprintf(buf, size, "%s%lld", r.prefix.c_str(), v);
    return n >= 0 && static_cast<std::size_t>(n) < size;
}

// The first name of a name word (its first expansion, or the word itself), or "" on failure.
std::string firstName(std::string_view word) {
    std::string w(word);
    // The empty buffer asks nextAlphaNumericRange for the first name, so "node[3-5]" gives
    // "node3". The spare 32 bytes cover the longest number, which has 13 digits because of
    // kValueCap.
    std::string buf(w.size() + 32, '\0');
    buf[0] = '\0';
    if (!nextAlphaNumericRange(buf.data(), buf.size(), w.c_str())) return std::string();
    return std::string(buf.c_str());
}

// The node, its address and its name are three separate heap blocks that pass to the caller
// together. If one cannot be had, the others are freed and the result is NULL.
addrinfo *newFileNode(const sockaddr_storage &ss, const char *canon, const char *fname) {
    auto *node = static_cast<addrinfo *>(std::calloc(1, sizeof(addrinfo)));
    // A full sockaddr_storage is allocated so that the copy below fits whatever the address
    // family.
    auto *addr = static_cast<sockaddr *>(std::calloc(1, sizeof(sockaddr_storage)));
    char *name = canon ? strdup(canon) : nullptr;
    if (!node || !addr || (canon && !name)) {
        ns_logf_(LOG_ERR, "%s: %s() failed, %s", fname, node && addr ? "strdup" : "calloc",
                 std::strerror(errno));
        std::free(node);
        std::free(addr);
        std::free(name);
        return nullptr;
    }
    std::memcpy(addr, &ss, sizeof ss);
    node->ai_family = ss.ss_family;
    node->ai_addrlen = static_cast<socklen_t>(sockaddr_len(addr));
    node->ai_addr = addr;
    node->ai_canonname = name;
    return node;
}

// ---- host cache table ----
struct HostCacheTab {
    HashTab entries{};  // unified name -> malloc'ed "addr" or "addr\taddr2"
    bool created = false;
    // What the loaded file looked like: a rewrite within one second, or one that keeps the
    // time but not the size or the file, is a new file too.
    bool loaded = false;
    timespec loadedMtime{};
    off_t loadedSize = 0;
    ino_t loadedIno = 0;
    std::string path;
    bool pathFixed = false;
    // First address -> key. An address belongs to one host, so each first address has one
    // entry: loading a file of n records takes n steps, not n * n.
    std::unordered_map<std::string, std::string> owner;
};

// The object is made on first use and never destroyed, so it can still be reached while the
// process is shutting down.
HostCacheTab &hostCache() {
    static HostCacheTab *t = new HostCacheTab;
    return *t;
}

std::string_view firstAddress(const char *value) {
    std::string_view v(value ? value : "");
    // Without a tab, find returns npos and the whole value is the address. The view points into
    // the entry's value and must not outlive it.
    return v.substr(0, v.find('\t'));
}

bool isDirectory(const std::string &path) {
    struct stat st {};
    return plat::fsStat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

// ---- range patterns ---------------------------------------------------------------------------

int checkRangeSyntax(const char *text) {
    // The result is 1 only for a well-formed range. Plain names and malformed patterns both give
    // 0, so a caller cannot tell them apart by the result and treats both as plain words.
    static const char *fname = "checkRangeSyntax";
    if (!text || !*text) return 0;
    const bool trace = ns_logClassOn_(LC_TRACE);
    std::string_view t(text);
    while (!t.empty() && std::isspace(static_cast<unsigned char>(t[0]))) t.remove_prefix(1);
    std::size_t open = t.find('[');
    if (open == std::string_view::npos) {
        if (trace)
            ns_logf_(LOG_DEBUG, "%s: %s does not contain [, skip the syntax check.", fname, text);
        return 0;
    }
    if (open == 0) {
        if (trace) ns_logf_(LOG_ERR, "%s: %s does not contain a name", fname, text);
        return 0;
    }
    std::size_t firstClose = t.find(']');
    std::string_view tt = t;
    while (!tt.empty() && std::isspace(static_cast<unsigned char>(tt.back()))) tt.remove_suffix(1);
    // The pattern must end with the closing bracket: "node[1-3]x" is refused, and so is
    // "no]de[1]", where a closing bracket comes first.
    if ((firstClose != std::string_view::npos && firstClose < open) || tt.back() != ']') {
        if (trace) ns_logf_(LOG_ERR, "%s: [] do not match in %s", fname, text);
        return 0;
    }
    std::size_t close = tt.size() - 1;
    if (close == open + 1) {
        if (trace) ns_logf_(LOG_ERR, "%s: %s contains NULL range specification", fname, text);
        return 0;
    }
    std::string_view list = tt.substr(open + 1, close - open - 1);
    // Both flags last across all items, so "node[1,b]" is refused although each of its fields is
    // valid alone.
    bool numbers = false, letters = false;
    for (std::string_view item : splitNonEmpty(list, ',')) {
        std::vector<std::string_view> fields = splitNonEmpty(item, '-');
        for (std::string_view f : fields) {
            int kind = chkRangeField(std::string(f).c_str());
            if (kind < 0) return 0;
            (kind == 0 ? numbers : letters) = true;
        }
        // A dash needs exactly two fields: "1-" and "-5" give one, "1-2-3" gives three, and all
        // are refused.
        if (item.find('-') != std::string_view::npos && fields.size() != 2) return 0;
        if (numbers && letters) {
            if (trace)
                ns_logf_(LOG_ERR, "%s: %s Cannot mix digital and alphabetical indices", fname,
                         text);
            return 0;
        }
    }
    return 1;
}

// Classifies one end of a range: 0 for a number, 1 for a single letter, -1 for a refused field.
// With surrounding white space removed, "12" gives 0 and "b" gives 1, while "ab" and "1b" give -1.
int chkRangeField(const char *field) {
    static const char *fname = "chkRangeField";
    const bool trace = ns_logClassOn_(LC_TRACE);
    std::string_view f = trim(field ? std::string_view(field) : std::string_view());
    if (f.empty()) {
        if (trace) ns_logf_(LOG_ERR, "%s: range min/max Field cannot be NULL", fname);
        return -1;
    }
    std::string text(f);
    bool digits = false;
    for (std::size_t i = 0; i < f.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(f[i]);
        if (std::isdigit(c)) {
            digits = true;
            continue;
        }
        if (std::isalpha(c)) {
            if (digits) {
                if (trace)
                    ns_logf_(LOG_ERR, "%s: %s Cannot mix digital and alphabetical indices", fname,
                             text.c_str());
                return -1;
            }
            if (i + 1 != f.size()) {
                if (trace)
                    ns_logf_(LOG_ERR, "%s: Alphabetical field can only be one letter", fname);
                return -1;
            }
            return 1;
        }
        if (i + 1 != f.size()) {
            if (trace)
                ns_logf_(LOG_ERR,
                         "%s: %s contains illegal range specification, no white spaces between "
                         "values is allowed",
                         fname, text.c_str());
            return -1;
        }
    }
    return 0;
}

int isHostInRange(const char *name, const char *pattern) {
    if (!name || !*name || !pattern || !*pattern) return 0;
    if (!checkRangeSyntax(pattern) || !std::strchr(pattern, '[')) return 0;
    Range r;
    if (!parseRange(pattern, &r)) return 0;
    std::string_view n(name);
    while (!n.empty() && std::isspace(static_cast<unsigned char>(n[0]))) n.remove_prefix(1);
    if (!prefixMatches(n, r.prefix)) return 0;
    bool number = true;
    // What follows the prefix is read as one value: for "node3" and "node[1-5]" it is 3, which the
    // item 1 to 5 holds.
    long long v = readValue(n.substr(r.prefix.size()), &number);
    // Letters ignore case as the prefix does: looked-up names are lower case.
    const long long lower = number ? v : std::tolower(static_cast<int>(v));
    // The pattern may be written in either case, so both codes are tried: "nodeb" against
    // "node[A-C]" misses with 98 but hits with 66.
    const long long upper = number ? v : std::toupper(static_cast<int>(v));
    for (const auto &it : r.items)
        if (itemHolds(it, lower) || itemHolds(it, upper)) return 1;
    return 0;
}

// A stepping call whose only state is the name in buf: an empty buf asks for the first name, a
// former result for the one after it, and NULL ends the walk. "node[1-2,7]" gives node1, node2,
// node7, then NULL. The caller must leave buf unchanged between calls.
char *nextAlphaNumericRange(char *buf, std::size_t size, const char *pattern) {
    if (!buf || size == 0 || !pattern || !*pattern) return nullptr;
    Range r;
    if (!checkRangeSyntax(pattern) || !std::strchr(pattern, '[') || !parseRange(pattern, &r)) {
        // A word that is not a valid range is its own only name, given once for an empty buf; a
        // filled buf means it was already given.
        if (*buf) return nullptr;
        std::size_t len = std::strlen(pattern);
        if (len >= size) return nullptr;
        std::memcpy(buf, pattern, len + 1);
        return buf;
    }
    if (!*buf) return writeName(buf, size, r, r.items[0].lo) ? buf : nullptr;
    std::string_view prev(buf);
    if (!prefixMatches(prev, r.prefix)) return nullptr;
    long long cur = readValue(prev.substr(r.prefix.size()), nullptr);
    for (std::size_t i = 0; i < r.items.size(); ++i) {
        const RangeItem &it = r.items[i];
        // The first item holding the current value sets the position. From node2 in "node[1-2,7]",
        // 3 is past the high end, so the low end of the next item, 7, follows.
        if (!itemHolds(it, cur)) continue;
        long long next;
        if (it.range && it.lo <= cur + 1 && cur + 1 <= it.hi)
            next = cur + 1;
        else if (i + 1 < r.items.size())
            next = r.items[i + 1].lo;
        else
            return nullptr;
        return writeName(buf, size, r, next) ? buf : nullptr;
    }
    return nullptr;
}

// Calls fn for each name and returns how many names it was given, including the one at which fn
// returned false to stop. A word that is no valid range is passed as it is and counts as 1.
long long ns_forEachRangeName_(const char *word, bool (*fn)(const char *name, void *arg),
                               void *arg) {
    if (!word || !*word || !fn) return 0;
    Range r;
    if (!checkRangeSyntax(word) || !std::strchr(word, '[') || !parseRange(word, &r)) {
        fn(word, arg);
        return 1;
    }
    // Item by item, so that overlapping or descending items cannot make the walk go round.
    std::vector<char> buf(r.prefix.size() + 32);
    long long given = 0;
    for (const RangeItem &it : r.items) {
        // A descending item shrinks to its low end: "5-3" gives only 5. Overlaps repeat names, so
        // "a[1-2,2]" gives a1, a2, a2 and the count 3.
        long long hi = it.range && it.hi > it.lo ? it.hi : it.lo;
        for (long long v = it.lo; v <= hi; ++v) {
            if (!writeName(buf.data(), buf.size(), r, v)) return given;
            ++given;
            if (!fn(buf.data(), arg)) return given;
        }
    }
    return given;
}

int ns_isSepChar_(int c, const char *separators) {
    // strchr also finds the terminating NUL, so without the test for 0 the end of the text would
    // count as a separator and word scans would run past it.
    if (!separators || c == 0) return 0;
    return std::strchr(separators, c) ? 1 : 0;
}

char *ns_nextWord_(char **cursor, const char *separators) {
    // The returned word lives here and is overwritten by the next call from any caller. In
    // exchange the scanned text stays unmodified; only the cursor moves. With NULL separators the
    // whole rest is one word.
    static std::string word;
    if (!cursor || !*cursor) return nullptr;
    char *p = *cursor;
    while (*p && ns_isSepChar_(static_cast<unsigned char>(*p), separators)) ++p;
    if (!*p) {
        *cursor = p;
        return nullptr;
    }
    char *start = p;
    while (*p && !ns_isSepChar_(static_cast<unsigned char>(*p), separators)) ++p;
    word.assign(start, p);
    *cursor = p;
    return word.data();
}

// ---- hosts file -------------------------------------------------------------------------------

bool ns_readLine_(std::FILE *f, char **line, std::size_t *cap) {
    // getline allocates and enlarges the buffer through line and cap, so callers start with NULL
    // and 0, reuse the buffer for each line and free it once after the loop.
    ssize_t n = ::getline(line, cap, f);
    if (n < 0) return false;
    char *p = *line;
    std::size_t len = std::strlen(p);  // an embedded NUL ends the line
    for (std::size_t i = 0; i < len; ++i) {
        // A comment is cut off here, so a line holding only a comment becomes empty and yields no
        // words. A carriage return is dropped only directly before the newline; reading p[i + 1]
        // stays in bounds because of the terminator.
        if (p[i] == '#' || p[i] == '\n' || (p[i] == '\r' && p[i + 1] == '\n')) {
            p[i] = '\0';
            break;
        }
    }
    return true;
}

std::FILE *ns_openHostsFile_(const char *caller) {
    const nsService &s = ns_service_();
    if (!s.hostsDirectory || !*s.hostsDirectory) return nullptr;
    std::string path = std::string(s.hostsDirectory) + "/hosts";
    plat::DWORD code = 0;
    std::FILE *f = nullptr;
    // An injected fault takes the place of the open, and its code then goes through the same
    // reporting as a real failure.
    if (plat::injectedFault("CreateFileA", &code)) {
        plat::SetLastError(code);
    } else {
        f = plat::fsFopen(path.c_str(), "r");
        if (!f) code = plat::setLastErrorFromErrno(errno);
    }
    if (!f) {
        if (code == plat::ERROR_REQ_NOT_ACCEP)
            ns_logf_(LOG_ERR, "%s: Cannnot accept any new connections. No more CALs.<%s>.", caller,
                     path.c_str());
        if (ns_logClassOn_(LC_TRACE))
            ns_logf_(LOG_DEBUG, "%s: failed to open %s", caller, path.c_str());
    }
    return f;
}

// Collects one node for each usable line that names the host, in file order, so a host with
// several lines gets several addresses. The caller owns the list; NULL means no match or no file.
addrinfo *getAiFromQRNHostFileByName(const char *name) {
    static const char *fname = "getAiFromQRNHostFileByName";
    if (ns_logClassOn_(LC_TRACE))
        ns_logf_(LOG_DEBUG, "%s: entering... for <%s>", fname, name ? name : "");
    const nsService &s = ns_service_();
    if (!name || !*name || !s.hostsDirectory || !*s.hostsDirectory) return nullptr;
    std::FILE *f = ns_openHostsFile_(fname);
    if (!f) return nullptr;
    addrinfo *head = nullptr, **tail = &head;
    char *line = nullptr;
    std::size_t cap = 0;
    while (ns_readLine_(f, &line, &cap)) {
        std::vector<std::string_view> words = splitWords(line);
        if (words.size() < 2) continue;
        bool match = false;
        // Word 0 is the address and the rest are names or range patterns; one fitting word is
        // enough.
        for (std::size_t i = 1; i < words.size() && !match; ++i) {
            std::string w(words[i]);
            match = ns_hostNameEqual_(w.c_str(), name) || isHostInRange(name, w.c_str());
        }
        if (!match) continue;
        std::string addrText(words[0]);
        sockaddr_storage ss{};
        if (sockaddr_pton(&ss, addrText.c_str()) < 0) {
            if (ns_logClassOn_(LC_COMM))
                ns_logf_(LOG_ERR, "%s: sockaddr_pton() failed for <%s>", fname, addrText.c_str());
            continue;
        }
        // The node carries the first name of the line, not the name that matched: asking for node2
        // on a line with "node[1-3]" gives node1.
        std::string canon = firstName(words[1]);
        if (canon.empty()) {
            ns_logf_(LOG_ERR, "%s: nextAlphaNumericRange() failed", fname);
            continue;
        }
        addrinfo *node = newFileNode(ss, canon.c_str(), fname);
        if (!node) continue;
        *tail = node;
        // tail points at the last node's link, so the next node is appended without walking the
        // list.
        tail = &node->ai_next;
    }
    std::free(line);
    std::fclose(f);
    // The node whose own name is the wanted one goes first.
    for (addrinfo **pp = &head; *pp; pp = &(*pp)->ai_next) {
        if (ns_hostNameEqual_((*pp)->ai_canonname, name)) {
            addrinfo *hit = *pp;
            // Only the hit moves and the others keep their order: A, B, C with a hit on C becomes
            // C, A, B. A hit already in front must be left alone, or it would be linked to itself.
            if (hit != head) {
                *pp = hit->ai_next;
                hit->ai_next = head;
                head = hit;
            }
            break;
        }
    }
    return head;
}

int getNiFromQRNHostFileBySockaddr(const sockaddr *addr, char *buf, int len) {
    static const char *fname = "getNiFromQRNHostFileBySockaddr";
    const nsService &s = ns_service_();
    if (!addr || (addr->sa_family != AF_INET && addr->sa_family != AF_INET6) || !buf || len < 1 ||
        !s.hostsDirectory || !*s.hostsDirectory)
        return -1;
    if (ns_logClassOn_(LC_TRACE)) {
        char text[INET6_ADDRSTRLEN + 16];
        ns_logf_(LOG_DEBUG, "%s: entering... for <%s>", fname,
                 sockaddr_ntop(addr, text, sizeof text, 1) ? text : "unknown");
    }
    std::FILE *f = ns_openHostsFile_(fname);
    if (!f) return -1;
    int result = -1;
    char *line = nullptr;
    std::size_t cap = 0;
    // The first line that has both the address and a name wins; unreadable addresses and lines
    // without a name are passed over and the search goes on.
    while (result != 0 && ns_readLine_(f, &line, &cap)) {
        std::vector<std::string_view> words = splitWords(line);
        if (words.empty()) continue;
        std::string addrText(words[0]);
        sockaddr_storage ss{};
        if (sockaddr_pton(&ss, addrText.c_str()) < 0) {
            ns_logf_(LOG_INFO, "%s: sockaddr_pton() failed", fname);
            continue;
        }
        if (sockaddr_cmpAddrMapped(reinterpret_cast<sockaddr *>(&ss), addr) != 0) continue;
        if (words.size() < 2) {
            ns_logf_(LOG_ERR, "%s: %s() failed, %s", fname, "strtok", std::strerror(errno));
            continue;
        }
        std::string name = firstName(words[1]);
        if (name.empty()) {
            ns_logf_(LOG_ERR, "%s: nextAlphaNumericRange() failed", fname);
            continue;
        }
        // snprintf always ends buf with a NUL and cuts the name to len - 1 characters.
        std::snprintf(buf, static_cast<std::size_t>(len), "%s", name.c_str());
        result = 0;
    }
    std::free(line);
    std::fclose(f);
    return result;
}

// ---- host cache file --------------------------------------------------------------------------

const char *getRegHostsCacheFileName() {
    HostCacheTab &t = hostCache();
    // Once chosen, the path holds for the rest of the process, even if the service settings change
    // later.
    if (t.pathFixed) return t.path.c_str();
    const nsService &s = ns_service_();
    std::string path;
    // The shared directory counts only if it exists at this moment; otherwise the choice falls to
    // the directory of the hosts file.
    const bool shared = s.sharedDirectory && *s.sharedDirectory && isDirectory(s.sharedDirectory);
    if (shared && s.regFloatHosts)
        path = std::string(s.sharedDirectory) + "\\reghostscache";
    else if (shared && s.clusterName && *s.clusterName)
        path = std::string(s.sharedDirectory) + "\\" + s.clusterName + "\\tav\\reghostscache";
    else if (s.hostsDirectory && *s.hostsDirectory)
        path = std::string(s.hostsDirectory) + "\\..\\reghostscache";
    // A failure is not remembered, so a later call tries again with the settings of that time.
    if (path.empty() || path.size() >= kMaxPath) return nullptr;
    t.path = path;
    t.pathFixed = true;
    return t.path.c_str();
}

void initRegHostsCacheTab() {
    HostCacheTab &t = hostCache();
    if (t.created) return;
    h_initTab(&t.entries, 5120);
    t.created = true;
}

// Returns 0 when the record was stored, 1 when the host already has this first address, and -1
// when the record is refused or memory runs out. Each host has one record, and each first address
// belongs to one host.
int addRegHostsCacheRecord(const char *name, const char *address, const char *address2) {
    if (!name || !*name || !address || !*address) return -1;
    // A blank or tab inside an address would change the record's fields when written out.
    if (std::strpbrk(address, " \t") || (address2 && std::strpbrk(address2, " \t"))) return -1;
    initRegHostsCacheTab();
    char *key = unifyOfficialName(name);
    if (!key) return -1;
    std::string k(key);
    std::free(key);
    HashTab *tab = &hostCache().entries;
    HashEnt *own = h_findEnt_(tab, k.c_str());
    const char *ownValue = own ? static_cast<const char *>(own->value) : nullptr;
    // Only the first address is compared, so a different second address does not change the stored
    // record here.
    if (ownValue && firstAddress(ownValue) == address) return 1;
    // Decide the refusal before anything is removed: a refused record changes nothing.
    if (ownValue) {
        const char *tab2 = std::strchr(ownValue, '\t');
        // A host with a second address accepts a new first address only together with the same
        // second one: with "A\tB" stored, (C, B) replaces it, while (C, none) and (C, D) are
        // refused.
        if (tab2 && (!address2 || std::strcmp(tab2 + 1, address2) != 0)) return -1;
    }
    std::string value(address);
    if (address2 && *address2) value.append("\t").append(address2);
    char *copy = strdup(value.c_str());
    if (!copy) return -1;
    auto &owner = hostCache().owner;
    // The value copy and the entry are obtained before another host's record is removed, so when
    // either fails the earlier records are still there.
    HashEnt *ent = h_addEnt_(tab, k.c_str(), nullptr);
    if (!ent) {
        std::free(copy);
        return -1;
    }
    auto held = owner.find(address);
    if (held != owner.end() && held->second != k) {
        // The address moves to the new host and its former holder loses its whole record: if X
        // held A and Y is now added with A, X leaves the table.
        h_removeEnt_(tab, h_findEnt_(tab, held->second.c_str()));
        owner.erase(held);
    }
    // The map entry for this host's old address must go before the value is freed, because
    // firstAddress reads that value. Moving a host from A to C removes A from the map, and C is
    // added below.
    if (ent->value) owner.erase(std::string(firstAddress(static_cast<const char *>(ent->value))));
    std::free(ent->value);
    ent->value = copy;
    owner[address] = k;
    return 0;
}

// Merges the file into the table: nothing is cleared first, so hosts that the file no longer lists
// stay. Each line holds a name, an address and an optional second address, and further words are
// ignored.
void loadRegHostsCacheFile(const char *path) {
    static const char *fname = "loadRegHostsCacheFile";
    initRegHostsCacheTab();
    if (!path) return;
    std::FILE *f = plat::fsFopen(path, "r");
    if (!f) {
        if (ns_logClassOn_(LC_TRACE))
            ns_logf_(LOG_DEBUG, "%s: %s(%s) failed, %m.", fname, "fopen", path);
        return;
    }
    char *line = nullptr;
    std::size_t cap = 0;
    while (ns_readLine_(f, &line, &cap)) {
        std::vector<std::string_view> words = splitWords(line);
        if (words.empty()) continue;
        std::string name(words[0]);
        if (words.size() < 2) {
            if (ns_logClassOn_(LC_TRACE))
                ns_logf_(LOG_DEBUG, "%s: Bad record at line for host <%s>, ignored", fname,
                         name.c_str());
            continue;
        }
        std::string a1(words[1]), a2(words.size() > 2 ? words[2] : std::string_view());
        // The result is ignored on purpose of the loop: a refused record is skipped and the
        // following lines are still loaded.
        addRegHostsCacheRecord(name.c_str(), a1.c_str(), a2.empty() ? nullptr : a2.c_str());
    }
    std::free(line);
    std::fclose(f);
}

// Reloads the cache file only when its time, size or inode differs from the last load. Returns 1
// after a reload, and 0 when nothing changed or the file cannot be examined.
int setLastModifiedTime4RegHostsCache(const char *path) {
    static const char *fname = "setLastModifiedTime4RegHostsCache";
    if (!path) return 0;
    struct stat st {};
    if (plat::fsStat(path, &st) != 0) {
        if (ns_logClassOn_(LC_EXEC | LC_TRACE))
            ns_logf_(LOG_DEBUG2, "%s: stat failed on file: %s", fname, path);
        return 0;
    }
    HostCacheTab &t = hostCache();
    if (t.loaded && st.st_mtim.tv_sec == t.loadedMtime.tv_sec &&
        st.st_mtim.tv_nsec == t.loadedMtime.tv_nsec && st.st_size == t.loadedSize &&
        st.st_ino == t.loadedIno)
        return 0;
    // The file's state is noted before reading, so a change made during the load shows up as a
    // difference at the next call and causes another load.
    t.loaded = true;
    t.loadedMtime = st.st_mtim;
    t.loadedSize = st.st_size;
    t.loadedIno = st.st_ino;
    loadRegHostsCacheFile(path);
    if (ns_logClassOn_(LC_TRACE)) {
        char when[64] = "";
        std::time_t m = st.st_mtime;
        formatTimeText(0, 1, &m, when, sizeof when);
        ns_logf_(LOG_DEBUG, "%s: File <%s> is updated at <%s>", fname, path, when);
    }
    return 1;
}

addrinfo *getAddrFromRegHostsCacheFilebyName(const char *name) {
    static const char *fname = "getAddrFromRegHostsCacheFilebyName";
    if (ns_logClassOn_(LC_TRACE))
        ns_logf_(LOG_DEBUG, "%s: entering... for <%s>", fname, name ? name : "");
    if (!name) return nullptr;
    initRegHostsCacheTab();
    // The name is looked up as given, whereas records are keyed by the result of
    // unifyOfficialName.
    HashEnt *ent = h_findEnt_(&hostCache().entries, name);
    const char *value = ent ? static_cast<const char *>(ent->value) : nullptr;
    if (!value || !*value) {
        if (ns_logClassOn_(LC_EXEC | LC_TRACE))
            ns_logf_(LOG_DEBUG2, "%s: Could not get addr in hostcache FILE for %s", fname, name);
        return nullptr;
    }
    std::string a(firstAddress(value));
    sockaddr_storage ss{};
    if (sockaddr_pton(&ss, a.c_str()) < 0) {
        if (ns_logClassOn_(LC_TRACE))
            ns_logf_(LOG_ERR, "%s: sockaddr_pton() failed for <%s>", fname, a.c_str());
        return nullptr;
    }
    char *canon = unifyOfficialName(name);
    if (!canon) return nullptr;
    // newFileNode makes its own copy of the name, so canon is freed here whether or not a node
    // came back.
    addrinfo *node = newFileNode(ss, canon, fname);
    std::free(canon);
    return node;
}

int getNiFromRegHostsCacheFileBySockaddr(const sockaddr *addr, char *buf, int len) {
    static const char *fname = "getNiFromRegHostsCacheFileBySockaddr";
    char text[INET6_ADDRSTRLEN + 16];
    if (ns_logClassOn_(LC_TRACE))
        ns_logf_(LOG_DEBUG, "%s: entering... for <%s>", fname,
                 addr && sockaddr_ntop(addr, text, sizeof text, 1) ? text : "unknown");
    if (!addr || (addr->sa_family != AF_INET && addr->sa_family != AF_INET6) || !buf || len < 1)
        return -1;
    if (!sockaddr_ntop(addr, text, sizeof text, 0)) {
        ns_logf_(LOG_INFO, "%s: sockaddr_pton() failed", fname);
        return -1;
    }
    initRegHostsCacheTab();
    // The map is keyed by address text, so the lookup needs no table scan but succeeds only if the
    // record spells the address as sockaddr_ntop does. Second addresses are not in the map and are
    // not found.
    auto held = hostCache().owner.find(text);
    if (held == hostCache().owner.end()) return -1;
    std::snprintf(buf, static_cast<std::size_t>(len), "%s", held->second.c_str());
    return 0;
}

int dumpRegHostsCacheFile() {
    static const char *fname = "dumpRegHostsCacheFile";
    const char *path = getRegHostsCacheFileName();
    if (!path) return -1;
    // Together with the process id this gives each dump its own temporary name, which O_EXCL needs
    // in order to create the file.
    static unsigned serial = 0;
    std::string tmp =
        std::string(path) + ".tmp" + std::to_string(::getpid()) + "." + std::to_string(++serial);
    // A fresh file beside the old one, renamed over it: readers never see a partial file, and a
    // planted link is never followed.
    int fd = plat::fsOpen(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    std::FILE *f = fd >= 0 ? ::fdopen(fd, "w") : nullptr;
    if (!f) {
        // The close and the removal may change errno, which the %m in the log line reports, so it
        // is saved and put back.
        int e = errno;
        if (fd >= 0) {
            ::close(fd);
            plat::fsRemove(tmp.c_str());
        }
        errno = e;
        if (ns_logClassOn_(LC_TRACE))
            ns_logf_(LOG_DEBUG, "%s: %s(%s) failed, %m.", fname, "fopen", path);
        return -1;
    }
    ::fchmod(fd, 0644);
    bool ok = true;
    initRegHostsCacheTab();
    HashIter it;
    // Each line has the form loadRegHostsCacheFile reads; a value with two addresses already
    // contains the tab between them. After a failed write, ok stays false and no more lines are
    // written.
    for (HashEnt *e = h_iterStart_(&hostCache().entries, &it); e; e = h_iterNext_(&it))
        ok = ok && std::fprintf(f, "%s\t%s\n", e->key,
                                e->value ? static_cast<const char *>(e->value) : "") >= 0;
    // fclose comes first in the expression so that the file is closed even after a failed write.
    // Its result counts too, because buffered data may fail to reach the file only now.
    ok = (std::fclose(f) == 0) && ok;
    // The rename happens only after a complete write and close, so on failure the old cache file
    // stays as it was and the temporary one is removed.
    if (!ok || plat::fsRename(tmp.c_str(), path) != 0) {
        if (ns_logClassOn_(LC_TRACE))
            ns_logf_(LOG_DEBUG, "%s: %s(%s) failed, %m.", fname, "fopen", path);
        plat::fsRemove(tmp.c_str());
        return -1;
    }
    return 0;
}

}  // namespace qrn
