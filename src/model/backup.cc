#include "model/backup.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

namespace vh::model {
namespace {

constexpr std::string_view kPrefix = "varnholtsample-";
constexpr std::string_view kSuffix = ".db3";

// "varnholtsample-YYYYMMDD-HHMMSS.uuuuuu.db3": UTC to the microsecond, made
// later than any name this process gave before, so names never repeat and a
// newer copy never sorts before an older one. Copies named by earlier versions
// ("...-HHMMSS.db3", "...-HHMMSS-2.db3") sort before a new one of the same
// second, as they are older.
std::filesystem::path FreeName(const std::filesystem::path& folder) {
  static std::mutex mu;
  static int64_t last_us = 0;
  std::lock_guard lock(mu);
  const int64_t now_us = std::chrono::duration_cast<std::chrono::microseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
  int64_t us = std::max(now_us, last_us + 1);
  for (;; ++us) {
    const std::time_t secs = static_cast<std::time_t>(us / 1'000'000);
    std::tm tm{};
    gmtime_r(&secs, &tm);
    char stamp[48];
    const size_t n = std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &tm);
    std::snprintf(stamp + n, sizeof stamp - n, ".%06lld", static_cast<long long>(us % 1'000'000));
    std::filesystem::path p = folder / (std::string(kPrefix) + stamp + std::string(kSuffix));
    if (!std::filesystem::exists(p)) {
      last_us = us;
      return p;
    }
  }
}

// The copies in `folder` but `made`, oldest first: their names sort by time.
std::vector<std::filesystem::path> OlderCopies(const std::filesystem::path& folder,
                                               const std::filesystem::path& made) {
  std::vector<std::filesystem::path> out;
  for (const auto& e : std::filesystem::directory_iterator(folder)) {
    const std::string name = e.path().filename().string();
    if (e.is_regular_file() && name.starts_with(kPrefix) && name.ends_with(kSuffix) &&
        e.path().filename() != made.filename())
      out.push_back(e.path());
  }
  std::sort(out.begin(), out.end(),
            [](const auto& a, const auto& b) { return a.stem().string() < b.stem().string(); });
  return out;
}

}  // namespace

BackupResult Backup(Database& db, const std::filesystem::path& folder, int keep) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) throw DatabaseError("cannot make the backup folder " + folder.string() + ": " + ec.message());
  BackupResult r;
  r.path = FreeName(folder);
  try {
    // A connection of its own, so that the copy never waits for a pooled one.
    Connection c(db.path());
    Statement st = c.Prepare("VACUUM INTO ?");
    st.Bind(1, r.path.string());
    st.Step();
  } catch (...) {
    std::filesystem::remove(r.path, ec);
    throw;
  }
  r.bytes = std::filesystem::file_size(r.path);
  // The new copy is never the one pruned, even if the clock went back.
  if (keep > 0) {
    auto older = OlderCopies(folder, r.path);
    for (size_t i = 0; i + static_cast<size_t>(keep) < older.size() + 1; ++i)
      std::filesystem::remove(older[i], ec);
  }
  return r;
}

}  // namespace vh::model
