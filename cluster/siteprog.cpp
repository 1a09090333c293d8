// Runners of the site's external programs and the external authentication environment.
#include "cluster/siteprog.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/confenv.h"
#include "base/error.h"
#include "base/log.h"
#include "base/strutil.h"
#include "net/fdio.h"
#include "plat/fs.h"
#include "plat/proc.h"
#include "plat/sync.h"
#include "winnt/auth.h"
#include "winnt/identity.h"
#include "winnt/posix.h"
#include "winnt/proc.h"
#include "winnt/signal.h"
#include "winnt/thrwrap.h"

namespace qrn {

namespace {

// Step by which the output buffer in getEData grows, and the size asked for the input pipe in
// runKxec.
constexpr int kChunk = 16384;
constexpr int kSigChild = 14;
constexpr int kUserMax = 40;

// The text is owned here; getEData frees it at the start of its next run, so a caller that needs
// it longer must copy it.
lenData g_abortMsg{0, nullptr};

// The six variables in the order they are set.
constexpr const char *kKvauthVars[] = {"QRN_KVAUTH_CLIENT",   "QRN_KVAUTH_SERVER",
                                       "QRN_KVAUTH_AUX_DATA", "QRN_KVAUTH_AUX_STATUS",
                                       "QRN_KVAUTH_AUX_PASS", "QRN_KVAUTH_CHUNK"};

bool traceOrData() {
    return (getLogClassMask() & (LC_TRACE | LC_AUTH)) != 0;
}
bool trace() {
    return (getLogClassMask() & LC_TRACE) != 0;
}

// Any failure of the stat counts as absent. The callers log errno with %m afterwards, so nothing
// may disturb it in between.
bool exists(const std::string &path) {
    struct stat st;
    return plat::fsStat(path.c_str(), &st) == 0;
}

// "dir/name", or the bare name for an empty dir.
std::string inDir(const char *dir, const char *name) {
    if (dir == nullptr || *dir == '\0') return name;
    return std::string(dir) + "/" + name;
}

// Never null, so the callers can build a std::string from it directly.
const char *serverDir() {
    const char *d = paramValue(QRN_SERVERDIR);
    return d ? d : "";
}

// The first existing file of the names; empty when none exists (errno from the last stat).
std::string findFirst(const char *dir, bool useServerDir, const char *const *names, int count,
                      std::string *first, std::string *last) {
    // The order of the names is the order of preference. *first gets the first candidate and *last
    // the latest one tried, so that the log can name a path even when nothing was found.
    for (int i = 0; i < count; ++i) {
        std::string p =
            useServerDir ? std::string(serverDir()) + "/" + names[i] : inDir(dir, names[i]);
        if (i == 0 && first) *first = p;
        if (last) *last = p;
        if (exists(p)) return p;
    }
    return std::string();
}

// Exited with exactly this code, or ended by a signal.
bool aborted(int status, const char *value) {
    // The low byte holds the signal and the bits above it the exit code: an exit with 3 arrives as
    // 0x300 and matches the text "3". A death by a signal counts whatever the text says.
    if ((status & 0xff) != 0) return true;  // the local signal number of a death by a signal
    char *end = nullptr;
    errno = 0;
    long want = std::strtol(value, &end, 10);
    // A text that is not wholly a decimal number, such as "3x", matches no exit code.
    if (end == value || *end != '\0' || errno == ERANGE) return false;
    unsigned code = static_cast<unsigned>(status) >> 8;
    return want >= 0 && static_cast<unsigned long>(want) == code;
}

// Ignores SIGPIPE for its lifetime: a child that ends before it read its input turns the
// write into a short write instead of ending the caller.
class PipeSignalGuard {
public:
    // The signal disposition belongs to the whole process, so the guard should live no longer than
    // the write it covers.
    PipeSignalGuard() {
        struct sigaction ign {};
        ign.sa_handler = SIG_IGN;
        ::sigemptyset(&ign.sa_mask);
        // If the change fails there is no former action to put back, and the destructor does
        // nothing.
        saved_ = ::sigaction(SIGPIPE, &ign, &old_) == 0;
    }
    ~PipeSignalGuard() {
        if (saved_) ::sigaction(SIGPIPE, &old_, nullptr);
    }
    // A copy would restore the old action a second time, possibly while another guard is active.
    PipeSignalGuard(const PipeSignalGuard &) = delete;
    PipeSignalGuard &operator=(const PipeSignalGuard &) = delete;

private:
    struct sigaction old_ {};
    bool saved_ = false;
};

// The common part of runKsub and runMKsub_. A null dir means the server directory and no argument;
// any other dir adds "-r". Returns -1 when no candidate exists and -2 for every failure of the run
// itself, including an abort, whose text is then found through getEDataAbortMsg.
int runFilter(const char *fn, lenData *out, const char *dir, const char *const *names, int count,
              const char *missingText) {
    std::string first, last;
    bool fromServer = dir == nullptr;
    std::string path = findFirst(dir, fromServer, names, count, &first, &last);
    // The fourth letter of fn tells the two callers apart: 'M' in "runMKsub_", 'K' in "runKsub".
    if (trace())
        qn_log(LOG_DEBUG, "%s(): %s=<%s>", fn, fn[3] == 'M' ? "mksub" : "ksub", first.c_str());
    if (path.empty()) {
        if (trace()) {
            if (missingText)
                qn_log(LOG_DEBUG, "%s(): stat(%s) failed: %m", fn, missingText);
            else
                qn_log(LOG_DEBUG, "%s: stat(%s) failed: %m", fn, last.c_str());
        }
        qnerrno = QNE_SITE_PROG_ACCESS;
        return -1;
    }
    // An argument vector needs writable text, hence a local array instead of a literal.
    char r[] = "-r";
    char *argv[] = {path.data(), dir ? r : nullptr, nullptr};
    if (runEClient(out, argv, nullptr) != 0) {
        if (missingText) qn_log(LOG_ERR, "%s(): runEClient <%s>", fn, path.c_str());
        return -2;
    }
    return 0;
}

}  // namespace

int runKsub(lenData *out, const char *dir) {
    static const char *const names[] = {"ksub.exe", "ksub.bat"};
    return runFilter("runKsub", out, dir, names, 2, nullptr);
}

// The last argument sets the name shown in the trace when no file is found, and also turns on an
// error entry for a failed run, which runKsub leaves out.
int runMKsub_(lenData *out, const char *dir) {
    static const char *const names[] = {"mksub.exe", "mksub.bat", "mksub.cmd"};
    return runFilter("runMKsub_", out, dir, names, 3, "mksub.cmd");
}

// The user name is not read by getEData, so the lookup acts as a condition for the run: no name,
// no program.
int runEClient(lenData *out, char **argv, kvauthEnv *env) {
    char user[kUserMax];
    if (getQRNUser_(user, sizeof user) != 0) {
        // A more exact error left by the lookup is kept.
        if (qnerrno == 0) qnerrno = QNE_BAD_USER;
        return -1;
    }
    return getEData(out, argv, user, 0, env);
}

void getEDataSigHandler(int) {}

lenData *getEDataAbortMsg() {
    return &g_abortMsg;
}

// Starts the program, reads its output up to the end, waits for it and then decides by its status
// whether the text is the result or an abort message. Reading comes before waiting because a
// program with more output than the pipe holds would block, and waiting first would never end.
int getEData(lenData *out, char **argv, const char *, int, kvauthEnv *env) {
    static const char *fn = "getEData";
    std::free(g_abortMsg.data);
    g_abortMsg = lenData{0, nullptr};
    if (out == nullptr || argv == nullptr || argv[0] == nullptr) {
        qnerrno = QNE_BAD_ARGS;
        return -1;
    }
    // Emptied before anything else can fail, so a caller may free out->data after a failed run, as
    // runKGroup does.
    out->len = 0;
    out->data = nullptr;
    // From here on, each way out has to call restore.
    std::intptr_t oldSig =
        procSignal_(kSigChild, reinterpret_cast<std::intptr_t>(&getEDataSigHandler));
    auto restore = [&] { procSignal_(kSigChild, oldSig); };

    plat::HANDLE w = 0, r = 0;
    procRecord rec{};
    if (createPipes(argv, &w, &r, &rec, env) != 0) {
        qn_log(LOG_ERR, "%s: %s() failed. %M.", fn, "createPipes");
        restore();
        qnerrno = QNE_PIPE;
        return -1;
    }
    int fd = static_cast<int>(r);  // a pipe handle is its descriptor
    // Nothing is sent to the program through this handle.
    plat::CloseHandle(w);

    int status = 0;
    int size = kChunk;
    // The extra byte is for the closing NUL, which must fit even when the output fills the buffer
    // exactly.
    char *buf = static_cast<char *>(std::malloc(static_cast<std::size_t>(size) + 1));
    int used = 0;
    bool noMemory = buf == nullptr;
    if (noMemory && traceOrData()) qn_log(LOG_DEBUG, "%s: malloc failed: %m", fn);
    while (!noMemory) {
        // The buffer grows from 16384 to 32768, then 49152 and so on. The check stops before size
        // and its extra byte would pass the range of an int.
        if (used == size) {
            if (size > INT32_MAX - kChunk - 1) {
                noMemory = true;
                break;
            }
            // Kept apart from buf, because a failed realloc leaves the old block allocated and it
            // still has to be freed.
            char *grown =
                static_cast<char *>(std::realloc(buf, static_cast<std::size_t>(size) + kChunk + 1));
            if (grown == nullptr) {
                if (traceOrData()) qn_log(LOG_DEBUG, "%s: realloc failed: %m", fn);
                noMemory = true;
                break;
            }
            buf = grown;
            size += kChunk;
        }
        ssize_t n = ::read(fd, buf + used, static_cast<std::size_t>(size - used));
        // A pipe delivers output in pieces of any size; a count below the request is normal, and
        // only 0 means the end.
        if (n > 0) {
            used += static_cast<int>(n);
            continue;
        }
        if (n == 0) break;
        if (traceOrData()) qn_log(LOG_DEBUG, "%s: read error: %m", fn);
        if (errno == EINTR) continue;
        // Other read errors end the loop but not the run: what has arrived so far is treated as
        // the output.
        qn_log(LOG_ERR, "%s: <%s> read(%d): %m", fn, argv[0], size - used);
        break;
    }
    // Closed before the wait: after a read error the program might still be writing, and with no
    // reader left it cannot block on a full pipe.
    plat::CloseHandle(r);
    // The program may still be running here, so it is ended first and then waited for, which keeps
    // it from remaining as a zombie.
    if (noMemory) {
        std::free(buf);
        plat::TerminateProcess(rec.hProcess, 1);
        procWaitChld_(rec.pid, &status, nullptr, 0);
        restore();
        qnerrno = QNE_NO_MEM;
        return -1;
    }
    buf[used] = '\0';
    procWaitChld_(rec.pid, &status, nullptr, 0);
    restore();

    // No output is reported as a null pointer with length 0, not as an empty text.
    if (used == 0) {
        std::free(buf);
        buf = nullptr;
    }
    // Without the variable the status has no influence: a program that exits with an error code or
    // dies by a signal still yields 0 and its output.
    const char *abortValue = std::getenv("WYT_SUB_ABORT_VALUE");
    if (abortValue == nullptr || !aborted(status, abortValue)) {
        out->len = used;
        out->data = buf;
        return 0;
    }
    // Without output the abort message stays at length 0 with a null pointer, as reset at the
    // start.
    if (buf == nullptr) return -1;
    g_abortMsg.data = static_cast<char *>(std::malloc(static_cast<std::size_t>(used) + 1));
    if (g_abortMsg.data == nullptr) {
        qn_log(LOG_ERR, "%s: malloc failed: %m", fn);
        std::free(buf);
        qnerrno = QNE_NO_MEM;
        return -1;
    }
    // The copy takes the NUL along, while len does not count it.
    std::memcpy(g_abortMsg.data, buf, static_cast<std::size_t>(used) + 1);
    g_abortMsg.len = used;
    std::free(buf);
    return -1;
}

// Feeds data to the program through a pipe and waits for its end. The exit status is collected but
// not judged, so 0 means that the program was started and has finished, not that it succeeded.
int runKxec(const char *option, int id, const lenData *data, const char *dir) {
    static const char *fn = "runKxec";
    bool remote = option != nullptr && std::strcmp(option, "-r") == 0;
    // dir counts only together with "-r"; with any other option the program comes from the server
    // directory.
    const char *place = remote && dir != nullptr ? dir : serverDir();
    bool bare = remote && dir != nullptr && *dir == '\0';
    std::string exe = bare ? "kxec.exe" : std::string(place) + "/kxec.exe";
    std::string bat = bare ? "kxec.bat" : std::string(place) + "/kxec.bat";
    int len = data ? data->len : 0;
    if (trace())
        qn_log(LOG_DEBUG,
               "%s: kxec path, option and data length of job/task <%d> are <%s>, <%s> "
               "and <%d>",
               fn, id, exe.c_str(), option ? option : "", len);
    std::string path = exists(exe) ? exe : exists(bat) ? bat : std::string();
    if (path.empty()) {
        if (trace())
            qn_log(LOG_DEBUG, "%s: Job/task <%d> kxec will not be run, stat(%s) failed: %m", fn, id,
                   bat.c_str());
        qnerrno = QNE_SITE_PROG_ACCESS;
        return -1;
    }
    char r[] = "-r";
    char *argv[] = {path.data(), remote ? r : nullptr, nullptr};

    // The last member makes both pipe ends inheritable, which the program needs for its input; the
    // write end is then replaced by one that is not inherited.
    plat::SECURITY_ATTRIBUTES sa{sizeof(plat::SECURITY_ATTRIBUTES), nullptr, 1};
    plat::HANDLE inR = 0, inW = 0;
    if (!plat::CreatePipe(&inR, &inW, &sa, kChunk)) {
        qnerrno = QNE_PIPE;
        return -1;
    }
    // The write end stays with us, or the program would never see the end of its input.
    if (dupHandleNoInherit_(&inW) != 0) {
        plat::CloseHandle(inR);
        plat::CloseHandle(inW);
        qnerrno = QNE_PIPE;
        return -1;
    }
    std::intptr_t oldSig = procSignal_(kSigChild, 0);
    // The two arrays run in parallel: one flag and one handle for each of the nStd entries.
    int flags[1] = {kStdInputBit};
    plat::HANDLE handles[1] = {inR};
    procStartBlock block{};
    block.nStd = 1;
    block.stdFlags = flags;
    block.stdHandles = handles;
    procRecord rec{};
    int cc = procStart_(argv, nullptr, 0, &block, &rec);
    if (cc != 0) {
        qn_log(LOG_ERR, "%s: procStart_ failed cc=%d error=%d: %N", fn, cc,
               static_cast<int>(plat::GetLastError()));
        plat::CloseHandle(inR);
        plat::CloseHandle(inW);
        procSignal_(kSigChild, oldSig);
        qnerrno = QNE_FORK;
        return -1;
    }
    // With our copy closed, the program holds the reading side. Should it end early, the write
    // below fails instead of blocking on a full pipe.
    plat::CloseHandle(inR);
    if (len > 0 && data->data != nullptr) {
        PipeSignalGuard guard;
        int fd = static_cast<int>(inW);
        int done = 0;
        // One write may be cut short by a signal; the rest follows.
        while (done < len) {
            int n = b_write_fix(fd, data->data + done, len - done);
            if (n > 0) {
                done += n;
                continue;
            }
            if (errno == EINTR) continue;
            break;
        }
        // With "-p" an input that was not read to its end is accepted silently; otherwise it is
        // logged, but the result stays 0.
        if (done != len && !(option != nullptr && std::strcmp(option, "-p") == 0))
            qn_log(LOG_ERR, "%s: %s(%d) failed, %m.", fn, "b_write_fix", len);
    }
    // Must come before the wait: a program that reads up to the end of its input would otherwise
    // never finish, and neither would we.
    plat::CloseHandle(inW);
    int status = 0;
    procWaitChld_(rec.pid, &status, nullptr, 0);
    procSignal_(kSigChild, oldSig);
    return 0;
}

// errText is written only when neither program file exists; other failures go to the log, and
// empty output returns NULL without an entry. The text returned is the buffer getEData allocated,
// handed on to the caller.
char *runKGroup(const char *a, const char *b, char **errText) {
    static const char *fn = "runKGroup";
    std::string path = std::string(serverDir()) + "/kgroup.exe";
    char user[kUserMax];
    int uid = getuid();
    const char *manager = std::getenv("WYT_MANAGERID");
    if (uid == 0 && manager != nullptr) {
        if (getQRNUserByUid_(uid, user, sizeof user) != 0) {
            qn_log(LOG_ERR, "%s: %s(%d) failed. %M.", fn, "getQRNUserByUid_", uid);
            return nullptr;
        }
    } else if (getQRNUser_(user, sizeof user) != 0) {
        qn_log(LOG_ERR, "%s: %s() failed. %M.", fn, "getQRNUser_");
        return nullptr;
    }
    if (!exists(path)) {
        path = std::string(serverDir()) + "/kgroup.bat";
        if (!exists(path)) {
            // Saved at once, since the calls that follow may change errno.
            int e = errno;
            if (errText == nullptr) {
                qn_log(LOG_ERR, "%s: <%s> failed: %m", fn, path.c_str());
            } else {
                const char *why = std::strerror(e);
                // The first snprintf only measures the text, without its NUL; the second one fills
                // a block of that length plus one. If the block cannot be had, *errText becomes
                // null.
                int n = std::snprintf(nullptr, 0, "Checking file %s, %s", path.c_str(), why);
                char *t = n >= 0 ? static_cast<char *>(std::malloc(static_cast<std::size_t>(n) + 1))
                                 : nullptr;
                if (t)
                    std::snprintf(t, static_cast<std::size_t>(n) + 1, "Checking file %s, %s",
                                  path.c_str(), why);
                *errText = t;
            }
            return nullptr;
        }
    }
    // A null a or b becomes an empty argument, because a null pointer would end the argument list
    // there.
    char *argv[] = {path.data(), const_cast<char *>(a ? a : ""), const_cast<char *>(b ? b : ""),
                    nullptr};
    lenData out{0, nullptr};
    if (getEData(&out, argv, user, 0, nullptr) != 0) {
        qn_log(LOG_ERR, "%s: %s(%s) failed, %m.", fn, "getEData", path.c_str());
        std::free(out.data);
        return nullptr;
    }
    if (out.len <= 0) {
        std::free(out.data);
        return nullptr;
    }
    return out.data;
}

// The values stand in the same order as kKvauthVars and must be changed together with it. A
// missing field is still set, to an empty text, so that no value from an earlier call shows
// through.
void setKvauthEnv(kvauthEnv *env) {
    if (env == nullptr) return;
    const char *values[] = {env->client,    env->server,  env->auxData,
                            env->auxStatus, env->auxPass, env->chunk};
    for (int i = 0; i < 6; ++i) putEnv(kKvauthVars[i], values[i] ? values[i] : "");
}

// Variables that are not set are passed over, so it may be called without a setKvauthEnv before
// it.
void clearKvauthEnv() {
    for (const char *name : kKvauthVars) {
        // The value lives in the text putEnv handed to the environment: wipe it before the
        // variable goes, so that no copy of a secret stays behind in the heap.
        if (char *v = std::getenv(name)) explicit_bzero(v, std::strlen(v));
        ::unsetenv(name);
    }
}

}  // namespace qrn
