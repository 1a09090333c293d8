// Small helpers shared by the cluster-file readers (internal to conf/).
#pragma once

#include <string>
#include <vector>

#include "base/confread.h"
#include "base/strutil.h"
#include "plat/core.h"

namespace qrn::confutil {

// True when the test kit asks the named call to fail.
inline bool fails(const char *call) {
    plat::DWORD code;
    return plat::injectedFault(call, &code);
}

// A malloc'd copy of the text (NULL copies as ""); NULL when the allocation fails.
inline char *copyOf(const char *text) {
    return fails("malloc") ? nullptr : putstr_(text);
}

// The blank-separated words of the text.
inline std::vector<std::string> words(const char *text) {
    std::vector<std::string> out;
    std::string copy = text ? text : "";
    char *cur = copy.data();
    while (char *w = getNextToken(&cur)) out.emplace_back(w);
    return out;
}

}  // namespace qrn::confutil
