// Accounts as logons read them, kept in memory per state of the file.
//
// Contract: thread-safe. What it hands out is a copy made from the file's
// current state (model::Database::State): a write of this process empties it
// at once, another process's write within kOutsideChangeDelay. At most
// kMaxKept accounts are kept; past that it starts again empty, so no client
// can make it grow. Unknown names are never kept.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "model/database.h"
#include "model/records.h"

namespace vh::session {

class AccountCache {
 public:
  struct Account {
    model::AuthUser user;
    model::AuthGroup group;  // the user's group; ID 0 when it does not exist
  };
  using AccountPtr = std::shared_ptr<const Account>;

  explicit AccountCache(model::Database& db) : db_(db) {}

  // The account named `logon_name` (without regard to ASCII case) when it is
  // kept and current; null otherwise. Never blocks on the database's reads.
  AccountPtr Find(std::string_view logon_name);

  // Reads the account from the database and keeps it. Null when there is no
  // such account. Throws DatabaseError.
  AccountPtr Load(std::string_view logon_name);

  static constexpr size_t kMaxKept = 10000;

 private:
  model::Database& db_;
  std::mutex mu_;
  model::Database::FileState state_;                    // guarded by mu_
  std::unordered_map<std::string, AccountPtr> kept_;  // by lower-case name; guarded by mu_
};

}  // namespace vh::session
