// The test kit's state root.
#include "plat/testkit/root.h"

#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace plat::test {

namespace {

[[noreturn]] void die(const char *what, const std::string &path) {
    fprintf(stderr, "plat::test::StateRoot: %s %s failed\n", what, path.c_str());
    abort();
}

void makeDir(const std::string &path) {
    if (mkdir(path.c_str(), 0755) != 0) die("mkdir", path);
}

void writeFile(const std::string &path, const std::string &text) {
    FILE *f = fopen(path.c_str(), "we");
    // fclose is checked too, since buffered data may fail to reach the file only then.
    if (f == nullptr || fwrite(text.data(), 1, text.size(), f) != text.size() || fclose(f) != 0)
        die("write", path);
}

int removeEntry(const char *path, const struct stat *, int, struct FTW *) {
    remove(path);
    // Returning 0 keeps the walk going even when one entry could not be removed.
    return 0;
}

}  // namespace

StateRoot::StateRoot() {
    const char *base = getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/platroot.XXXXXX";
    // mkdtemp overwrites the X characters in place, so it needs a writable, terminated copy.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) == nullptr) die("mkdtemp", tmpl);
    dir_ = buf.data();
    // mkdir makes one level at a time, so each parent comes before its children.
    for (const char *sub : {"c", "d", "tmp", "net", "net/server", "net/server/share"})
        makeDir(path(sub));
    setDrives("c: " + path("c") + "\nd: " + path("d") + "\n");
    setUnc("\\\\server\\share " + path("net/server/share") + "\n");
    // The flags tell an unset variable from one set to an empty value. Both are saved before the
    // new values are set.
    if (const char *r = getenv("PLAT_ROOT")) {
        hadRoot_ = true;
        oldRoot_ = r;
    }
    if (const char *t = getenv("TMPDIR")) {
        hadTmp_ = true;
        oldTmp_ = t;
    }
    setenv("PLAT_ROOT", dir_.c_str(), 1);
    setenv("TMPDIR", path("tmp").c_str(), 1);
}

StateRoot::~StateRoot() {
    // FTW_DEPTH visits a directory's contents before the directory, which must be empty to go.
    // FTW_PHYS does not follow symbolic links, so their targets outside the tree stay.
    nftw(dir_.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS);
    if (hadRoot_)
        setenv("PLAT_ROOT", oldRoot_.c_str(), 1);
    else
        unsetenv("PLAT_ROOT");
    if (hadTmp_)
        setenv("TMPDIR", oldTmp_.c_str(), 1);
    else
        unsetenv("TMPDIR");
}

void StateRoot::setDrives(const std::string &text) const {
    writeFile(path("drives"), text);
}
void StateRoot::setUnc(const std::string &text) const {
    writeFile(path("unc"), text);
}

}  // namespace plat::test
