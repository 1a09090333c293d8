// Security descriptors, registry values and the service-pipe client.
#include "winnt/secdesc.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "layer_fixture.h"
#include "plat/msg.h"
#include "plat/pipe.h"
#include "tests/support/allocfail.h"

namespace {

using layertest::Layer;
using testing::HasSubstr;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// Checks security descriptors of files and kernel objects, registry values and the client of the
// service pipe. A descriptor is stored by a call or as a written record, read back as a
// secDescInfo and compared, and then has to be released with freeQNSecurityDescriptor. Two tests
// fork processes that rewrite a file's record while the test uses it. The pipe tests run a small
// service on a thread of the same process and compare what it received with what the client
// returned.
class SecDesc : public Layer {
protected:
    // The mode is set with chmod after the file is written, so the umask cannot take bits away
    // from it. The result is the host path, which the descriptor calls are given as it is.
    std::string file(const char *name, mode_t mode) {
        std::string p = root().path(std::string("c/") + name);
        writeFile(p, "x");
        chmod(p.c_str(), mode);
        return p;
    }
};

TEST_F(SecDesc, FileDescriptorFromItsModeBits) {
    // 0640 is read and write for the owner, read for the group and nothing for others. It comes
    // back as two entries, the second of them for Users with read access.
    std::string p = file("f", 0640);
    qrn::secDescInfo *sd = qrn::getQNSecurityDescriptor(nullptr, p.c_str(), qrn::SD_OBJ_FILE);
    ASSERT_NE(sd, nullptr);
    char user[256];
    plat::DWORD size = sizeof user;
    ASSERT_TRUE(plat::GetUserNameA(user, &size));
    // The expected owner depends on who runs the test: files made by root belong to
    // Administrators, other files to the user's own name.
    if (geteuid() == 0)
        EXPECT_STREQ(sd->owner, "Administrators");
    else
        EXPECT_STREQ(sd->owner, user);
    EXPECT_STREQ(sd->group, "");
    ASSERT_EQ(sd->aceCount, 2);
    EXPECT_EQ(sd->aces[0].type, 0);
    EXPECT_EQ(sd->aces[0].mask, plat::FILE_GENERIC_READ | plat::FILE_GENERIC_WRITE);
    EXPECT_NE(sd->aces[0].mask & plat::FILE_WRITE_DATA, 0u);
    EXPECT_STREQ(sd->aces[1].name, "Users");
    EXPECT_EQ(sd->aces[1].mask, plat::FILE_GENERIC_READ);
    EXPECT_EQ(sd->aces[1].mask & plat::FILE_WRITE_DATA, 0u);
    qrn::freeQNSecurityDescriptor(sd);
}

TEST_F(SecDesc, NoListEmptyListAndADeletedAccount) {
    ASSERT_TRUE(line("user", "CORP", "gone", {"rid=1500"}));
    ASSERT_TRUE(line("user", "CORP", "bob", {"rid=1501"}));
    plat::PSID sid = nullptr;
    plat::DWORD cb = 0, cd = 0;
    char dom[64];
    plat::SID_NAME_USE use;
    // Without a SID buffer the call cannot succeed, but it stores the size it needs in cb, which
    // then sizes the vector.
    plat::LookupAccountNameA(nullptr, "CORP\\gone", nullptr, &cb, dom, &cd, &use);
    std::vector<unsigned char> goneSid(cb);
    // The size query has overwritten cd as well, so it is set to the capacity of dom before the
    // real lookup.
    cd = sizeof dom;
    ASSERT_TRUE(
        plat::LookupAccountNameA(nullptr, "CORP\\gone", goneSid.data(), &cb, dom, &cd, &use));
    char *text = nullptr;
    ASSERT_TRUE(plat::ConvertSidToStringSidA(goneSid.data(), &text));
    // The text is copied before LocalFree releases it, because the record further down is built
    // from it.
    std::string goneText = text;
    plat::LocalFree(text);
    (void)sid;

    std::string none = file("none", 0644), empty = file("empty", 0644), del = file("del", 0644);
    // With dacl none the object has no list at all, while the next record, which has no ace lines,
    // has an empty one. The two must come back as different counts.
    ASSERT_TRUE(plat::test::setFileSecurityRecord(none.c_str(), "owner S-1-5-32-544\ndacl none\n"));
    ASSERT_TRUE(plat::test::setFileSecurityRecord(empty.c_str(), "owner S-1-5-32-544\n"));
    ASSERT_TRUE(plat::test::setFileSecurityRecord(
        del.c_str(),
        ("owner S-1-5-32-544\nace 0 3 0x1F01FF " + goneText + "\nace 1 0 0x2 S-1-1-0\n").c_str()));
    // The account is removed after the record is written, which leaves an entry whose SID no
    // longer belongs to a name.
    ASSERT_TRUE(plat::test::removeDirectoryObject("CORP", "gone"));

    qrn::secDescInfo *sd = qrn::getQNSecurityDescriptor(nullptr, none.c_str(), 1);
    ASSERT_NE(sd, nullptr);
    EXPECT_STREQ(sd->owner, "Administrators");
    EXPECT_EQ(sd->aceCount, -1);
    EXPECT_EQ(sd->aces, nullptr);
    qrn::freeQNSecurityDescriptor(sd);

    sd = qrn::getQNSecurityDescriptor(nullptr, empty.c_str(), 1);
    ASSERT_NE(sd, nullptr);
    // Both this case and the one above come with aces null, so aceCount tells them apart: 0 for an
    // empty list, -1 for no list.
    EXPECT_EQ(sd->aceCount, 0);
    EXPECT_EQ(sd->aces, nullptr);
    qrn::freeQNSecurityDescriptor(sd);

    logToStderr();
    CaptureStderr();
    sd = qrn::getQNSecurityDescriptor(nullptr, del.c_str(), 1);
    EXPECT_THAT(GetCapturedStderr(), HasSubstr("ACE LookupAccountSid error: "));
    ASSERT_NE(sd, nullptr);
    ASSERT_EQ(sd->aceCount, 2);
    // An entry that cannot be named stays in the list with this text as its name. Its type and
    // mask are intact, and the entry after it is still read.
    EXPECT_STREQ(sd->aces[0].name, "UNKNOWN!");
    EXPECT_EQ(sd->aces[0].type, 0);
    EXPECT_EQ(sd->aces[0].mask, 0x1F01FFu);
    EXPECT_STREQ(sd->aces[1].name, "Everyone");
    EXPECT_EQ(sd->aces[1].type, 1);
    EXPECT_EQ(sd->aces[1].mask, 2u);
    qrn::freeQNSecurityDescriptor(sd);
}

TEST_F(SecDesc, FailuresGiveNull) {
    logToStderr();
    std::string nullList = file("null", 0644);
    // A list that is present but null is a third case beside no list and an empty one. It is
    // refused with a null result and not reported through aceCount.
    ASSERT_TRUE(plat::test::setFileSecurityRecord(nullList.c_str(), "dacl null\n"));
    CaptureStderr();
    EXPECT_EQ(qrn::getQNSecurityDescriptor(nullptr, nullList.c_str(), 1), nullptr);
    std::string err = GetCapturedStderr();
    EXPECT_THAT(err, HasSubstr("Result from GetSecurityDescriptorDacl inconsistent:"));
    EXPECT_THAT(err, HasSubstr("DACL exists but the pointer to it is zero."));

    CaptureStderr();
    EXPECT_EQ(qrn::getQNSecurityDescriptor(nullptr, root().path("c/missing").c_str(), 1), nullptr);
    err = GetCapturedStderr();
    EXPECT_THAT(err, HasSubstr("The 1st query for SD failed, error 2."));
    EXPECT_THAT(err, HasSubstr("getObjectSD failed: "));

    CaptureStderr();
    // 5 and 0 are refused as object types, and the two functions report it differently: one
    // returns a null pointer, the other 0.
    EXPECT_EQ(qrn::getObjectSD("x", 5, 4), nullptr);
    EXPECT_EQ(qrn::setObjectSD("x", 0, 4, nullptr), 0);
    err = GetCapturedStderr();
    EXPECT_THAT(err, HasSubstr("The second argument is incorrect."));
    EXPECT_THAT(err, HasSubstr("The type argument is incorrect."));

    std::string p = file("ok", 0644);
    // An entry that cannot be read makes the whole call fail, unlike an entry whose account cannot
    // be named. The caller gets null and not a shortened list.
    plat::test::failNext("GetAce", 87);
    CaptureStderr();
    EXPECT_EQ(qrn::getQNSecurityDescriptor(nullptr, p.c_str(), 1), nullptr);
    EXPECT_THAT(GetCapturedStderr(), HasSubstr("GetAce error: "));
}

TEST_F(SecDesc, MadeDescriptorsAndTheirLists) {
    plat::PSID everyone = nullptr;
    // One subauthority with the value 0 under the world authority makes S-1-1-0, the SID of
    // Everyone. The call allocates it, so it has to go back through FreeSid.
    ASSERT_TRUE(plat::AllocateAndInitializeSid(&plat::SECURITY_WORLD_SID_AUTHORITY, 1, 0, 0, 0, 0,
                                               0, 0, 0, 0, &everyone));
    // present and sid choose the list together: present with a SID gives one entry, not present
    // reads back as a count of 0, and present without a SID gives the null list that
    // getQNSecurityDescriptor refuses.
    struct Case {
        int present;
        plat::PSID sid;
        int aceCount;  // -2: a present NULL list
    } cases[] = {{1, everyone, 1}, {0, nullptr, 0}, {1, nullptr, -2}};
    plat::HANDLE ev = plat::CreateEventA(nullptr, plat::TRUE, plat::FALSE, nullptr);
    // The object argument is an untyped pointer: a path for files, but for kernel objects the
    // handle itself in pointer form.
    const void *obj = reinterpret_cast<const void *>(ev);
    for (const auto &c : cases) {
        plat::SECURITY_DESCRIPTOR *sd = qrn::initSD();
        ASSERT_NE(sd, nullptr);
        ASSERT_EQ(qrn::initSdAcl(sd, c.present, c.sid, 0x1F0003), 1);
        ASSERT_EQ(qrn::setObjectSD(obj, qrn::SD_OBJ_KERNEL, plat::DACL_SECURITY_INFORMATION, sd),
                  1);
        // The list is released before the descriptor that points to it. Both are gone before the
        // object is read back, so the reading cannot lean on the caller's memory.
        EXPECT_EQ(qrn::freeSdAcl(sd), 1);
        qrn::freeSD(sd);
        qrn::secDescInfo *info = qrn::getQNSecurityDescriptor(nullptr, obj, qrn::SD_OBJ_KERNEL);
        if (c.aceCount == -2) {
            // A null result holds nothing to release, so the rest of the round is skipped.
            EXPECT_EQ(info, nullptr);
            continue;
        }
        ASSERT_NE(info, nullptr);
        EXPECT_EQ(info->aceCount, c.aceCount);
        if (c.aceCount == 1) {
            EXPECT_STREQ(info->aces[0].name, "Everyone");
            EXPECT_EQ(info->aces[0].mask, 0x1F0003u);
        }
        qrn::freeQNSecurityDescriptor(info);
    }
    plat::FreeSid(everyone);
    plat::CloseHandle(ev);
    qrn::freeSD(nullptr);
}

// Two processes setting a file's security at once both succeed, and a reader meanwhile always
// sees a whole record.
TEST_F(SecDesc, RecordsSetByTwoProcessesAtOnceAreNeverTorn) {
    std::string p = file("shared", 0600);
    pid_t kids[2];
    for (pid_t &kid : kids) {
        kid = ::fork();
        ASSERT_GE(kid, 0);
        // An expectation that failed in the child would be recorded in the child's copy of the
        // test, so its outcome travels in the exit code: 2 for the lookup, 3 for building the
        // descriptor, 1 for a failed write.
        if (kid == 0) {
            // One entry for Everyone, set again and again.
            unsigned char sid[128];
            char domain[256];
            plat::DWORD cbSid = sizeof sid, cchDomain = sizeof domain;
            plat::SID_NAME_USE use;
            if (!plat::LookupAccountNameA(nullptr, "Everyone", sid, &cbSid, domain, &cchDomain,
                                          &use))
                ::_exit(2);
            unsigned char aclBuf[256];
            auto *acl = reinterpret_cast<plat::ACL *>(aclBuf);
            plat::SECURITY_DESCRIPTOR sd;
            if (!plat::InitializeAcl(acl, sizeof aclBuf, plat::ACL_REVISION) ||
                !plat::AddAccessAllowedAceEx(acl, plat::ACL_REVISION, 0, 0x10000000, sid) ||
                !plat::InitializeSecurityDescriptor(&sd, plat::SECURITY_DESCRIPTOR_REVISION) ||
                !plat::SetSecurityDescriptorDacl(&sd, plat::TRUE, acl, plat::FALSE))
                ::_exit(3);
            // Failures are counted and the loop goes on, so that one of them does not end the race
            // early.
            int failed = 0;
            for (int i = 0; i < 300; ++i)
                failed += !plat::SetFileSecurityA(p.c_str(), plat::DACL_SECURITY_INFORMATION, &sd);
            ::_exit(failed ? 1 : 0);
        }
    }
    // The writers store one entry each time, so a list with none would be a record seen half
    // written.
    int empty = 0, reads = 0;
    for (int i = 0; i < 3000; ++i) {
        int st = 0;
        if (i > 100 && ::waitpid(kids[0], &st, WNOHANG | WNOWAIT) == kids[0] &&
            ::waitpid(kids[1], &st, WNOHANG | WNOWAIT) == kids[1])
            break;
        qrn::secDescInfo *sd = qrn::getQNSecurityDescriptor(nullptr, p.c_str(), 1);
        if (sd) {
            ++reads;
            empty += sd->aceCount == 0;
            qrn::freeQNSecurityDescriptor(sd);
        }
    }
    for (pid_t kid : kids) {
        int st = -1;
        ASSERT_EQ(::waitpid(kid, &st, 0), kid);
        // Status 0 from a child means that none of its 300 writes failed, even when the other
        // child was writing too.
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    }
    // If no read had succeeded, empty would be 0 as well and the test would prove nothing.
    EXPECT_GT(reads, 0);
    EXPECT_EQ(empty, 0);
}

TEST_F(SecDesc, GrantFileAccessAddsAnInheritedEntry) {
    std::string p = file("log", 0600);
    EXPECT_EQ(qrn::grantFileAccess(p.c_str(), "Everyone"), 0);
    qrn::secDescInfo *sd = qrn::getQNSecurityDescriptor(nullptr, p.c_str(), 1);
    ASSERT_NE(sd, nullptr);
    // Mode 0600 gives the owner's entry alone. The grant keeps it and adds its own behind it.
    ASSERT_EQ(sd->aceCount, 2);
    EXPECT_STREQ(sd->aces[1].name, "Everyone");
    EXPECT_EQ(sd->aces[1].mask, 0x10000000u);
    qrn::freeQNSecurityDescriptor(sd);
    // The codes follow the order of the work: 1 for a missing argument, 2 when the file's
    // descriptor cannot be read, 3 for an unknown account and 4 when the result cannot be written
    // back.
    EXPECT_EQ(qrn::grantFileAccess(nullptr, "Everyone"), 1);
    EXPECT_EQ(qrn::grantFileAccess(root().path("c/missing").c_str(), "Everyone"), 2);
    EXPECT_EQ(qrn::grantFileAccess(p.c_str(), "nobody-at-all"), 3);
    plat::test::failNext("SetFileSecurityA", 5);
    EXPECT_EQ(qrn::grantFileAccess(p.c_str(), "Everyone"), 4);
}

// Another process growing the record between the size query and the read does not make the
// grant fail: the read is made again with the size it reports.
TEST_F(SecDesc, GrantFileAccessOutlastsARecordGrowingMeanwhile) {
    std::string p = file("growing", 0600);
    // A record of one entry and one of forty, each kept as a copy of the file the layer wrote.
    unsigned char sid[128];
    char domain[256];
    plat::DWORD cbSid = sizeof sid, cchDomain = sizeof domain;
    plat::SID_NAME_USE use;
    ASSERT_TRUE(
        plat::LookupAccountNameA(nullptr, "Everyone", sid, &cbSid, domain, &cchDomain, &use));
    const std::string dir = root().path("filesec");
    std::string record;
    const char *copies[] = {"small", "large"};
    for (int n = 0; n < 2; ++n) {
        // An entry for Everyone takes 20 bytes: 4 of header, 4 of mask and 12 of SID. Forty of
        // them and the list's own 8 bytes make 808, well within 4096.
        std::vector<unsigned char> buf(4096);
        auto *acl = reinterpret_cast<plat::ACL *>(buf.data());
        plat::SECURITY_DESCRIPTOR sd;
        ASSERT_TRUE(
            plat::InitializeAcl(acl, static_cast<plat::DWORD>(buf.size()), plat::ACL_REVISION));
        // The masks run from 0x10000000 to 0x10000027, so no two of the forty entries are alike.
        for (int i = 0; i < (n == 0 ? 1 : 40); ++i)
            ASSERT_TRUE(plat::AddAccessAllowedAceEx(acl, plat::ACL_REVISION, 0,
                                                    0x10000000u | static_cast<unsigned>(i), sid));
        ASSERT_TRUE(plat::InitializeSecurityDescriptor(&sd, plat::SECURITY_DESCRIPTOR_REVISION));
        ASSERT_TRUE(plat::SetSecurityDescriptorDacl(&sd, plat::TRUE, acl, plat::FALSE));
        ASSERT_TRUE(plat::SetFileSecurityA(p.c_str(), plat::DACL_SECURITY_INFORMATION, &sd));
        // The record's file name is the layer's own choice, so it is found by the part it shares
        // with the target file. That can happen only after the first write has created it.
        if (record.empty())
            for (const auto &e : std::filesystem::directory_iterator(dir))
                if (e.path().filename().string().find("growing") != std::string::npos)
                    record = e.path().string();
        ASSERT_FALSE(record.empty());
        // The next round writes over the record, so the copy is taken inside the loop.
        std::filesystem::copy_file(record, root().path(copies[n]));
    }
    pid_t kid = ::fork();
    ASSERT_GE(kid, 0);
    if (kid == 0) {
        // Swaps the two records in, whole, as fast as it can, until it is ended.
        const std::string tmp = root().path("swap");
        // link gives the copy a second name and rename moves that name over the record in one
        // step, so the copy stays for later rounds and a reader finds one record or the other.
        // unlink first clears a leftover name, on which link would fail.
        for (unsigned i = 0;; ++i) {
            ::unlink(tmp.c_str());
            if (::link(root().path(copies[i % 2]).c_str(), tmp.c_str()) != 0 ||
                ::rename(tmp.c_str(), record.c_str()) != 0)
                ::_exit(2);
        }
    }
    int unread = 0;
    // 2 is the code for a descriptor that could not be read, which is what a record growing
    // between the two queries would cause. Other results are not counted.
    for (int i = 0; i < 400; ++i) unread += qrn::grantFileAccess(p.c_str(), "Everyone") == 2;
    ::kill(kid, SIGKILL);
    int st = -1;
    ASSERT_EQ(::waitpid(kid, &st, 0), kid);
    // The child exits by itself only when a swap fails, so an end by SIGKILL shows that it was
    // still swapping when the grants were done.
    EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL);
    EXPECT_EQ(unread, 0);
}

