// Each test program gets a machine-wide lock of its own, so that test cases
// running in parallel processes do not wait for each other.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "link/exchange_lock.h"

namespace zolav::link::testing {

class PrivateExchangeLock : public ::testing::Environment {
public:
    void SetUp() override;
    void TearDown() override;

private:
    std::string name_;
};

}  // namespace zolav::link::testing
