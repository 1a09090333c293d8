#include "plat/eventlog.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace plat {

namespace {

std::string eventlogFile() {
    const char *root = getenv("PLAT_ROOT");
    if (root == nullptr || *root == '\0') return std::string();
    return std::string(root) + "/eventlog";
}

// Entries are "source\tpriority\ttext\n" with '\\', '\t' and '\n' escaped in source and text.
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

BOOL eventlogAppend(const char *source, int priority, const char *text) {
    std::string file = eventlogFile();
    if (file.empty()) {
        SetLastError(ERROR_NOT_READY);
        return FALSE;
    }
    std::string line;
    escapeInto(line, source);
    line += '\t';
    line += std::to_string(priority);
    line += '\t';
    escapeInto(line, text);
    line += '\n';
    int fd = open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) {
        setLastErrorFromErrno(errno);
        return FALSE;
    }
    // One write per entry: appends of other processes never interleave inside it.
    ssize_t n = write(fd, line.data(), line.size());
    int e = errno;
    close(fd);
    if (n != static_cast<ssize_t>(line.size())) {
        setLastErrorFromErrno(n < 0 ? e : ENOSPC);
        return FALSE;
    }
    return TRUE;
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
        size_t t1 = line.find('\t'), t2 = line.find('\t', t1 + 1);
        if (t1 != std::string::npos && t2 != std::string::npos) {
            out.push_back(EventlogEntry{unescape(line.substr(0, t1)),
                                        atoi(line.substr(t1 + 1, t2 - t1 - 1).c_str()),
                                        unescape(line.substr(t2 + 1))});
        }
        line.clear();
    }
    fclose(f);
    return out;
}

}  // namespace plat