TEST_F(SecDesc, RegistryValues) {
    const char *key = "SOFTWARE\\Test";
    const char text[] = "0123456789";
    ASSERT_EQ(
        qrn::qrnSetKeyValue(plat::HKEY_LOCAL_MACHINE, key, "v", 1, plat::REG_SZ, text, sizeof text),
        0);
    // The last 4 bytes lie beyond the size that is passed, so the pattern shows a write past the
    // end as well as one within it.
    unsigned char buf[8 + 4];
    memset(buf, 0xAA, sizeof buf);
    // The text needs 11 bytes with its NUL and 8 are offered. The call gives 234, puts 11 into
    // size and leaves the buffer as it was, so a caller can try again with the right size.
    plat::DWORD type = 0, size = 8;
    EXPECT_EQ(qrn::queryRegKeyValue(plat::HKEY_LOCAL_MACHINE, key, "v", &type, buf, &size), 234);
    EXPECT_EQ(size, sizeof text);
    for (unsigned char b : buf) EXPECT_EQ(b, 0xAA);
    size = sizeof text;
    unsigned char big[sizeof text];
    EXPECT_EQ(qrn::queryRegKeyValue(plat::HKEY_LOCAL_MACHINE, key, "v", &type, big, &size), 0);
    EXPECT_EQ(type, plat::REG_SZ);
    EXPECT_STREQ(reinterpret_cast<char *>(big), text);
    // With neither a value name nor a buffer the call still gives 0 for a key that exists, while
    // the missing key below gives 2.
    EXPECT_EQ(qrn::queryRegKeyValue(plat::HKEY_LOCAL_MACHINE, key, nullptr, &type, nullptr, &size),
              0);
    EXPECT_EQ(
        qrn::queryRegKeyValue(plat::HKEY_LOCAL_MACHINE, "SOFTWARE\\None", "v", &type, big, &size),
        2);
    // A 0 after the value name removes the value, so type, data and size are left empty. The query
    // afterwards gives 2, the same as for a missing key.
    ASSERT_EQ(qrn::qrnSetKeyValue(plat::HKEY_LOCAL_MACHINE, key, "v", 0, 0, nullptr, 0), 0);
    size = sizeof big;
    EXPECT_EQ(qrn::queryRegKeyValue(plat::HKEY_LOCAL_MACHINE, key, "v", &type, big, &size), 2);

    logToStderr();
    plat::test::failNext("RegSetValueExA", 5);
    CaptureStderr();
    EXPECT_EQ(
        qrn::qrnSetKeyValue(plat::HKEY_LOCAL_MACHINE, key, "v", 1, plat::REG_SZ, text, sizeof text),
        5);
    EXPECT_THAT(GetCapturedStderr(), HasSubstr("qrnSetKeyValue: RegSetValueEx failed, error 5"));
}

