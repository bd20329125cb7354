/*
 * Lists accounts with their groups and sessions, removes an account or changes its password. Both
 * changes go through a write transaction first, then call NoteChange, then close the account's
 * sessions. In that order a session opened with the old credentials just before the change is
 * closed too, and they no longer work for a new one.
 */
#include "api/account_admin.h"

#include "model/records.h"
#include "util/ascii.h"

namespace vh::api {

bool IsBuiltInAccount(std::string_view name) {
  for (std::string_view b : {"Admin", "Supervisor", "User", "REVeduro"})
    if (ascii::IEquals(b, name)) return true;
  return false;
}

std::vector<AccountSummary> ListAccounts(model::Database& db, const session::SessionList& sessions) {
  std::vector<AccountSummary> out;
  auto c = db.Acquire();
  const auto open = sessions.OpenByAccount();
  // Read once up front, so that each account finds its group name in memory. An account whose
  // group ID matches none keeps an empty group.
  std::vector<model::AuthGroup> groups;
  model::ForEach<model::AuthGroup>(*c, "1 = 1", [&](const model::AuthGroup& g) { groups.push_back(g); });
  model::ForEach<model::AuthUser>(*c, "1 = 1", [&](const model::AuthUser& u) {
    AccountSummary a;
    a.name = u.LogonName;
    a.display_name = u.DisplayName;
    for (const auto& g : groups)
      if (g.ID == u.GroupRights) a.group = g.Ident;
    const auto it = open.find(u.ID);
    a.sessions = it == open.end() ? 0 : it->second;
    a.last_logon_ms = sessions.LastLogon(u.ID);
    out.push_back(std::move(a));
  });
  return out;
}

AccountChange RemoveAccount(model::Database& db, session::SessionList& sessions, std::string_view name, size_t& closed) {
  // Cleared first, so the early returns leave a count of zero.
  closed = 0;
  if (IsBuiltInAccount(name)) return AccountChange::BuiltIn;
  const bool removed = model::WriteTransaction(db, [&](model::Connection& c) {
    auto st = c.Prepare("DELETE FROM AuthUser WHERE LogonName = ?");
    st.Bind(1, name);
    st.Step();
    // No deleted row means no such account, which saves a lookup before the DELETE.
    return c.Changes() != 0;
  });
  if (!removed) return AccountChange::NoSuchAccount;
  db.NoteChange();
  closed = sessions.CloseAccount(name);
  return AccountChange::Done;
}

AccountChange SetAccountPassword(model::Database& db, session::SessionList& sessions, std::string_view name,
                                 std::string_view password, size_t& closed) {
  closed = 0;
  const bool set = model::WriteTransaction(db, [&](model::Connection& c) {
    auto u = model::LoadFirst<model::AuthUser>(c, "LogonName = ?", {name});
    if (u.ID == 0) return false;
    u.SetPassword(password);
    return model::Update(db, c, u);
  });
  if (!set) return AccountChange::NoSuchAccount;
  db.NoteChange();
  closed = sessions.CloseAccount(name);
  return AccountChange::Done;
}

}  // namespace vh::api
