// Queued mode: message assembly in the receive queue and draining of the send queue.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <malloc.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/confenv.h"
#include "base/error.h"
#include "net/chan.h"
#include "net/chanio.h"
#include "tests/support/allocfail.h"

using namespace qrn;

namespace {

// Builds one wire message: a header encoded through XDR, which writes big-endian fields, then the
// body copied in raw behind it. The length field counts the body without the 16 header bytes, so a
// 4-byte body gives a 20-byte message whose length says 4. An empty body gives the bare header.
std::vector<char> message(int code, const std::vector<char> &body) {
    std::vector<char> m(16 + body.size());
    XDR x;
    xdrmem_create(&x, m.data(), static_cast<u_int>(m.size()), XDR_ENCODE);
    QRNHeader h{};
    h.opCode = static_cast<std::uint16_t>(code);
    h.length = static_cast<std::uint32_t>(body.size());
    xdr_QRNHeader(&x, &h);
    xdr_destroy(&x);
    if (!body.empty()) std::memcpy(m.data() + 16, body.data(), body.size());
    return m;
}

// Wraps one end of a socket pair, sv_[0], in a non-blocking channel and keeps sv_[1] as a plain
// descriptor that plays the peer. The tests write raw bytes to sv_[1], run a select so that the
// channel takes them in, then look at the receive queue or the channel's row in the table.
class Queued : public ::testing::Test {
protected:
    void SetUp() override {
        setBaseParam("QRN_STRICT_CHECKING", "n");
        ASSERT_EQ(chanTableInit_(), 0);
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv_), 0);
        ch_ = chanRegisterSock_(sv_[0], CHAN_REGISTER_NONBLOCK);
        ASSERT_GE(ch_, 0);
    }
    void TearDown() override {
        chanClose_(ch_);
        // A test that closes the peer end itself sets sv_[1] to -1, so the descriptor is not
        // closed twice. The channel's end is left to chanClose_.
        if (sv_[1] >= 0) close(sv_[1]);
    }
    // Selects until the channel is reported readable or in error (bounded).
    void pump(chanSets *out) {
        // At most 200 rounds of 50 ms, about 10 seconds. Running out is not reported, so the
        // caller has to check the sets itself. The output sets are cleared each round so that a
        // bit from an earlier round cannot end the wait.
        for (int i = 0; i < 200; ++i) {
            chanSets in{};
            timeval tv{0, 50000};
            std::memset(out, 0, sizeof *out);
            chanSelect2_(&in, out, &tv);
            if (plat::FdIsSet(ch_, &out->rset) || plat::FdIsSet(ch_, &out->eset)) return;
        }
    }
    int sv_[2] = {-1, -1};
    int ch_ = -1;
};

}  // namespace

TEST_F(Queued, TwoMessagesInOneWrite) {
    std::vector<char> a = message(1, {'x', 'y', 'z', 'w'}), b = message(2, {});
    std::vector<char> both = a;
    both.insert(both.end(), b.begin(), b.end());
    // One write puts the second header directly behind the first body, so the reader has to stop
    // the first message at 16 + 4 bytes and start a new one there.
    ASSERT_EQ(write(sv_[1], both.data(), both.size()), static_cast<ssize_t>(both.size()));
    chanSets out;
    pump(&out);
    ASSERT_TRUE(plat::FdIsSet(ch_, &out.rset));
    chanBuf *m = nullptr;
    ASSERT_EQ(chanDequeue_(ch_, &m), 0);
    ASSERT_EQ(m->len, 20);
    EXPECT_EQ(std::memcmp(m->data + 16, "xyzw", 4), 0);
    chanDropBuf_(m);
    // Whether one select assembles both messages or just the first is left open, so another wait
    // is made only when the queue is empty.
    if (chanRecvEmpty_(ch_)) pump(&out);
    ASSERT_EQ(chanDequeue_(ch_, &m), 0);
    EXPECT_EQ(m->len, 16);
    chanDropBuf_(m);
    // Both messages are gone by now; an empty queue is reported through the return value and
    // chanLastError 10, without blocking.
    EXPECT_EQ(chanDequeue_(ch_, &m), -1);
    EXPECT_EQ(chanLastError, 10);
}

