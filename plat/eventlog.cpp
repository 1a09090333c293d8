/*
 * Appends events to the text file "eventlog" under the state root and parses that file back into
 * entries. A caller first gets a source handle, which holds just the source's name, then reports
 * through it and finally closes it. Nothing stays open between calls: a report builds the whole
 * line in memory, then opens, writes and closes the file. The escaping on the write side and the
 * unescaping on the read side must stay exact inverses, since raw TAB and LF are the file's only
 * structure.
 */
#include "plat/eventlog.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "plat/sec_db.h"
#include "plat/sync.h"

namespace plat {

namespace {

struct SourceObj : KernelObject {
    bool signalled(const void *) const override { return false; }
    std::string name;
};

// The variable is read at every call, so a changed root takes effect at once; an empty result
// means there is no root.
std::string eventlogFile() {
    const char *root = getenv("PLAT_ROOT");
    if (root == nullptr || *root == '\0') return std::string();
    return std::string(root) + "/eventlog";
}

// A null text adds nothing, so a null string pointer in a report becomes an empty field.
void escapeInto(std::string &out, const char *text) {
    for (const char *p = text ? text : ""; *p; ++p) {
        switch (*p) {
            case '\\':
                out += "\\\\";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\n':
                out += "\\n";
                break;
            default:
                out += *p;
        }
    }
}

// One left-to-right pass, so an escaped backslash followed by t gives a backslash and a t, not a
// TAB. A lone backslash at the end is kept.
std::string unescape(const std::string &s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\\' && i + 1 < s.size()) {
            char c = s[++i];
            out += c == 't' ? '\t' : c == 'n' ? '\n' : c;
        } else {
            out += s[i];
        }
    }
    return out;
}

}  // namespace

HANDLE RegisterEventSourceA(const char *server, const char *source) {
    DWORD code = 0;
    if (injectedFault("RegisterEventSourceA", &code)) return SetLastError(code), HANDLE(0);
    if (source == nullptr) return SetLastError(ERROR_INVALID_PARAMETER), HANDLE(0);
    if (server != nullptr && *server != '\0' && strcmp(server, ".") != 0 &&
        strcasecmp(server, secdb::computerName().c_str()) != 0)
        return SetLastError(ERROR_BAD_NETPATH), HANDLE(0);
    if (eventlogFile().empty()) return SetLastError(ERROR_NOT_READY), HANDLE(0);
    auto obj = std::make_shared<SourceObj>();
    obj->name = source;
    return insertHandle(obj, false);
}

BOOL ReportEventA(HANDLE source, WORD type, WORD category, DWORD id, PSID user, WORD numStrings,
                  DWORD, const char **strings, void *) {
    DWORD code = 0;
    if (injectedFault("ReportEventA", &code)) return SetLastError(code), FALSE;
    auto obj = std::dynamic_pointer_cast<SourceObj>(lookupHandle(source));
    // The cast also gives null for a handle of another kind of object.
    if (!obj) return SetLastError(ERROR_INVALID_HANDLE), FALSE;
    if (numStrings > 0 && strings == nullptr) return SetLastError(ERROR_INVALID_PARAMETER), FALSE;
    std::string file = eventlogFile();
    if (file.empty()) return SetLastError(ERROR_NOT_READY), FALSE;
    char head[64];
    std::string line = "Application\t";
    escapeInto(line, obj->name.c_str());
    snprintf(head, sizeof head, "\t%u\t0x%08X\t%u\t", type, id, category);
    line += head;
    // The TAB that ends head has already opened this field, so a missing or invalid SID leaves it
    // empty and the strings keep their places.
    if (user != nullptr && IsValidSid(user)) line += secdb::sidText(user);
    for (WORD i = 0; i < numStrings; ++i) {
        line += '\t';
        escapeInto(line, strings[i]);
    }
    line += '\n';
    int fd = open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) return setLastErrorFromErrno(errno), FALSE;
    // One write per entry: appends of other processes never interleave inside it.
    ssize_t n = write(fd, line.data(), line.size());
    // Saved first, because close may overwrite errno.
    int e = errno;
    close(fd);
    // A short write sets no errno, so it is reported as a full disk.
    if (n != static_cast<ssize_t>(line.size()))
        return setLastErrorFromErrno(n < 0 ? e : ENOSPC), FALSE;
    return TRUE;
}

BOOL DeregisterEventSource(HANDLE source) {
    if (!std::dynamic_pointer_cast<SourceObj>(lookupHandle(source)))
        return SetLastError(ERROR_INVALID_HANDLE), FALSE;
    return CloseHandle(source);
}

std::vector<EventlogEntry> eventlogRead() {
    std::vector<EventlogEntry> out;
    std::string file = eventlogFile();
    if (file.empty()) return out;
    FILE *f = fopen(file.c_str(), "re");
    if (f == nullptr) return out;
    std::string line;
    int c;
    while ((c = fgetc(f)) != EOF) {
        if (c != '\n') {
            line += static_cast<char>(c);
            continue;
        }
        // Splitting comes before unescaping: a TAB inside a field is still written as two
        // characters here, so a raw TAB is a separator.
        std::vector<std::string> fields;
        size_t start = 0;
        for (;;) {
            size_t t = line.find('\t', start);
            fields.push_back(
                line.substr(start, t == std::string::npos ? std::string::npos : t - start));
            if (t == std::string::npos) break;
            start = t + 1;
        }
        // Six fields are fixed and the strings follow, so a line with fewer is skipped. A last
        // line without its LF never gets here.
        if (fields.size() >= 6) {
            EventlogEntry e{unescape(fields[0]),
                            unescape(fields[1]),
                            atoi(fields[2].c_str()),
                            static_cast<DWORD>(strtoul(fields[3].c_str(), nullptr, 16)),
                            atoi(fields[4].c_str()),
                            fields[5],
                            {}};
            for (size_t i = 6; i < fields.size(); ++i) e.strings.push_back(unescape(fields[i]));
            out.push_back(std::move(e));
        }
        line.clear();
    }
    fclose(f);
    return out;
}

}  // namespace plat