TEST_F(SecDesc, NamesCompareWithoutCase) {
    const char *names[] = {"beta", "Alpha", "GAMMA", "alpha2"};
    // qsort hands over pointers to the elements, which are pointers themselves, so the comparison
    // has to go through two levels. Plain byte order would give Alpha, GAMMA, alpha2, beta.
    qsort(names, 4, sizeof names[0], qrn::cmpStrPtrNoCase);
    EXPECT_STREQ(names[0], "Alpha");
    EXPECT_STREQ(names[1], "alpha2");
    EXPECT_STREQ(names[2], "beta");
    EXPECT_STREQ(names[3], "GAMMA");
}

// A service on the pipe: takes one connection at a time, keeps each request and answers with the
// next reply of its script.
class PipeServer {
public:
    // The socket is bound and listening before the thread starts, so a client can connect as soon
    // as the constructor returns and waits in the queue until serve() accepts it. The number of
    // replies is also the number of connections the service takes.
    PipeServer(const char *pipeName, std::vector<std::string> replies)
        : replies_(std::move(replies)) {
        std::string path = plat::pipeSocketPath(pipeName);
        EXPECT_FALSE(path.empty());
        std::string dir = path.substr(0, path.rfind('/'));
        // The two innermost directories of the socket path are made here, the outer one first. One
        // that exists already makes mkdir fail, which does no harm.
        std::string parent = dir.substr(0, dir.rfind('/'));
        mkdir(parent.c_str(), 0755);
        mkdir(dir.c_str(), 0755);
        // A SOCK_SEQPACKET socket keeps message boundaries, so one recv takes one message. On a
        // stream the preamble and the request could run together.
        fd_ = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
        EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
        EXPECT_EQ(listen(fd_, 4), 0);
        thread_ = std::thread([this] { serve(); });
    }
    // Destroying a std::thread that is still joinable ends the program, so the service is stopped
    // here too. After an earlier stop() the thread is no longer joinable and nothing is closed
    // twice.
    ~PipeServer() { stop(); }
    // Ends the service; the requests it saw.
    std::vector<std::string> stop() {
        if (thread_.joinable()) {
            // shutdown wakes an accept that is still waiting, so serve() returns and the join can
            // finish. The descriptor is closed after the join, because the thread uses it until
            // then.
            shutdown(fd_, SHUT_RDWR);
            thread_.join();
            close(fd_);
        }
        return requests;
    }
    // The service thread fills both without a lock, so they may be read only once stop() has
    // joined it.
    std::vector<std::string> requests, preambles;

private:
    // A connection brings two messages, a preamble and then the request, and gets one reply. The
    // loop ends when the script is used up or accept fails.
    void serve() {
        for (const auto &reply : replies_) {
            int c = accept(fd_, nullptr, nullptr);
            if (c < 0) return;
            char buf[4096];
            ssize_t n = recv(c, buf, sizeof buf, 0);
            // A closed or failed connection is kept as an empty string, so the index still matches
            // the connection.
            preambles.emplace_back(buf, n > 0 ? size_t(n) : 0);
            n = recv(c, buf, sizeof buf, 0);
            requests.emplace_back(buf, n > 0 ? size_t(n) : 0);
            // Without MSG_NOSIGNAL a client that has already gone would end the test program with
            // SIGPIPE.
            send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
            close(c);
        }
    }
    std::vector<std::string> replies_;
    int fd_ = -1;
    std::thread thread_;
};

