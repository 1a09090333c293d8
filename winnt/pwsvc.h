// Changing the stored password of a user through the password pipe of the system's service on a
// host ("kod", or "kod-<cluster id>"): the lookup of the user's entry (request 30) and the store of
// a new one (request 3), with the hosts of QRN_SERVER_HOSTS as the fall-back when the local service
// fails. New texts are always in the DES form.
//
// The service hands out any named user's stored text: it must authorize each request by the
// identity of the pipe's client. Messages go to the caller's errbuf (NULL: none; cut to errlen);
// nothing is logged.
#pragma once

namespace qrn {

// The working record of a lookup and a store.
struct passwdSvcRecord {
    char service[1024];  // from getPasswdSvcName
    char host[512];      // the host whose service answered the lookup; empty: the local one
    char user[512];      // the product user name
    char oldText[512];   // the stored password text from the lookup, or empty
    char newText[512];   // the new password text, or empty
};

// Reads QRN_CLUSTER_ID from the configuration in the directory of the environment variable
// QRN_ENVDIR: 0, or -1 when that is unset or the configuration cannot be read.
int readClusterIdConf();
// The service name into buf (at least 1024 bytes; nothing for NULL).
void getPasswdSvcName(char *buf);
// The caller's product user name into buf: 0, or -1 for a NULL buf, len below 1 or a failure.
int getCurrentQRNUser(char *buf, int len);
// Fills the record's host and old text by a lookup: 0, or -1 with a message.
int lookupPasswdSvc(passwdSvcRecord *record, char *errbuf, int errlen);
// Sends the store request for the record: 0, or -1 with a message.
int storePasswdSvc(passwdSvcRecord *record, char *errbuf, int errlen);
// The message of a failed request (code from callServicePipe, reply its answer text or NULL).
void passwdSvcErrorText(int code, const char *reply, char *errbuf, int errlen);
// Changes the stored password of a user ("domain\user", ".\user", or NULL or empty for the
// caller): 0, or -1 with a message.
int changeStoredPasswd(const char *user, const char *password, char *errbuf, int errlen);
// Looks the user's entry up and stores it again as it is: 0, or -1 with a message.
int storeSavedPasswd(const char *user, char *errbuf, int errlen);
// 1 when a >= 0, b >= 1, c >= 1 and a <= (b / c) * c; else 0.
int fitsInWholeUnits(int a, int b, int c);
// 1 when fitsInWholeUnits(a, b, c) holds for the second integer c of any of the n pairs (2n ints);
// 0 otherwise, and for a below 0, b or n below 1 or NULL pairs.
int fitsInAnyWholeUnits(int a, int b, int n, const int *pairs);

}  // namespace qrn
