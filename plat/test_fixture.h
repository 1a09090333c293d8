// GoogleTest fixture around plat::test::StateRoot: every test gets a fresh state root, the clock
// offset and sleep scale at their defaults and no pending faults. Header-only: the library does
// not link GoogleTest.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "plat/test.h"

namespace plat::test {

class StateRootTest : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = std::make_unique<StateRoot>();
        clearFaults();
        setClockOffset(0);
        setSleepScale(1.0);
    }
    void TearDown() override {
        clearFaults();
        root_.reset();
    }
    const StateRoot &root() const { return *root_; }

private:
    std::unique_ptr<StateRoot> root_;
};

}  // namespace plat::test
