// Test support for the configuration file readers: files in a fresh state root, the captured
// log and the resource table by name.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "base/confenv.h"
#include "base/log.h"
#include "conf/shared.h"
#include "plat/test_fixture.h"

namespace readers {

class Files : public plat::test::StateRootTest {
protected:
    void SetUp() override {
        plat::test::StateRootTest::SetUp();
        static char prog[] = "readertest";
        qrn::qn_initlog(prog, nullptr, 1, "LOG_DEBUG");
    }
    std::string write(const std::string &name, const std::string &text) {
        std::string path = root().path(name);
        std::ofstream f(path, std::ios::binary | std::ios::trunc);
        f << text;
        return path;
    }
    static void setPredefined(const char *value) {
        std::free(qrn::qrnParams[qrn::TAV_PREDEFINED_RESOURCES].value);
        qrn::qrnParams[qrn::TAV_PREDEFINED_RESOURCES].value = value ? strdup(value) : nullptr;
    }
    static const qrn::resourceDef *res(const char *name) {
        int i = qrn::getResourceIndex(name);
        return i < 0 ? nullptr : &qrn::getSharedInfo_()->resTable[i];
    }
};

// A shared file with the given sections after a small HostType, HostModel and Cluster set.
inline std::string sharedText(const std::string &extra, const std::string &cluster = "c1") {
    return "Begin HostType\nTYPENAME\nLINUX\nNTX86\nEnd HostType\n"
           "Begin HostModel\nMODELNAME CPUFACTOR ARCHITECTURE\nPC 1.5 (x86 x64)\nEnd HostModel\n"
           "Begin Cluster\nCLUSTERNAME SERVERS\n" +
           cluster + " (hostA hostB)\nEnd Cluster\n" + extra;
}

}  // namespace readers
