// Thread layer: once controls and thread-local keys.
#pragma once

#include "plat/core.h"

namespace qrn {

// A once control: static storage with both fields 0.
struct thrdOnce {
    volatile plat::LONG lock;
    volatile char done;
};

// A thread-local storage index.
using thrdKey = plat::DWORD;

// Runs `routine` once per control; concurrent callers return only after it has finished. Nothing
// for a NULL control.
void thrdOnce_(thrdOnce *once, void (*routine)());

// Makes a thread-local key; 0, or the Windows error number.
int thrdKeyCreate_(thrdKey *key, void (*destructor)(void *));
// The calling thread's value of the key; NULL for a NULL key pointer or an unset value.
void *thrdGetSpecific_(thrdKey *key);
// Sets the calling thread's value; 0, or the Windows error number.
int thrdSetSpecific_(thrdKey *key, void *value);

}  // namespace qrn
