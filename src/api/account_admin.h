// Account administration for operators, behind the admin listener: list
// the accounts, remove one, set its password, list and close its sessions.
//
// Contract: the functions are thread-safe and may block on the database
// (run them off any I/O thread). Removing an account or setting its password
// closes its open sessions at once, so a member of staff who leaves loses
// access the moment the operator acts. The built-in accounts (Admin,
// Supervisor, User, REVeduro) are made again at every start, so they cannot
// be removed; their passwords can be set. Names compare without regard to
// ASCII case, as logons do. Database failures throw model::DatabaseError.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/database.h"
#include "session/sessions.h"

namespace vh::api {

struct AccountSummary {
  std::string name, display_name, group;
  size_t sessions = 0;                   // open now
  std::optional<int64_t> last_logon_ms;  // Unix ms of its last logon since the server started
};

std::vector<AccountSummary> ListAccounts(model::Database& db, const session::SessionList& sessions);

enum class AccountChange { Done, NoSuchAccount, BuiltIn };

// Removes the account `name` and closes its sessions; `closed` says how many.
AccountChange RemoveAccount(model::Database& db, session::SessionList& sessions, std::string_view name, size_t& closed);

// Sets the password of `name` (stored in its salted SHA-256 form) and closes
// its sessions; `closed` says how many.
AccountChange SetAccountPassword(model::Database& db, session::SessionList& sessions, std::string_view name,
                                 std::string_view password, size_t& closed);

// Whether `name` is one of the accounts every start makes.
bool IsBuiltInAccount(std::string_view name);

}  // namespace vh::api
