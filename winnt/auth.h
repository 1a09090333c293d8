// The authentication record every client request carries: who the caller is and, with external
// authentication, the proof the site program made.
#pragma once

#include <cstdint>

#include "net/xdr.h"

namespace qrn {

inline constexpr int AUTH_USER_MAX = 40;

// Kinds of authentication.
inline constexpr int AUTH_KIND_DEFAULT = 0;
inline constexpr int AUTH_KIND_IDENT = 1;
inline constexpr int AUTH_KIND_KVAUTH = 3;
inline constexpr int AUTH_KIND_NONE = 5;

struct authRecord {
    std::int32_t uid;
    std::int32_t gid;
    char user[AUTH_USER_MAX + 1];  // 40 characters and the NUL
    std::int32_t kind;
    lenData kvauthData;  // data: heap bytes with a NUL added; NULL when len is not positive
    std::int32_t options;
};

}  // namespace qrn
