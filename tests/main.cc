#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <csignal>
#include <cstdlib>

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // A child that died makes writes to its pipe fail with EPIPE, which the
  // test then reports, instead of a signal that ends the whole run.
  std::signal(SIGPIPE, SIG_IGN);
  // The server logs every request; keep test output readable unless asked.
  spdlog::set_level(std::getenv("VH_TEST_LOG") ? spdlog::level::trace : spdlog::level::off);
  return RUN_ALL_TESTS();
}