TEST_F(SecDesc, ServicePipeAnswers) {
    // The longest reply that fits: 1023 characters and the NUL.
    std::string fullReply = "4 8 " + std::string(1019, 'r') + std::string(1, '\0');
    // The calls below use these in order. A reply has to start with 4, and the number after it
    // decides the result: 8 becomes 0 and 31 is passed on. A different first number or a text
    // without numbers gives 11.
    std::vector<std::string> replies = {"4 8 done", "4 31 busy", "5 8 x", "nonsense", fullReply};
    std::vector<std::string> requests;
    std::vector<std::string> preambles;
    {
        // The blank in my svc is an underscore in the pipe's name. Types 3 and 30 are served by
        // the pipe ending in passwdnpp, while type 7 in other tests goes to the one ending in
        // srvnpp.
        PipeServer server("\\\\.\\pipe\\my_svc.passwdnpp", replies);
        char reply[1024];
        EXPECT_EQ(qrn::callServicePipe(nullptr, "my svc", 3, "user pw", reply), 0);
        EXPECT_STREQ(reply, "4 8 done");
        EXPECT_EQ(qrn::callServicePipe(".", "my svc", 30, "a", reply), 31);
        // The host may be null, a dot or the computer's own name and reaches the same pipe. The
        // reply buffer may be null when the text is not wanted.
        EXPECT_EQ(qrn::callServicePipe("HOSTA", "my svc", 3, "b", nullptr), 11);
        EXPECT_EQ(qrn::callServicePipe(nullptr, "my svc", 3, "c", reply), 11);
        EXPECT_EQ(qrn::callServicePipe(nullptr, "my svc", 3, "d", reply), 0);
        EXPECT_EQ(strlen(reply), 1023u);
        requests = server.stop();
        preambles = server.preambles;
    }
    ASSERT_EQ(requests.size(), 5u);
    // The text is 9 characters long, and the count of 10 takes in the literal's own NUL.
    EXPECT_EQ(requests[0], std::string("3 user pw", 10));  // the NUL travels too
    EXPECT_EQ(requests[1], std::string("30 a", 5));
    EXPECT_THAT(preambles[0], testing::StartsWith("plat-pipe-client\t"));
}

