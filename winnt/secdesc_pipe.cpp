// The client of the service pipes.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "plat/pipe.h"
#include "winnt/secdesc.h"

namespace qrn {

namespace {

constexpr std::size_t kMaxText = 1020;
constexpr std::size_t kReplySize = 1024;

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
    char answer[kReplySize];
    plat::DWORD written = 0, got = 0;
    if (!plat::SetNamedPipeHandleState(pipe, &mode, nullptr, nullptr) ||
        !plat::WriteFile(pipe, request.data(), static_cast<plat::DWORD>(request.size()), &written,
                         nullptr)) {
        result = 10;
    } else {
        // At most 1023 bytes are kept, so the answer always ends with a NUL.
        plat::BOOL ok = plat::ReadFile(pipe, answer, sizeof answer - 1, &got, nullptr);
        if ((!ok && plat::GetLastError() != plat::ERROR_MORE_DATA) || got == 0) {
            result = 10;
        } else {
            answer[got] = '\0';
            int code = 0, status = 0;
            if (sscanf(answer, "%d %d", &code, &status) != 2 || code != 4)
                result = 11;
            else
                result = status == 8 ? 0 : status;
            if (reply != nullptr) memcpy(reply, answer, got + 1);
        }
    }
    plat::CloseHandle(pipe);
    return result;
}

}  // namespace qrn
