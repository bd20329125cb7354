// gzip for answer bodies: fast level, one zlib stream per thread.
//
// Contract: Gzip is safe on any thread (each thread has its own stream, reset
// between uses). Its output for a given input is always the same bytes: no
// time or name in the header.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vh::util {

// Bodies shorter than this are sent as they are.
inline constexpr size_t kGzipThreshold = 1024;

// Replaces `out` with the gzip form of `in`, of any size. False when zlib
// fails (`out` is then unspecified).
bool Gzip(std::string_view in, std::string& out);

namespace detail {
// Gzip, handing zlib at most `step` bytes of input and of output at a time
// (Gzip's step is zlib's 32-bit limit; tests use small ones).
bool GzipInSteps(std::string_view in, std::string& out, size_t step);
}  // namespace detail

}  // namespace vh::util
