// The staff directory: an external SQL database searched by one fixed query.
//
// Contract: a Directory is shared by every worker thread and the heartbeat;
// all members are safe to call concurrently. Failures (connection lost, SQL
// error) raise DirectoryError with a message that never holds the password.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "api/services.h"

namespace vh::people {

// A failure of the staff directory; its error answers name EDirectoryError.
class DirectoryError : public api::ServiceError {
 public:
  explicit DirectoryError(const std::string& message) : ServiceError("EDirectoryError", message) {}
};

// The search, exactly as the directory runs it: two `?`, surname and faculty pattern.
inline constexpr const char* kSearchQuery =
    "SELECT  u.givennames as givennames,u.surname as surname,CONCAT( u.givennames,\" \","
    "u.surname) as name,u.wexlor as userid,u.offices as officedesk,u.phones as extension,"
    "u.departments as dept FROM tarnwick_import.brelmont u JOIN tarnwick_hr.person p on "
    "p.wexlor= u.wexlor WHERE u.surname LIKE ? AND ad_ou LIKE ? ORDER BY name LIMIT 80";

// The keep-alive statement of the heartbeat.
inline constexpr const char* kKeepAliveQuery = "SELECT 1 ";

class Directory {
 public:
  virtual ~Directory() = default;

  // Runs kSearchQuery with the two values bound and returns the rows as JSON
  // text followed by a line feed: an array of objects in expanded form, or the
  // column list with "rowCount":0 when nothing matched.
  virtual std::string Search(std::string_view namestub, std::string_view faculty_pattern) = 0;

  // Runs kKeepAliveQuery and discards its result.
  virtual void KeepAlive() = 0;
};

// Opens the directory named by `url`: "mysql://user:password@host:port/" or
// "sqlite:<file path>" (a relative path is taken from `base_dir`).
// Connections are opened lazily, so an unreachable server is reported by the
// first search, not here. Throws DirectoryError for a malformed url.
std::shared_ptr<Directory> OpenDirectory(const std::string& url, const std::string& base_dir = {});

}  // namespace vh::people
