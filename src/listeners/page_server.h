// The page listener: serves the files of one folder (the sample page and its
// scripts) over HTTP on a port of its own, never the main one.
//
//   GET or HEAD /path  the file root/path; a folder gives its index.html, and
//                      a folder asked without its trailing slash a 301 to it
//   If-None-Match, If-Modified-Since   304 while the file is unchanged
//   otherwise          404 (no such file, a hidden name, or a path that would
//                      leave the folder, symbolic links included), 400 for a
//                      target that is not a path, 405 for other methods
//
// Contract: the constructor checks that `root` is a folder (std::runtime_error
// otherwise), binds and listens (std::system_error naming the address) and
// serves on one thread of its own. Files are opened per request and never
// kept in memory. At most kMaxConnections are open (a newcomer past it is
// closed); a request must arrive within kRequestTime of the connection or the
// previous answer, and an answer be taken within kAnswerTime. Stop() (also
// run by the destructor) closes everything and joins the thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace vh::listeners {

struct StaticOptions {
  std::string address = "0.0.0.0";
  uint16_t port = 0;  // 0 picks a free port (tests)
  std::filesystem::path root;
};

// Where a request target leads under `root` (a canonical folder).
struct StaticTarget {
  enum Kind { kFile, kRedirect, kNotFound, kBadRequest } kind = kNotFound;
  std::filesystem::path file;  // kFile: the canonical path, inside root
  std::string location;        // kRedirect: the target with its trailing slash
};
StaticTarget ResolveStatic(const std::filesystem::path& root, std::string_view target);

// The Content-Type for a file name by its extension; application/octet-stream
// for one not known.
std::string_view StaticContentType(const std::filesystem::path& file);

class StaticServer {
 public:
  explicit StaticServer(StaticOptions options);
  ~StaticServer();
  StaticServer(const StaticServer&) = delete;
  StaticServer& operator=(const StaticServer&) = delete;

  uint16_t port() const;
  const std::filesystem::path& root() const;
  void Stop();

  static constexpr size_t kMaxConnections = 256;
  // One client address's share; past it, or at the cap, a newcomer takes the
  // place of an idle connection, or of one whose client has taken none of
  // its answer for 2 s (its own address's first, then the address holding
  // most), or is closed when there is none.
  static constexpr size_t kMaxPerAddress = 64;
  static constexpr std::chrono::seconds kRequestTime{10};
  static constexpr std::chrono::seconds kAnswerTime{60};

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace vh::listeners
