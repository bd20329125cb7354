// The bridge object: where the services meet the account store.
//
// One AccountBridge is built per start. Its fields are written only while the
// server is assembled (CreateSpecialAccounts, key setup) and only read after
// that, so every member may run on any number of worker threads at once
// without a lock; each call works on its own record objects.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "auth/domain_check.h"
#include "auth/keys.h"
#include "model/database.h"
#include "model/records.h"

namespace vh::accounts {

class AccountBridge {
 public:
  // Both rights texts start as "2,0,0,0,0"; everything else empty.
  AccountBridge();

  // ---- fields (names as the account store's tools know them) ----
  model::AuthGroup grpuser;         // the User group, loaded at start
  model::AuthGroup grp;             // the REVeduro group while CreateSpecialAccounts runs
  std::string server_public_key;    // the public key as hex text
  model::Database* myaServer = nullptr;  // the database that account operations use
  std::string useraccessrights;     // rights of a User group that start-up creates
  std::string guestaccessrights;    // rights written to the REVeduro group at every start
  bool autoadduserids = false;      // SubmitPass adds unknown domain users when true
  model::TID grpuserid = 0;         // ID of the User group

  // Set by the assembly before CreateSpecialAccounts: the password of the
  // accounts that start-up creates.
  std::string initial_password;
  // Set by key setup; read by unseal and the domain check.
  auth::ServerKeys keys;
  // The directory server that checks domain passwords; null checks nothing.
  std::shared_ptr<const auth::DomainChecker> domain_checker;

  // ---- members ----

  // Escapes the JSON structure characters and the tilde with "~a".."~e", "~~".
  static std::string simpleencode(std::string_view s);
  // The inverse of simpleencode; "~x" for any other x gives x, a lone final tilde is dropped.
  static std::string simpledecode(std::string_view s);

  // The group ID of the account `userid` (without regard to case), or nullopt
  // when there is no such account. A database failure raises DatabaseError:
  // it is never mistaken for a missing account.
  std::optional<int> GetGroup(std::string_view userid) const;

  // True when `password` does NOT match the stored one, or the account does
  // not exist; false only when it matches. Writes nothing.
  bool DoTestUserPass(model::Database& aServer, std::string_view userid,
                      std::string_view password) const;

  // Adds the account, or updates the one with that logon name (new spelling,
  // display name, password, moved to the User group). The lookup and the write
  // are one transaction. Returns false on any failure after the lookup.
  bool DoAddUser(model::Database& aServer, std::string_view userid, std::string_view password,
                 std::string_view name) const;

  // Sets rights text `code` and session time-out `seconds` (stored unchanged,
  // counted in minutes) on the group named `group`; nothing when it is missing.
  void LimitAccess(std::string_view group, std::string_view code, int seconds) const;

  // Ensures the User group, the REVeduro group with guestaccessrights, and the
  // REVeduro account (with initial_password, only when created).
  void CreateSpecialAccounts(model::Database& aServer);

  // Opens one sealed hex text with the server's key pair (see auth::unseal).
  std::string unseal(std::string_view s) const { return auth::unseal(keys, s); }

  // Loads or makes the key pair and the domain from the settings file.
  void LibSodiumKeySetup(const std::filesystem::path& ini_path);

  // Asks the directory server whether `userid` and `password` are valid in
  // `domain`. `name` is left unchanged. Never throws.
  bool TestADSUseridPassword(std::string_view domain, std::string_view userid,
                             std::string_view password, std::string& name) const;

  // The logon name of the session the current service call came through;
  // empty for a call without a session or outside a call.
  std::string getlocaluser() const;

  // Parses "yyyy-M-d" into days since 1899-12-30. Throws std::invalid_argument
  // "'<s>' is not a valid date".
  static double UTF8ToDate(std::string_view s);
};

// Sets the password of the existing account `userid`. False, writing
// nothing, when there is no such account.
bool SetLocalPassword(model::Database& aServer, std::string_view userid, std::string_view password);

}  // namespace vh::accounts
