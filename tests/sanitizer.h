// Which sanitizer a test binary is built with, for the few tests that cannot run under one
// (a traced child, a forced crash): such a test skips itself with its reason,
//     if (QRN_UNDER_TSAN) GTEST_SKIP() << "why it cannot run under ThreadSanitizer";
// never silently.
#pragma once

#if defined(__SANITIZE_THREAD__)
#define QRN_UNDER_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define QRN_UNDER_TSAN 1
#endif
#endif
#ifndef QRN_UNDER_TSAN
#define QRN_UNDER_TSAN 0
#endif
