// Requests to the load daemon of a cluster named by one of its hosts and a port: the port goes
// into TAV_KOD_PORT, the host is asked for the cluster's master, then one request follows.
#pragma once

namespace qrn {

// Requests 20 to 23 to the master. 0 when the master answered success, the reply code it gave
// otherwise, -1 for bad arguments (nothing sent), a failed master query, no memory or no reply.
int kodSendNameValueList_(const char *host, const char *port, int count, char **names,
                          char **values);
int kodSendNameList_(const char *host, const char *port, int count, char **names);
int kodSendNamedPairList_(const char *host, const char *port, const char *name, int count,
                          char **first, char **second);
int kodSendString_(const char *host, const char *port, const char *text);
// Request 25 to the host itself: its string into buffer (at most length-1 characters and the
// NUL). 0 or -1.
int kodGetString_(const char *host, const char *port, char *buffer, int length);

}  // namespace qrn