TEST_F(Queued, MessageSplitAtEveryByte) {
    std::vector<char> a = message(3, std::vector<char>(40, 'q'));
    chanSets out;
    // Each byte gets its own select, so the message is interrupted inside the header as well as
    // inside the body, and the partial state has to survive from one select to the next.
    for (char c : a) {
        ASSERT_EQ(write(sv_[1], &c, 1), 1);
        chanSets in{};
        timeval tv{0, 20000};
        chanSelect2_(&in, &out, &tv);
    }
    if (chanRecvEmpty_(ch_)) pump(&out);
    chanBuf *m = nullptr;
    ASSERT_EQ(chanDequeue_(ch_, &m), 0);
    // 16 header bytes and 40 body bytes, with nothing left over to form a second message.
    EXPECT_EQ(m->len, 56);
    chanDropBuf_(m);
    EXPECT_EQ(chanDequeue_(ch_, &m), -1);
}

TEST_F(Queued, ClosingPeerAndOversizedLength) {
    std::vector<char> big = message(4, {});
    // Bytes 8 to 11 hold the body length, high byte first: 0x20 in the top byte is 536870912, and
    // the 1 in the lowest byte takes it one past the largest accepted length.
    big[8] = 0x20;  // length 536870912 + 1
    big[11] = 0x01;
    ASSERT_EQ(write(sv_[1], big.data(), 16), 16);
    chanSets out;
    pump(&out);
    chanEntry *t;
    chanTableRef_(&t);
    EXPECT_TRUE(plat::FdIsSet(ch_, &out.eset));
    EXPECT_EQ(t[ch_].chanerr, 7);
}

TEST_F(Queued, PeerCloses) {
    close(sv_[1]);
    sv_[1] = -1;
    chanSets out;
    pump(&out);
    chanEntry *t;
    chanTableRef_(&t);
    EXPECT_TRUE(plat::FdIsSet(ch_, &out.eset));
    // A peer that closes is told apart from a refused length by the code kept in the channel's
    // row: 11 here, 7 there.
    EXPECT_EQ(t[ch_].chanerr, 11);
}

TEST_F(Queued, SendQueueDrains) {
    chanBuf *n;
    ASSERT_EQ(chanAllocBuf_(&n, 5), 0);
    std::memcpy(n->data, "hello", 5);
    n->len = 5;
    // From here the buffer belongs to the send queue; the test does not drop it.
    ASSERT_EQ(chanEnqueue_(ch_, n), 0);
    chanSets in{}, out{};
    timeval tv{1, 0};
    // The input sets are empty: the select finds the queued data itself and writes it out, which
    // is why the peer can read it below without any write call in this test.
    EXPECT_GE(chanSelect2_(&in, &out, &tv), 1);
    EXPECT_TRUE(plat::FdIsSet(ch_, &out.wset));
    char got[8] = {};
    ASSERT_EQ(read(sv_[1], got, sizeof got), 5);
    EXPECT_STREQ(got, "hello");
    chanEntry *t;
    chanTableRef_(&t);
    // The queue is a ring with a head node, so it is empty when the head's forward link points
    // back to the head.
    EXPECT_EQ(t[ch_].send->forw, t[ch_].send);
}

TEST_F(Queued, CallersOwnDescriptorsStayInTheInputSets) {
    int other[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, other), 0);
    ASSERT_EQ(write(other[1], "x", 1), 1);
    chanSets in{}, out{};
    // The input sets hold raw descriptors, while the output sets are indexed by channel number.
    plat::FdSet(other[0], &in.rset);
    timeval tv{1, 0};
    EXPECT_EQ(chanSelectAll_(&in, &out, &tv), 1);
    EXPECT_TRUE(plat::FdIsSet(other[0], &in.rset));
    // The channel's own descriptor must not be left behind in the caller's set, so the count stays
    // at the one descriptor put in.
    EXPECT_EQ(in.rset.fd_count, 1u);
    close(other[0]);
    close(other[1]);
}

TEST_F(Queued, ExactTransfersReportWinsockErrors) {
    ASSERT_EQ(chanSetMode(ch_, 1), 0);
    ASSERT_EQ(write(sv_[1], "abc", 3), 3);
    char buf[8];
    EXPECT_EQ(chanReadN_(ch_, buf, 3), 3);
    close(sv_[1]);
    sv_[1] = -1;
    qnerrno = qrn::QNE_NO_ERR;
    // The three bytes sent were read above, so the closed peer leaves nothing to read. An exact
    // read then fails as a whole instead of returning a short count.
    EXPECT_EQ(chanReadN_(ch_, buf, 4), -1);
    EXPECT_EQ(qnerrno, 7);
    EXPECT_EQ(errno, plat::WSAECONNRESET);
    EXPECT_EQ(chanWriteN_(ch_, buf, 4), -1);
    // Only the range is checked: above 100000, past both the plain errno values and the Winsock
    // codes around 10000.
    EXPECT_GT(errno, 100000);
    qnerrno = qrn::QNE_NO_ERR;
    // A channel number past the end of the table gives 83, while chanHandle_ gives 82 for a
    // negative one.
    EXPECT_EQ(chanReadN_(100000, buf, 1), -1);
    EXPECT_EQ(qnerrno, 83);
    EXPECT_EQ(chanHandle_(-1), -1);
    EXPECT_EQ(qnerrno, 82);
}

