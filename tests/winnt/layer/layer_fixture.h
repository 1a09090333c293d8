// A fresh state root with a computer HOSTA in the domain CORP, and the log on the error stream.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "base/log.h"
#include "plat/sec.h"
#include "plat/test_fixture.h"
#include "tests/support/files.h"

namespace layertest {

class Layer : public plat::test::StateRootTest {
protected:
    void SetUp() override {
        StateRootTest::SetUp();
        writeFile(root().path("computername"), "HOSTA\n");
        ASSERT_TRUE(plat::test::addDirectoryLine("domain", "-", "CORP"));
        ASSERT_TRUE(plat::test::addDirectoryLine("computer", "CORP", "HOSTA"));
    }
    // Opens the log on the error stream at LOG_DEBUG with the given classes.
    static void logToStderr(const char *classes = nullptr) {
        static char prog[] = "layertest";
        qrn::qn_initlog(prog, nullptr, 1, "LOG_DEBUG");
        if (classes) qrn::parseLogClasses(classes, nullptr);
    }
    static void writeFile(const std::string &path, const std::string &text) {
        qrntest::writeFile(path, text);
    }
    static std::string readFile(const std::string &path) { return qrntest::readFile(path); }
    static bool line(const char *kind, const char *container, const char *name,
                     std::initializer_list<const char *> fields = {}) {
        std::vector<const char *> f(fields);
        f.push_back(nullptr);
        return plat::test::addDirectoryLine(kind, container, name, f.data());
    }
};

}  // namespace layertest
