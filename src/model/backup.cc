#include "model/backup.h"

#include <algorithm>
#include <ctime>
#include <string>
#include <vector>

namespace vh::model {
namespace {

constexpr std::string_view kPrefix = "varnholtsample-";
constexpr std::string_view kSuffix = ".db3";

std::filesystem::path FreeName(const std::filesystem::path& folder) {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &tm);
  const std::string base = std::string(kPrefix) + stamp;
  std::filesystem::path p = folder / (base + std::string(kSuffix));
  for (int n = 2; std::filesystem::exists(p); ++n)
    p = folder / (base + "-" + std::to_string(n) + std::string(kSuffix));
  return p;
}

// The copies in `folder`, oldest first: their names sort by time.
std::vector<std::filesystem::path> Copies(const std::filesystem::path& folder) {
  std::vector<std::filesystem::path> out;
  for (const auto& e : std::filesystem::directory_iterator(folder)) {
    const std::string name = e.path().filename().string();
    if (e.is_regular_file() && name.starts_with(kPrefix) && name.ends_with(kSuffix))
      out.push_back(e.path());
  }
  // "-2" copies of one second sort after the plain one: a name sorts after its prefix.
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
  if (keep > 0) {
    auto copies = Copies(folder);
    for (size_t i = 0; i + static_cast<size_t>(keep) < copies.size(); ++i)
      std::filesystem::remove(copies[i], ec);
  }
  return r;
}

}  // namespace vh::model