TEST(ChanSelect, WatchesListeningChannelsItself) {
    setBaseParam("QRN_STRICT_CHECKING", "n");
    ASSERT_EQ(chanTableInit_(), 0);
    const int lis = chanServSocket_(SOCK_STREAM, 0, 5, 0);
    ASSERT_GE(lis, 0);
    sockaddr_in addr{};
    socklen_t alen = sizeof addr;
    ASSERT_EQ(getsockname(chanHandle_(lis), reinterpret_cast<sockaddr *>(&addr), &alen), 0);
    chanSets in{}, out{};
    timeval none{0, 0};
    EXPECT_EQ(chanSelect2_(&in, &out, &none), 0);  // nobody is connecting yet
    const int c = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(c, 0);
    // getsockname filled in the family and the port the system picked; just the address is
    // replaced, so that the connect goes to this host.
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The system completes the connection from the listen backlog, so this blocking connect
    // returns although nothing has accepted yet.
    ASSERT_EQ(connect(c, reinterpret_cast<sockaddr *>(&addr), alen), 0);
    timeval tv{5, 0};
    EXPECT_EQ(chanSelect2_(&in, &out, &tv), 1);
    EXPECT_TRUE(plat::FdIsSet(lis, &out.rset));
    EXPECT_EQ(in.rset.fd_count, 0u);
    close(c);
    chanClose_(lis);
}

// A header the channel refuses leaves nothing that reads as a message, and the bytes after it are
// never taken for a new one: the channel stays in error.
TEST_F(Queued, RefusedHeaderLeavesNoMessage) {
    std::vector<char> bad = message(4, {});
    bad[8] = 0x20;  // length 536870912 + 1
    bad[11] = 0x01;
    ASSERT_EQ(write(sv_[1], bad.data(), 16), 16);
    chanSets out;
    pump(&out);
    ASSERT_TRUE(plat::FdIsSet(ch_, &out.eset));
    EXPECT_TRUE(chanRecvEmpty_(ch_));
    std::vector<char> next = message(5, {'a', 'b', 'c', 'd'});
    // The write succeeds, so the refusal has not closed the socket. These bytes form a well-formed
    // message, which a reader that simply resumed at the next header would deliver.
    ASSERT_EQ(write(sv_[1], next.data(), next.size()), static_cast<ssize_t>(next.size()));
    pump(&out);
    EXPECT_TRUE(plat::FdIsSet(ch_, &out.eset));
    EXPECT_FALSE(plat::FdIsSet(ch_, &out.rset));
    chanBuf *m = nullptr;
    EXPECT_EQ(chanDequeue_(ch_, &m), -1);
    EXPECT_EQ(m, nullptr);
}

// A header announcing a large body reserves memory only as the body arrives; a large body split
// into many writes arrives whole.
TEST_F(Queued, BodyBlockGrowsWithWhatArrives) {
    std::vector<char> hdr = message(6, {});
    hdr[8] = 0x20;  // length 536870912, the cap
    ASSERT_EQ(write(sv_[1], hdr.data(), 16), 16);
    ASSERT_EQ(write(sv_[1], "0123", 4), 4);
    chanSets out;
    // A fixed number of selects instead of pump: the message never completes, so pump would wait
    // out its whole bound.
    for (int i = 0; i < 5; ++i) {
        chanSets in{};
        timeval tv{0, 20000};
        chanSelect2_(&in, &out, &tv);
    }
    chanEntry *t;
    chanTableRef_(&t);
    // The unfinished message is already linked at the tail of the ring. Getting the head itself
    // here would mean that nothing had been started.
    chanBuf *node = t[ch_].recv->back;
    ASSERT_NE(node, t[ch_].recv);
    // len is the announced total, set from the header, while pos counts the bytes that have
    // arrived: 16 + 4 = 20.
    EXPECT_EQ(node->len, 16 + 536870912);
    EXPECT_EQ(node->pos, 20);
    // Room for the header and a first 64 KiB step of the body; the last 64 bytes allow for the
    // allocator rounding the block up.
    EXPECT_LE(malloc_usable_size(node->data), 16u + 65536u + 64u);
    EXPECT_EQ(std::memcmp(node->data + 16, "0123", 4), 0);
}

