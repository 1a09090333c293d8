// The client of the service pipes.
#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "plat/pipe.h"
#include "winnt/secdesc.h"

namespace qrn {

namespace {

constexpr std::size_t kMaxText = 1020;
constexpr std::size_t kReplySize = 1024;

// Reads one decimal int at *p (leading blanks and a sign as %d takes them) and moves *p past
// it; false when there is none or it does not fit an int.
bool readInt(const char **p, int *out) {
    char *end = nullptr;
    errno = 0;
    long v = std::strtol(*p, &end, 10);
    if (end == *p || errno == ERANGE || v < INT_MIN || v > INT_MAX) return false;
    *out = static_cast<int>(v);
    *p = end;
    return true;
}

}  // namespace

int callServicePipe(const char *host, const char *service, int type, const char *text,
                    char *reply) {
    if (text == nullptr) text = "";
    if (strlen(text) > kMaxText) return 12;
    if (host == nullptr || *host == '\0') host = ".";
    if (service == nullptr) service = "";
    std::string name = std::string("\\\\") + host + "\\pipe\\" + service +
                       ((type == 3 || type == 30) ? ".passwdnpp" : ".srvnpp");
    for (char &c : name)
        if (c == ' ') c = '_';

    plat::HANDLE pipe;
    for (;;) {
        pipe = plat::CreateFileA(name.c_str(), plat::GENERIC_READ | plat::GENERIC_WRITE, 0, nullptr,
                                 plat::OPEN_EXISTING, 0, 0);
        if (pipe != plat::INVALID_HANDLE_VALUE) break;
        if (plat::GetLastError() != plat::ERROR_PIPE_BUSY ||
            !plat::WaitNamedPipeA(name.c_str(), plat::NMPWAIT_USE_DEFAULT_WAIT))
            return 9;
    }
    int result = 0;
    plat::DWORD mode = plat::PIPE_READMODE_MESSAGE;
    // The request is sized from its formatted length, its NUL included.
    int len = snprintf(nullptr, 0, "%d %s", type, text);
    std::vector<char> request(static_cast<std::size_t>(len > 0 ? len : 0) + 1);
    snprintf(request.data(), request.size(), "%d %s", type, text);
    // One byte more than a reply may hold, so that a longer one shows as such.
    char answer[kReplySize + 1];
    plat::DWORD written = 0, got = 0;
    if (!plat::SetNamedPipeHandleState(pipe, &mode, nullptr, nullptr) ||
        !plat::WriteFile(pipe, request.data(), static_cast<plat::DWORD>(request.size()), &written,
                         nullptr)) {
        result = 10;
    } else {
        plat::BOOL ok = plat::ReadFile(pipe, answer, sizeof answer, &got, nullptr);
        // A reply that does not fit the caller's 1024 bytes with its NUL is a failed read.
        bool fits = ok && got > 0 &&
                    (got < kReplySize || (got == kReplySize && answer[kReplySize - 1] == '\0'));
        if (!fits) {
            result = 10;
        } else {
            answer[got] = '\0';
            const char *at = answer;
            int code = 0, status = 0;
            if (!readInt(&at, &code) || !readInt(&at, &status) || code != 4)
                result = 11;
            else
                result = status == 8 ? 0 : status;
            if (reply != nullptr) memcpy(reply, answer, std::min<std::size_t>(got + 1, kReplySize));
        }
    }
    // The request and the answer may hold password texts.
    explicit_bzero(request.data(), request.size());
    explicit_bzero(answer, sizeof answer);
    plat::CloseHandle(pipe);
    return result;
}

}  // namespace qrn
