// The two word-list readers: host names (resolved unless they name a cluster) and plain names.
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/confread.h"
#include "base/error.h"
#include "base/nomem.h"
#include "cluster/kodquery.h"
#include "cluster/siteprog.h"
#include "net/ns.h"

namespace qrn {

namespace {

constexpr std::size_t kNameMax = 64;
constexpr std::size_t kRangeMax = 4095;

// A process-wide list of heap texts, rebuilt by every call of its reader.
struct NameList {
    char **names = nullptr;
    int count = 0;
    int capacity = 0;

    // Ends every pointer handed out by the reader that uses this list.
    void clear() {
        for (int i = 0; i < count; ++i) std::free(names[i]);
        std::free(names);
        *this = NameList{};
    }
    // Capacity goes 64, 128, 256 and so on. When memory runs out the list keeps its earlier
    // entries intact, so clear can still free them.
    bool add(const std::string &text) {
        if (count == capacity) {
            int want = capacity == 0 ? 64 : capacity * 2;
            if (want < capacity) return false;
            auto *grown = static_cast<char **>(
                std::realloc(names, static_cast<std::size_t>(want) * sizeof(char *)));
            if (grown == nullptr) return false;
            names = grown;
            capacity = want;
        }
        char *copy = static_cast<char *>(std::malloc(text.size() + 1));
        if (copy == nullptr) return false;
        std::memcpy(copy, text.c_str(), text.size() + 1);
        // The count rises only once the copy exists, so clear never meets an unset entry.
        names[count++] = copy;
        return true;
    }
};

NameList g_hostNames;
NameList g_names;

bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// The words of a text as the bracket scanner splits them (blanks inside "[...]" neither end a
// word nor are kept), each whole however long: the caller cuts it, and its rest never becomes
// another word.
template <class F>
bool eachWord(const char *text, F &f) {
    if (text == nullptr) return true;
    const char *p = text;
    for (;;) {
        while (*p && isBlank(*p)) ++p;
        if (*p == '\0') return true;
        std::string word;
        int depth = 0;
        for (; *p; ++p) {
            // "host[1, 2] b" gives the words "host[1,2]" and "b".
            if (isBlank(*p)) {
                if (depth == 0) break;
                continue;
            }
            if (*p == '[') ++depth;
            // A stray "]" is kept as a character but does not push the depth below 0. A "[" that
            // is never closed draws the rest of the text into one word.
            if (*p == ']' && depth > 0) --depth;
            word += *p;
        }
        if (!f(std::move(word))) return false;
    }
}

// False when f refuses a word or memory runs out.
template <class F>
bool forEachWord(const char *text, F f) {
    return noThrow([&] { return eachWord(text, f); }, [] { return false; });
}

}  // namespace

// Cuts, resolves and stores each word in turn. *names is the list itself, not a copy, so the
// caller must not free it. A text without words gives a null list, a count of 0 and success.
int readHostNameFile(const char *text, char ***names, int *count, int *firstUnresolved,
                     int resolve) {
    g_hostNames.clear();
    if (firstUnresolved) *firstUnresolved = 0;
    bool unresolved = false;
    int index = 0;
    bool ok = forEachWord(text, [&](std::string word) {
        // A word with either bracket is taken as a range and is not looked up.
        if (word.find_first_of("[]") != std::string::npos) {
            if (word.size() > kRangeMax) word.resize(kRangeMax);
        } else {
            if (word.size() > kNameMax) word.resize(kNameMax);
            // Only a result of 1 counts as a cluster name; with any other the word is resolved as
            // a host.
            if (resolve && isClusterName(word.c_str()) != 1) {
                char official[kNameMax + 1];
                if (ns_getHostNameByName_(word.c_str(), official, sizeof official) != nullptr) {
                    word = official;
                } else {
                    // An unresolved word stays in the list as given, apart from the cut. In "a bad
                    // c worse", with the second and fourth unresolved, the index reported is 1.
                    if (!unresolved && firstUnresolved) *firstUnresolved = index;
                    unresolved = true;
                }
            }
        }
        ++index;
        return g_hostNames.add(word);
    });
    // Unlike an unresolved name, this delivers nothing: the partial list is freed and the caller's
    // pointer set to null.
    if (!ok) {
        g_hostNames.clear();
        if (names) *names = nullptr;
        if (count) *count = 0;
        qnerrno = QNE_NO_MEM;
        return -1;
    }
    if (names) *names = g_hostNames.names;
    if (count) *count = g_hostNames.count;
    if (unresolved) {
        qnerrno = QNE_BAD_HOST;
        return -1;
    }
    return 0;
}

// Uses its own list, so host names read earlier remain valid. Brackets group words here too, but a
// bracketed word is cut to 64 characters like the others.
int readNameFile(const char *text, char ***names, int *count) {
    g_names.clear();
    bool ok = forEachWord(text, [&](std::string word) {
        if (word.size() > kNameMax) word.resize(kNameMax);
        return g_names.add(word);
    });
    if (!ok) {
        g_names.clear();
        if (names) *names = nullptr;
        if (count) *count = 0;
        qnerrno = QNE_NO_MEM;
        return -1;
    }
    if (names) *names = g_names.names;
    if (count) *count = g_names.count;
    return 0;
}

}  // namespace qrn
