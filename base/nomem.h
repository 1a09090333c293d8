// Memory failures at the system's C-style interface. Inside a function the standard library may
// be used freely; its allocations throw std::bad_alloc (and a length past its limits
// std::length_error). No exception leaves a function of the interface: it becomes that
// function's designed memory failure, its NULL or -1 with its library's error number.
//
//     char *qn_thing(const char *in) {
//         return qrn::noThrow([&] { return thingBody(in); },
//                             [] { qnerrno = QNE_NO_MEM; return static_cast<char *>(nullptr); });
//     }
//
// A body that has already logged or set something keeps that; `onFail` runs only when an
// exception ended the body, after every object of the body has been destroyed.
#pragma once

#include <new>
#include <type_traits>

namespace qrn {

// Returns body(), or onFail() when body() ends with an exception. Both must return the same
// type (or void).
template <class Body, class Fail>
auto noThrow(Body &&body, Fail &&onFail) noexcept -> decltype(body()) {
    static_assert(std::is_same_v<decltype(body()), decltype(onFail())>,
                  "noThrow: the body and its failure must return the same type");
    try {
        return body();
    } catch (...) {
        return onFail();
    }
}

}  // namespace qrn
