#include <filesystem>

#include <gtest/gtest.h>

#include "support/archive_builder.h"

namespace {
// Removes this process's fixture folder when the tests are done.
class FixtureCleanup : public ::testing::Environment {
public:
    void TearDown() override {
        std::error_code ignored;
        std::filesystem::remove_all(velmoth_test::FixtureDir(), ignored);
    }
};
}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new FixtureCleanup);
    return RUN_ALL_TESTS();
}
