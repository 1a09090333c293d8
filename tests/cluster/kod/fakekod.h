// Starts the fake load daemon (tests/peers/kod) with a script and reads what it recorded.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace kodtest {

// One line of the daemon's record, with the fields in the order in which messages() reads them.
struct Msg {
    long long ms = 0;
    std::string transport, local, src;
    unsigned code = 0, seq = 0, version = 0, r8 = 0, r16 = 0, length = 0, flags = 0;
    std::string body;  // hex, "-" when empty
    // Turns false when a line holds more than the twelve expected fields.
    bool good = true;
};

class FakeKod {
public:
    // Returns after the daemon has printed its port or the wait for it has ended, so a test can
    // connect at once when port() is not 0.
    FakeKod(const std::string &dir, const std::string &script, bool strict = false)
        : record_(dir + "/kod.record") {
        std::string scriptPath = dir + "/kod.script";
        // The temporary stream is closed at the end of this statement, so the script is complete
        // on disk before the child starts.
        std::ofstream(scriptPath) << script;
        int in[2], out[2];
        if (::pipe(in) != 0 || ::pipe(out) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            ::close(in[1]);
            ::close(out[0]);
            std::string prog = std::string(QRN_BUILD_DIR) + "/peers/kod";
            if (strict)
                ::execl(prog.c_str(), "kod", "--script", scriptPath.c_str(), "--record",
                        record_.c_str(), "--strict", static_cast<char *>(nullptr));
            else
                ::execl(prog.c_str(), "kod", "--script", scriptPath.c_str(), "--record",
                        record_.c_str(), static_cast<char *>(nullptr));
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        // The write end stays open for the life of the object; closing it gives the daemon end of
        // file on its standard input.
        stdin_ = in[1];
        // The 5000 ms apply to each byte of the port line, so a silent child cannot block the
        // test.
        pollfd p{out[0], POLLIN, 0};
        std::string line;
        char c;
        while (::poll(&p, 1, 5000) > 0 && ::read(out[0], &c, 1) == 1 && c != '\n') line += c;
        ::close(out[0]);
        port_ = std::atoi(line.c_str());
    }
    ~FakeKod() {
        if (stdin_ >= 0) ::close(stdin_);
        if (pid_ > 0) {
            // 100 rounds of 20 ms give the daemon about two seconds to leave by itself before it
            // is killed. Both ways reap the child.
            for (int i = 0; i < 100; ++i) {
                if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
                ::usleep(20000);
            }
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    int port() const { return port_; }
    std::vector<Msg> messages() const {
        std::vector<Msg> out;
        // The record is read afresh on each call and shows what has been written so far.
        std::ifstream in(record_);
        for (std::string l; std::getline(in, l);) {
            std::istringstream s(l);
            Msg m;
            s >> m.ms >> m.transport >> m.local >> m.src >> m.code >> m.seq >> m.version >> m.r8 >>
                m.r16 >> m.length >> m.flags >> m.body;
            std::string extra;
            m.good = !(s >> extra);
            out.push_back(m);
        }
        return out;
    }

private:
    std::string record_;
    pid_t pid_ = -1;
    int stdin_ = -1;
    int port_ = 0;
};

}  // namespace kodtest
