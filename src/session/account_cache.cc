#include "session/account_cache.h"

#include "util/ascii.h"

namespace vh::session {

AccountCache::AccountPtr AccountCache::Find(std::string_view logon_name) {
  const auto state = db_.State();
  const std::string key = ascii::ToLower(logon_name);
  std::lock_guard lock(mu_);
  if (!(state == state_)) {
    kept_.clear();
    state_ = state;
    return nullptr;
  }
  auto it = kept_.find(key);
  return it == kept_.end() ? nullptr : it->second;
}

AccountCache::AccountPtr AccountCache::Load(std::string_view logon_name) {
  // The state before the read: a commit in between makes the next Find see a
  // newer state and drop what this read.
  const auto state = db_.State();
  auto account = std::make_shared<Account>();
  {
    auto c = db_.Acquire();
    account->user = model::LoadFirst<model::AuthUser>(*c, "LogonName = ?", {logon_name});
    if (account->user.ID == 0) return nullptr;
    account->group = model::LoadFirst<model::AuthGroup>(*c, "ID = ?", {account->user.GroupRights});
  }
  std::lock_guard lock(mu_);
  if (!(state == state_)) {
    // Kept only when what it was read from is still the current state.
    if (!(db_.State() == state)) return account;
    kept_.clear();
    state_ = state;
  }
  if (kept_.size() >= kMaxKept) kept_.clear();
  kept_[ascii::ToLower(logon_name)] = account;
  return account;
}

}  // namespace vh::session
