// gzip of answers: whole for any size. zlib counts in 32-bit units, so Gzip
// hands it input and output in pieces; small pieces show the same seams that
// an answer over 4 GiB meets.
#include <gtest/gtest.h>

#include <string>

#include "util/gzip.h"
#include "wire.h"

namespace vh::util {
namespace {

TEST(Gzip, PiecesOfAnySizeMakeTheWholeAnswer) {
  std::string text;
  for (int i = 0; i < 20000; ++i) text += "{\"row\":" + std::to_string(i * 7919 % 100003) + "},";
  std::string whole, pieced;
  ASSERT_TRUE(Gzip(text, whole));
  for (size_t step : {1u, 7u, 1000u, 65536u}) {
    ASSERT_TRUE(detail::GzipInSteps(text, pieced, step)) << step;
    EXPECT_EQ(testing::Gunzip(pieced), text) << "in steps of " << step;
  }
  EXPECT_EQ(testing::Gunzip(whole), text);
  ASSERT_TRUE(Gzip("", whole));
  EXPECT_EQ(testing::Gunzip(whole), "");
}

}  // namespace
}  // namespace vh::util
