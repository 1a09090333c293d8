// The broker client's error numbers, their names and their texts, written once: the list expands
// into the names below and into brokerErrMsg's table.
#pragma once

// X(name, code, text)
#define QRN_BRKE_LIST(X)                                                                    \
    X(BRKE_NO_ERR, 0, "No error.")                                                          \
    X(BRKE_XDR, 1, "XDR encode/decode error.")                                              \
    X(BRKE_CHAN, 2, "Error in channel library.")                                            \
    X(BRKE_NET_IO, 3, "Network I/O error with the Quorbel server.")                         \
    X(BRKE_UNREACHABLE, 4, "The Quorbel server vqd is unreachable.")                        \
    X(BRKE_CONF_FILE, 5, "Error in processing qrn.quorbel.")                                \
    X(BRKE_BAD_TOKEN_UPDATE, 6, "Illegal token update.")                                    \
    X(BRKE_UNKNOWN_PROJECT, 7, "Project name unknow to Quorbel.")                           \
    X(BRKE_NO_TOKENS, 8, "No tokens available for this project.")                           \
    X(BRKE_NO_TASKS, 9, "No tasks in the system.")                                          \
    X(BRKE_UNKNOWN_CLUSTER, 10, "Cluster name unknown to Quorbel.")                         \
    X(BRKE_PERM_DENIED, 11, "Permission denied.")                                           \
    X(BRKE_BAD_ARG, 12, "Invalid argument.")                                                \
    X(BRKE_NO_SUCH_TASK, 13, "No such task in the system.")                                 \
    X(BRKE_NO_TEXT, 14, "")                                                                 \
    X(BRKE_NO_JOBS, 15, "No jobs in the system.")                                           \
    X(BRKE_PREEMPT_FAILED, 16, "Requested preemption operation failed.")                    \
    X(BRKE_RESUME_FAILED, 17, "Requested resume operation failed.")                         \
    X(BRKE_CONF, 18, "Quorbel configuration error.")                                        \
    X(BRKE_NO_MEM, 19, "Malloc failed.")                                                    \
    X(BRKE_NO_MASTER, 20, "Master Quorbel is not available, please try again later.")       \
    X(BRKE_OWNERSHIP, 21,                                                                   \
      "The ownership for projects in at least one service domain exceeds 100%. Change the " \
      "ownership so that it adds up to 100% or less.")                                      \
    X(BRKE_UNKNOWN_FEATURE, 22, "Unknown feature name.")                                    \
    X(BRKE_UNKNOWN_REQUEST, 23, "Unknown request code for vqd.")                            \
    X(BRKE_NO_CLUSTER_MODE, 24, "-c option not supported for cluster mode features.")       \
    X(BRKE_EMBEDDED, 25, "This command cannot be embedded within zsub.")

namespace qrn {

// The names of brokerErrno's values.
enum BrokerErrorCode : int {
// Turns an entry into an enumerator: X(BRKE_NO_MEM, 19, "Malloc failed.") becomes BRKE_NO_MEM =
// 19, with the text dropped. cmd.cpp expands the same list with the texts alone, so there an
// entry's position has to equal its code, and a static_assert in that file stops the build when
// the codes leave a gap, change order or end anywhere but at BRKE_COUNT. A new error therefore
// goes at the end of the list with the next number, 26, and BRKE_COUNT rises to 27. The comma
// after the last enumerator is legal, and the #undef keeps this helper away from files that
// include the header.
#define QRN_BRKE_NAME(name, code, text) name = code,
    QRN_BRKE_LIST(QRN_BRKE_NAME)
#undef QRN_BRKE_NAME
};

// Number of brokerErrno values with a table entry (0 to 25).
inline constexpr int BRKE_COUNT = 26;

}  // namespace qrn