// Replies that cannot be taken as the service's answer: too long for the reply buffer (a failed
// read, 10) or with numbers that do not fit an int (malformed, 11).
TEST_F(SecDesc, ServicePipeRepliesThatDoNotFit) {
    struct Case {
        std::string reply;
        int expected;
    };
    // The first two replies are 1500 and 1024 bytes long. The last case holds the largest int,
    // which is still accepted, so the refusals above come from the range and not from the number
    // of digits.
    const Case cases[] = {
        {"4 8 " + std::string(1496, 'r'), 10},
        {"4 8 " + std::string(1020, 'r'), 10},  // 1024 bytes without room for the NUL
        {"4 99999999999 x", 11},
        {"4 -99999999999", 11},
        {"99999999999999999999 8", 11},
        {"4 2147483647", 2147483647},
    };
    std::vector<std::string> replies;
    // The service answers in script order, so the replies are queued in the order in which the
    // loop below makes its calls.
    for (const Case &c : cases) replies.push_back(c.reply);
    PipeServer server("\\\\.\\pipe\\svc.srvnpp", replies);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.reply.substr(0, 40));
        char reply[1024];
        std::memset(reply, 'z', sizeof reply);
        EXPECT_EQ(qrn::callServicePipe(nullptr, "svc", 7, "q", reply), c.expected);
    }
}