TEST_F(Queued, LargeBodyInPiecesArrivesWhole) {
    std::vector<char> body(300000);
    // i * 7 alone repeats after 256 bytes; the slower i / 251 term makes a piece misplaced by such
    // a distance show up in the comparison.
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 7 + i / 251);
    const std::vector<char> m = message(7, body);
    chanSets out;
    std::size_t sent = 0;
    for (int i = 0; i < 2000 && !plat::FdIsSet(ch_, &out.rset); ++i) {
        if (sent < m.size()) {
            // Pieces of 7001 bytes do not line up with 64 KiB steps, so the block has to grow in
            // the middle of pieces.
            const std::size_t piece = std::min<std::size_t>(7001, m.size() - sent);
            const ssize_t w = write(sv_[1], m.data() + sent, piece);
            if (w > 0) sent += static_cast<std::size_t>(w);
        }
        chanSets in{};
        timeval tv{0, 10000};
        chanSelect2_(&in, &out, &tv);
        ASSERT_FALSE(plat::FdIsSet(ch_, &out.eset));
    }
    chanBuf *got = nullptr;
    ASSERT_EQ(chanDequeue_(ch_, &got), 0);
    ASSERT_EQ(got->len, static_cast<int>(m.size()));
    EXPECT_EQ(std::memcmp(got->data, m.data(), m.size()), 0);
    chanDropBuf_(got);
}

// A message whose block cannot grow midway is dropped with bytes of it already taken from the
// stream: what follows is the rest of its body, never a new message, so the channel stays in
// error. The body is made of valid-looking headers to show what a reader out of step would take.
TEST_F(Queued, MemoryFailureMidMessageKeepsTheChannelInError) {
    const std::vector<char> frame = message(9, {});
    std::vector<char> body;
    while (body.size() < 100000) body.insert(body.end(), frame.begin(), frame.end());
    // The body is 100000 / 16 = 6250 headers exactly. Both cuts made below fall on multiples of 16
    // within it, so the bytes after each cut begin with a whole header.
    const std::vector<char> m = message(8, body);
    ASSERT_EQ(write(sv_[1], m.data(), 16 + 1024), 16 + 1024);
    chanSets out{};
    for (int i = 0; i < 3; ++i) {
        chanSets in{};
        timeval tv{0, 20000};
        chanSelect2_(&in, &out, &tv);
    }
    ASSERT_FALSE(plat::FdIsSet(ch_, &out.eset));
    // The block holds the header and 64 KiB: these bytes fill it and need it to grow.
    const std::size_t more = 65536 - 1024 + 4096;
    ASSERT_EQ(write(sv_[1], m.data() + 16 + 1024, more), static_cast<ssize_t>(more));
    // The k-th allocation of the select fails: a wait that could not be made reads nothing and
    // is tried again with the next one, until the growing block is the one that fails.
    for (long k = 1; k < 20 && !plat::FdIsSet(ch_, &out.eset); ++k) {
        chanSets in{};
        timeval tv{0, 20000};
        // Cleared so that the loop condition judges this round, even when the select fails.
        std::memset(&out, 0, sizeof out);
        qrntest::failAllocation(k);
        const int rc = chanSelect2_(&in, &out, &tv);
        ASSERT_TRUE(qrntest::clearAllocationFault());
        if (rc >= 0) {
            ASSERT_FALSE(plat::FdIsSet(ch_, &out.rset));
        }
    }
    ASSERT_TRUE(plat::FdIsSet(ch_, &out.eset));
    // 100016 - 16 - 1024 - 68608 = 30368 bytes, or 1898 whole headers that must not be delivered
    // as messages.
    const std::size_t rest = m.size() - 16 - 1024 - more;
    ASSERT_EQ(write(sv_[1], m.data() + 16 + 1024 + more, rest), static_cast<ssize_t>(rest));
    for (int i = 0; i < 3; ++i) {
        chanSets in{};
        timeval tv{0, 20000};
        std::memset(&out, 0, sizeof out);
        chanSelect2_(&in, &out, &tv);
        // The sets were cleared just before the select, so the error comes from the channel's
        // lasting state and is reported again each round.
        EXPECT_TRUE(plat::FdIsSet(ch_, &out.eset));
        EXPECT_FALSE(plat::FdIsSet(ch_, &out.rset));
    }
    chanBuf *got = nullptr;
    EXPECT_EQ(chanDequeue_(ch_, &got), -1);
    EXPECT_EQ(got, nullptr);
}
