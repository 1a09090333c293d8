// The test kit's state root: a fresh directory tree per test that the layer keeps its state in.
#pragma once

#include <string>

namespace plat::test {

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
