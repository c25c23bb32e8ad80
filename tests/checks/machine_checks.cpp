// Installs the handler of unexamined faults (sim/checks.h) in every test program that runs the
// machine, and a listener that names any fault still unexamined when a test ends.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "sim/checks.h"

namespace {

void FailTheRunningTest(const std::string& what)
{
    ADD_FAILURE() << "a fault that the test never examined: " << what;
}

// A recorder that outlives its test (a static machine) cannot fail that test when it goes:
// what it leaves unexamined is named after each test instead.
class Listener : public ::testing::EmptyTestEventListener {
    void OnTestEnd(const ::testing::TestInfo& info) override
    {
        for (const std::string& what : sim::Checks::Unseen()) {
            std::fprintf(stderr, "%s.%s left a fault unexamined: %s\n", info.test_suite_name(),
                         info.name(), what.c_str());
        }
    }
};

struct Install {
    Install()
    {
        sim::Checks::SetHandler(FailTheRunningTest);
        ::testing::UnitTest::GetInstance()->listeners().Append(new Listener);
    }
} g_install;

} // namespace
