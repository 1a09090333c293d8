// Runners of the site's external programs in QRN_SERVERDIR (the submission filters ksub and
// mksub, the execution hook kxec, the group program kgroup, and any program whose output is
// wanted), the environment of the external authentication program, and two readers of word
// lists. Arguments reach a program as its argv; no shell is involved. One thread at a time: the
// results below are process-wide.
#pragma once

#include "net/xdr.h"

namespace qrn {

struct kvauthEnv;

// Runs ksub (".exe", then ".bat"): without dir from QRN_SERVERDIR, else from dir (an empty dir:
// the bare names) with the argument "-r". 0 when it ran (output in *out), -1 with qnerrno 77
// when neither file exists, -2 when it could not be run or aborted.
int runKsub(lenData *out, const char *dir);
// The same for mksub (".exe", ".bat", ".cmd").
int runMKsub_(lenData *out, const char *dir);
// getEData as the calling user; -1 when the user name cannot be had.
int runEClient(lenData *out, char **argv, kvauthEnv *env);
// Runs argv[0] and collects all of its standard output into *out (heap text with a NUL after
// it, NULL when it printed nothing; the caller frees it). The user and flag are not read. With
// WYT_SUB_ABORT_VALUE set, an exit with that code or a death by a signal aborts the run: the
// output becomes the abort message, *out is emptied and the result is -1. 0, or -1 with
// qnerrno 76 (pipes), 23 (memory) or as createPipes.
int getEData(lenData *out, char **argv, const char *user, int flag, kvauthEnv *env);
// The empty handler that stands for signal 14 while a program runs.
void getEDataSigHandler(int sig);
// The abort message of the last run ({length, text}); replaced by the next run.
lenData *getEDataAbortMsg();
// Runs kxec with data on its standard input: with option "-r" from dir (empty: the bare name),
// else from QRN_SERVERDIR; waits for it. 0, or -1 with qnerrno 77 (not found), 76 (pipe) or 75
// (start). A program that ends without reading its input does not harm the caller.
int runKxec(const char *option, int id, const lenData *data, const char *dir);
// Runs "<QRN_SERVERDIR>/kgroup.exe a b" (or ".bat"): its output (heap text the caller frees),
// NULL on failure or empty output. When no program exists and errText is given, *errText gets
// the heap text "Checking file %s, %s".
char *runKGroup(const char *a, const char *b, char **errText);
// Puts the six QRN_KVAUTH_* texts of env into the environment (an empty value for a NULL
// field); nothing for NULL.
void setKvauthEnv(kvauthEnv *env);
// Wipes the values of the six QRN_KVAUTH_* variables and removes them from the environment.
void clearKvauthEnv();
// The words of text as host names: bracket ranges kept whole (up to 4095 characters), other
// words cut to 64 and, with resolve set, replaced by their official names unless they name a
// cluster. *names and *count point at a process-wide list that the next call replaces. 0, or
// -1 with qnerrno 46 (a name did not resolve: the list is still delivered and *firstUnresolved
// is its index) or 23.
int readHostNameFile(const char *text, char ***names, int *count, int *firstUnresolved,
                     int resolve);
// The words of text, each cut to 64 characters, into a process-wide list. 0, or -1 with
// qnerrno 23.
int readNameFile(const char *text, char ***names, int *count);

}  // namespace qrn
