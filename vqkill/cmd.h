// The task-kill command and the broker client's error number.
#pragma once

#include "vqkill/brokererr.h"

namespace qrn {

// The request `main` fills and hands to the broker client; it lives on main's stack.
struct taskReq {
    int taskId;   // 0 until the operand is read
    char *user;   // heap copy of the Windows user name, owned by main
    int timeout;  // seconds; 60 unless -t says otherwise
};

// The broker client's error number: 0 no error, 1 to 25 as brokerErrMsg lists them. Every
// broker client function sets it before it reports a failure.
extern int brokerErrno;

// The text of the current brokerErrno: a static table entry for 0 to 25 (number 14 has none and
// gives the empty text), the empty text for any other value. Never null; the caller must not
// free it.
const char *brokerErrMsg();

// Writes the current message to the error stream as "prefix: message\n", or as "message\n" when
// the prefix is null.
void brokerPerror(const char *prefix);

// Writes "Usage: vqkill [-V] [-h] [-t sec] taskid\n" to the error stream.
void usage();

// The command: `vqkill [-V] [-h] [-t sec] taskid`. Returns the exit status: 0 after a kill the
// broker accepted or after the version banner, -1 on every other outcome.
int main(int argc, char **argv);

}  // namespace qrn
