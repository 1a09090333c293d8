// The stand-in layer's test kit: fault injection by call name or path, a clock offset, a sleep
// scale and a fresh state root per test. Production code never calls these; with nothing set the
// layer behaves like a real host.
#pragma once

#include <cstdint>
#include <string>

#include "plat/core.h"

namespace plat::test {

// Makes the next `count` calls of the layer call `call` (its Windows name, e.g. "CreateFileA")
// fail with Windows error `code`, after `skip` successful calls.
void failNext(const char *call, DWORD code, int count = 1, int skip = 0);
// Makes every file access of the layer whose mapped Linux path begins with `prefix` fail with
// Windows error `code` until clearFaults.
void failPath(const char *prefix, DWORD code);
// Gives system message `code` the text `text` (NULL: back to the layer's own), as a host whose
// message table says something else, inserts and '%' included.
void setMessageText(DWORD code, const char *text);
// Forgets every pending fault.
void clearFaults();

// Shifts the time of day the layer reports by `seconds`.
void setClockOffset(std::int64_t seconds);
// The current clock offset in seconds (0 by default).
std::int64_t clockOffset();
// Multiplies every Sleep of the layer by `scale` (0 makes sleeps return at once).
void setSleepScale(double scale);
// The current sleep scale (1 by default).
double sleepScale();
// The milliseconds that the layer's last Sleep (in any thread) was asked for, before scaling.
DWORD lastSleepRequest();
// Called by Sleep with what it was asked for.
void noteSleep(DWORD ms);

// A fresh state root for one test: a new temporary directory named by PLAT_ROOT (and TMPDIR,
// pointing at its "tmp"), with a drive table mapping c: and d: to its "c" and "d" and a UNC table
// mapping \\server\share to its "net/server/share". The destructor removes the tree and restores
// both variables. Creation failures abort the test program: a test without its root is void.
class StateRoot {
public:
    StateRoot();
    ~StateRoot();
    StateRoot(const StateRoot &) = delete;
    StateRoot &operator=(const StateRoot &) = delete;

    // The root directory.
    const std::string &dir() const { return dir_; }
    // The path `rel` below the root directory.
    std::string path(const std::string &rel) const { return dir_ + "/" + rel; }
    // Replaces the drive table with `text` (lines as plat/fs.h describes).
    void setDrives(const std::string &text) const;
    // Replaces the UNC table with `text` (lines as plat/fs.h describes).
    void setUnc(const std::string &text) const;

private:
    std::string dir_;
    std::string oldRoot_, oldTmp_;
    bool hadRoot_ = false, hadTmp_ = false;
};

}  // namespace plat::test
