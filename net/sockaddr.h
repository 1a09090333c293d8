#pragma once
#include <netinet/in.h>
#include <sys/socket.h>
namespace qrn {
int sockaddr_setPort(struct sockaddr *addr, int port);
int sockaddr_len(const struct sockaddr *addr);
}  // namespace qrn
