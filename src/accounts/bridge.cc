/*
 * Reads and writes accounts and groups in the database for the services, and holds the few values
 * they share. CreateSpecialAccounts has to run first: it stores the database pointer that GetGroup
 * and LimitAccess work through and the User group ID that DoAddUser gives to accounts. A loaded
 * record whose ID is 0 means that nothing was found. Later changes to a record read and write it
 * in one transaction; the start-up code uses one plain connection instead.
 */
#include "accounts/bridge.h"

#include <spdlog/spdlog.h>

#include <chrono>
#include <stdexcept>

#include "util/json.h"
#include "api/services.h"

namespace vh::accounts {

using model::AuthGroup;
using model::AuthUser;

AccountBridge::AccountBridge() : useraccessrights("2,0,0,0,0"), guestaccessrights("2,0,0,0,0") {}

// The tilde is escaped too, because a literal ~a in the input would otherwise decode to a quote.
// For example {"a~b"} becomes ~b~aa~~b~a~c, and simpledecode turns that back into the same text.
std::string AccountBridge::simpleencode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '"': out += "~a"; break;
      case '{': out += "~b"; break;
      case '}': out += "~c"; break;
      case '[': out += "~d"; break;
      case ']': out += "~e"; break;
      case '~': out += "~~"; break;
      default: out += c;
    }
  }
  return out;
}

std::string AccountBridge::simpledecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '~') {
      out += s[i];
      continue;
    }
    if (++i == s.size()) break;  // a lone tilde at the end: simpleencode never makes one
    switch (s[i]) {
      case 'a': out += '"'; break;
      case 'b': out += '{'; break;
      case 'c': out += '}'; break;
      case 'd': out += '['; break;
      case 'e': out += ']'; break;
      default: out += s[i];  // "~~" gives "~", "~x" gives "x"
    }
  }
  return out;
}

std::optional<int> AccountBridge::GetGroup(std::string_view userid) const {
  // myaServer is null until CreateSpecialAccounts runs. The throw keeps that mistake in call order
  // apart from nullopt, which callers may answer by adding an account.
  if (!myaServer) throw std::logic_error("GetGroup before the account store is set");
  auto c = myaServer->Acquire();
  auto u = model::LoadFirst<AuthUser>(*c, "LogonName = ?", {userid});
  if (u.ID == 0) return std::nullopt;
  return static_cast<int>(u.GroupRights);
}

bool AccountBridge::DoTestUserPass(model::Database& aServer, std::string_view userid,
                                   std::string_view password) const {
  auto c = aServer.Acquire();
  auto u = model::LoadFirst<AuthUser>(*c, "LogonName = ?", {userid});
  // The old hash is copied before SetPassword overwrites it in the loaded record. That record is
  // local and is not saved, so this compares old hash with new hash and leaves the database alone.
  const std::string stored = u.PasswordHashHexa;
  u.SetPassword(password);
  return stored != u.PasswordHashHexa;
}

bool AccountBridge::DoAddUser(model::Database& aServer, std::string_view userid,
                              std::string_view password, std::string_view name) const {
  bool looked_up = false;
  try {
    // One transaction: two concurrent adds of one new name leave one account,
    // and the second updates it instead of failing on the unique name.
    return model::WriteTransaction(aServer, [&](model::Connection& c) {
      auto u = model::LoadFirst<AuthUser>(c, "LogonName = ?", {userid});
      // Separates two kinds of failure. Before this point the catch block rethrows, so a database
      // that cannot be read reaches the caller as an exception; from here on an exception is
      // logged and becomes false.
      looked_up = true;
      u.LogonName = userid;
      u.DisplayName = name;
      u.SetPassword(password);
      u.GroupRights = grpuserid;
      return model::AddOrUpdate(aServer, c, u, false) > 0;
    });
  } catch (const std::exception& e) {
    if (!looked_up) throw;
    spdlog::error("DoAddUser {}: {}", JsonString(userid), e.what());
    return false;
  }
}

bool SetLocalPassword(model::Database& aServer, std::string_view userid,
                      std::string_view password) {
  return model::WriteTransaction(aServer, [&](model::Connection& c) {
    auto u = model::LoadFirst<AuthUser>(c, "LogonName = ?", {userid});
    if (u.ID == 0) return false;
    u.SetPassword(password);
    model::Update(aServer, c, u);
    return true;
  });
}

