#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <cstdlib>

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // The server logs every request; keep test output readable unless asked.
  spdlog::set_level(std::getenv("VH_TEST_LOG") ? spdlog::level::trace : spdlog::level::off);
  return RUN_ALL_TESTS();
}