// The request ("3 user new old") and the answer hold password texts: neither is left in memory
// that goes back to the heap.
TEST_F(SecDesc, ServicePipeTextsAreWiped) {
    const char secret[] = "PIPE-NEEDLE-a93c5e10";
    PipeServer server("\\\\.\\pipe\\svc.passwdnpp", {std::string("4 8 ") + secret});
    // The secret stands twice in the request, and the service sends it once more in the answer, so
    // buffers of both directions are covered.
    std::string text = std::string("alice ") + secret + " " + secret;
    char reply[1024];
    // The watch starts after the test's own strings are built and ends before they are destroyed.
    // text and reply still hold the secret, but they are not freed memory while the count is
    // taken.
    qrntest::watchFreedFor(secret);
    int rc = qrn::callServicePipe(nullptr, "svc", 3, text.c_str(), reply);
    long held = qrntest::freedHoldingNeedle();
    qrntest::watchFreedFor(nullptr);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(held, 0);
    auto seen = server.stop();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0], "3 " + text + std::string(1, '\0'));
}

TEST_F(SecDesc, ServicePipeFailures) {
    // 1020 characters is the longest text accepted; one more gives 12. The limit applies to the
    // text alone, since a type of 11 characters in front of it still goes through.
    std::string text(1020, 't');
    // No service: the pipe cannot be opened.
    EXPECT_EQ(qrn::callServicePipe(nullptr, "svc", 7, text.c_str(), nullptr), 9);
    // Too long: refused before anything is opened, so the one request the service sees is the
    // next call's, whole, with a type of many digits.
    PipeServer server("\\\\.\\pipe\\svc.srvnpp", {"4 8", "4 8"});
    EXPECT_EQ(qrn::callServicePipe(nullptr, "svc", 7, (text + "u").c_str(), nullptr), 12);
    // The smallest int is written as a difference because 2147483648 itself does not fit an int.
    EXPECT_EQ(qrn::callServicePipe(nullptr, "svc", -2147483647 - 1, text.c_str(), nullptr), 0);
    // The pipe is already open when its mode is set, so this failure gives 10, where a pipe that
    // cannot be opened gives 9.
    plat::test::failNext("SetNamedPipeHandleState", 6);
    EXPECT_EQ(qrn::callServicePipe(nullptr, "svc", 7, "x", nullptr), 10);
    auto seen = server.stop();
    // The call that failed after opening the pipe may leave a second, empty request, so the count
    // is a lower bound and the first entry is the one compared.
    ASSERT_GE(seen.size(), 1u);
    EXPECT_EQ(seen[0], "-2147483648 " + text + std::string(1, '\0'));
}

}  // namespace