void AccountBridge::LimitAccess(std::string_view group, std::string_view code, int seconds) const {
  model::WriteTransaction(*myaServer, [&](model::Connection& c) {
    auto g = model::LoadFirst<AuthGroup>(c, "Ident = ?", {group});
    if (g.ID <= 0) return;
    g.AccessRights = code;
    g.SessionTimeout = seconds;
    model::Update(*myaServer, c, g);
  });
}

void AccountBridge::CreateSpecialAccounts(model::Database& aServer) {
  myaServer = &aServer;
  auto c = aServer.Acquire();

  grpuser = model::LoadFirst<AuthGroup>(*c, "Ident = ?", {std::string_view("User")});
  if (grpuser.ID != 0) {
    // An existing User group keeps the rights and time-out stored in it; useraccessrights and the
    // 60 go only into a newly made one.
    grpuserid = grpuser.ID;
  } else {
    grpuser.Ident = "User";
    grpuser.SessionTimeout = 60;
    grpuser.AccessRights = useraccessrights;
    grpuserid = model::AddOrUpdate(aServer, *c, grpuser, true);
    // Callers compare an account's group with grpuser.ID, so the new ID must be in the record as
    // well as in grpuserid.
    grpuser.ID = grpuserid;
  }

  grp = model::LoadFirst<AuthGroup>(*c, "Ident = ?", {std::string_view("REVeduro")});
  model::TID login_group = grp.ID;
  if (grp.ID == 0) {
    grp.Ident = "REVeduro";
    grp.SessionTimeout = 60;
    login_group = model::AddOrUpdate(aServer, *c, grp, true);
    grp.ID = login_group;
  }
  // Runs for an old group and a new one alike, so a change made to these rights in the database
  // lasts only until the next start.
  grp.AccessRights = guestaccessrights;
  spdlog::trace("DOZLogin accessrights {} ", grp.AccessRights);
  model::Update(aServer, *c, grp);
  grp = AuthGroup{};

  auto account = model::LoadFirst<AuthUser>(*c, "LogonName = ?", {std::string_view("REVeduro")});
  if (account.ID == 0) {
    account.LogonName = account.DisplayName = "REVeduro";
    account.SetPassword(initial_password);
    account.GroupRights = login_group;
    model::AddOrUpdate(aServer, *c, account, true);
  }
}

void AccountBridge::LibSodiumKeySetup(const std::filesystem::path& ini_path) {
  auth::LibSodiumKeySetup(ini_path, keys);
  server_public_key = keys.server_public_key;
}

bool AccountBridge::TestADSUseridPassword(std::string_view domain, std::string_view userid,
                                          std::string_view password, std::string&) const {
  return domain_checker && domain_checker->Check(domain, userid, password);
}

std::string AccountBridge::getlocaluser() const {
  const api::CallContext* ctx = api::CurrentCall();
  return ctx ? std::string(ctx->logon_name) : std::string();
}

// Walks the text once, collecting three numbers split by dashes, then lets the calendar type judge
// them. 1899-12-30 gives 0, 1900-1-1 gives 2 and 1899-12-29 gives -1.
double AccountBridge::UTF8ToDate(std::string_view s) {
  auto fail = [&]() -> double {
    throw std::invalid_argument("'" + std::string(s) + "' is not a valid date");
  };
  int parts[3] = {0, 0, 0};
  size_t part = 0, digits = 0;
  for (char ch : s) {
    if (ch == '-') {
      // A dash needs a digit before it, which refuses a leading dash and 2024--1. A third dash is
      // refused before part could index past the end of parts.
      if (digits == 0 || ++part > 2) return fail();
      digits = 0;
    } else if (ch >= '0' && ch <= '9') {
      if (++digits > (part == 0 ? 4u : 2u)) return fail();
      parts[part] = parts[part] * 10 + (ch - '0');
    } else {
      return fail();
    }
  }
  if (part != 2 || digits == 0) return fail();
  using namespace std::chrono;
  const year_month_day ymd{year(parts[0]), month(static_cast<unsigned>(parts[1])),
                           day(static_cast<unsigned>(parts[2]))};
  // Catches well-formed numbers that are no date, such as month 13 or 2023-2-29, before they are
  // turned into a day count.
  if (!ymd.ok()) return fail();
  static const sys_days kEpoch = year_month_day{year(1899), December, day(30)};
  return static_cast<double>((sys_days(ymd) - kEpoch).count());
}

}  // namespace vh::accounts
