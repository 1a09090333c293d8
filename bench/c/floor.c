/* The least a task-kill client can do: connect to the broker on loopback, send the kill request
 * (normal-mode header, user name, task id, time-out) and read the reply header. The benchmark
 * compares the command against it.
 *
 *   floor port user taskid [timeout]
 *
 * Exit status 0 when the broker answered result 0, 1 otherwise. */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

static void put32(unsigned char *p, uint32_t v) {
    p[0] = (unsigned char)(v >> 24);
    p[1] = (unsigned char)(v >> 16);
    p[2] = (unsigned char)(v >> 8);
    p[3] = (unsigned char)v;
}

int main(int argc, char **argv) {
    if (argc < 4) return 2;
    int port = atoi(argv[1]);
    const char *user = argv[2];
    size_t n = strlen(user);
    if (n > 40) return 2;
    size_t padded = (n + 3) & ~(size_t)3;
    unsigned char req[16 + 4 + 40 + 8];
    size_t len = 16 + 4 + padded + 8;
    memset(req, 0, sizeof req);
    put32(req, 14u << 16);
    put32(req + 4, 14u << 24);
    put32(req + 8, (uint32_t)(len - 16));
    put32(req + 16, (uint32_t)n);
    memcpy(req + 20, user, n);
    put32(req + 20 + padded, (uint32_t)atoi(argv[3]));
    put32(req + 24 + padded, (uint32_t)(argc > 4 ? atoi(argv[4]) : 60));

    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return 1;
    struct sockaddr_in sa;
    memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    sa.sin_port = htons((uint16_t)port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, (struct sockaddr *)&sa, sizeof sa) < 0) return 1;
    if (send(fd, req, len, MSG_NOSIGNAL) != (ssize_t)len) return 1;
    unsigned char hdr[16];
    size_t got = 0;
    while (got < sizeof hdr) {
        ssize_t r = read(fd, hdr + got, sizeof hdr - got);
        if (r <= 0) return 1;
        got += (size_t)r;
    }
    close(fd);
    return (hdr[0] == 0 && hdr[1] == 0) ? 0 : 1;
}
