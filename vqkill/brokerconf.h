// The broker client's configuration: four keys of qrn.conf, the Parameters section of dxm.conf
// or qrn.quorbel in QRN_CONFDIR, and the DXM_ environment variables.
#pragma once

#include <cstdio>

#include "base/section.h"

namespace qrn {

// Every text field is a heap string owned by the record, or null. Clear the record before a
// reading; release it with freeBrokerParams.
struct brokerParams {
    char *hosts;      // blank-separated host names
    int port;         // TCP port of the broker
    int recvTimeout;  // seconds
    int connTimeout;  // seconds
    char *logEvent;
    char *logMask;
    char *admin;
    char *logDir;
    char *workDir;
    char *vqcDebug;   // collector debug classes
    char *cmdDebug;   // command debug classes
    int clusterMode;  // 0 or 1
    int mqdRefreshInterval;
    int mqdRetryTimes;
};

// Reads the whole configuration into the record, qrn.conf taken from `envDir`, else QRN_ENVDIR,
// else the system root. Returns 0, or -1 (qnerrno 25 when QRN_CONFDIR is unset; brokerErrno 19
// when a copy fails). The strings stored in the record belong to it, also after a failure.
int initlibenv(const char *envDir, brokerParams *params);

// Read one Parameters section of qrn.quorbel (doParams2) or dxm.conf (doParams), the file
// positioned after its Begin line, into the record. 0, or -1 after a message on the error stream
// where the section lacks a required key.
int doParams2(FILE *fp, const char *fname, int *lineNum, brokerParams *params);
int doParams(FILE *fp, const char *fname, int *lineNum, brokerParams *params);

// Applies the DXM_ environment variables. 0, or -1 with brokerErrno 19 when a copy fails.
int doEnvParams(brokerParams *params);

// 0 when the record names hosts and a port other than 0, else -1.
int checkBrokerParams(const brokerParams *params);

// Frees every value of a keyword table and sets it to null. Always 0.
int brokerFreeKeys(SectionKey *keys);

// Frees the record's strings and sets them to null (a null record is accepted). Always 0.
int freeBrokerParams(brokerParams *params);

// The text's value when the whole text is a decimal int, else -2147483647.
int parseIntParam(const char *text);

// Reads the configuration and opens the command's log on the error stream under `progPath` (or
// "vqcmd"); opens none when the reading fails.
void brokerOpenLog(const char *progPath);

}  // namespace qrn
