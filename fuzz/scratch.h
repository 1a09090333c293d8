// A scratch directory for targets that hand their input to a reader as a file: made at the first
// call under $TMPDIR (else /tmp) and removed with everything in it when the process exits, so
// that neither a corpus replay nor a fuzzing run leaves anything behind.
#pragma once

#include <ftw.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>

namespace qrnfuzz {

inline const std::string &scratchDir(const char *tag) {
    // Kept past the static destructors, some of which run before the exit handler.
    static const std::string *dir = [tag] {
        const char *tmp = std::getenv("TMPDIR");
        std::string tmpl = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") +
                           "/qrn-fuzz-" + tag + "-XXXXXX";
        if (::mkdtemp(tmpl.data()) == nullptr) {
            std::perror("mkdtemp");
            std::abort();
        }
        auto *made = new std::string(tmpl);
        std::atexit([] {
            ::nftw(
                dir->c_str(),
                [](const char *path, const struct stat *, int, struct FTW *) {
                    (void)::remove(path);  // what cannot go stays; the walk goes on
                    return 0;
                },
                16, FTW_DEPTH | FTW_PHYS);
        });
        return made;
    }();
    return *dir;
}

}  // namespace qrnfuzz
