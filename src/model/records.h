// The stored record types and the typed operations on them.
//
// A record is a plain struct with an `ID` and one member per stored column,
// described by a static field list; the templates below turn that list into
// SQL whose text holds only the fixed table and column names. Every value is
// bound as a statement parameter.
//
// Contract: every function works on the Connection it is given (so callers
// choose the transaction) and is safe to call from any thread that owns that
// connection. Failures raise DatabaseError, except where a result is stated.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <tuple>

#include "model/database.h"
#include "util/json.h"
#include "util/wire_hash.h"

namespace vh::model {

template <class R, class T>
struct Field {
  const char* name;
  T R::*member;
};

// Table `AuthGroup`: one row per group of users.
struct AuthGroup {
  TID ID = 0;
  std::string Ident;
  int64_t SessionTimeout = 0;
  std::string AccessRights;

  static constexpr const char* kTable = "AuthGroup";
  static constexpr auto kFields = std::make_tuple(
      Field<AuthGroup, std::string>{"Ident", &AuthGroup::Ident},
      Field<AuthGroup, int64_t>{"SessionTimeout", &AuthGroup::SessionTimeout},
      Field<AuthGroup, std::string>{"AccessRights", &AuthGroup::AccessRights});
};

// Table `AuthUser`: one row per account. The `Data` BLOB column exists in the
// file but is never read or written by the system.
struct AuthUser {
  TID ID = 0;
  std::string LogonName;
  std::string DisplayName;
  std::string PasswordHashHexa;
  int64_t GroupRights = 0;

  static constexpr const char* kTable = "AuthUser";
  static constexpr auto kFields = std::make_tuple(
      Field<AuthUser, std::string>{"LogonName", &AuthUser::LogonName},
      Field<AuthUser, std::string>{"DisplayName", &AuthUser::DisplayName},
      Field<AuthUser, std::string>{"PasswordHashHexa", &AuthUser::PasswordHashHexa},
      Field<AuthUser, int64_t>{"GroupRights", &AuthUser::GroupRights});

  // Replaces PasswordHashHexa with the stored form of `password` (UTF-8).
  // Writes nothing to the database by itself.
  void SetPassword(std::string_view password);
};

// Table `privileges`: created with the others, never read or written.
struct Privileges {
  TID ID = 0;
  std::string userid;
  int64_t priv = 0;

  static constexpr const char* kTable = "privileges";
  static constexpr auto kFields =
      std::make_tuple(Field<Privileges, std::string>{"userid", &Privileges::userid},
                      Field<Privileges, int64_t>{"priv", &Privileges::priv});
};

// Table `LocalPeople`: the people kept by the Calculator service.
struct LocalPeople {
  TID ID = 0;
  std::string userid;
  std::string name;
  std::string country;
  std::string address;

  static constexpr const char* kTable = "LocalPeople";
  static constexpr auto kFields =
      std::make_tuple(Field<LocalPeople, std::string>{"userid", &LocalPeople::userid},
                      Field<LocalPeople, std::string>{"name", &LocalPeople::name},
                      Field<LocalPeople, std::string>{"country", &LocalPeople::country},
                      Field<LocalPeople, std::string>{"address", &LocalPeople::address});
};

// Never stored: gives the WhoAmI answer its JSON form. Its ID is always 0.
struct IAm {
  TID ID = 0;
  std::string userid;
  std::string password;

  static constexpr const char* kTable = "";
  static constexpr auto kFields = std::make_tuple(Field<IAm, std::string>{"userid", &IAm::userid},
                                                  Field<IAm, std::string>{"password", &IAm::password});
};

// The stored password form (see util/wire_hash.h).
using util::PasswordHashHexa;

// ---- generic operations -------------------------------------------------

namespace detail {

template <class R>
std::string ColumnList() {
  std::string s = "ID";
  std::apply([&](auto... f) { ((s += ',', s += f.name), ...); }, R::kFields);
  return s;
}

template <class R>
void ReadRow(const Statement& st, R& r) {
  r.ID = st.ColumnInt(0);
  int i = 1;
  std::apply(
      [&](auto... f) {
        (
            [&] {
              using T = std::remove_cvref_t<decltype(r.*(f.member))>;
              if constexpr (std::is_same_v<T, std::string>)
                r.*(f.member) = std::string(st.ColumnText(i));
              else
                r.*(f.member) = st.ColumnInt(i);
              ++i;
            }(),
            ...);
      },
      R::kFields);
}

template <class R>
int BindFields(Statement& st, const R& r, int first) {
  int i = first;
  std::apply([&](auto... f) { (st.Bind(i++, r.*(f.member)), ...); }, R::kFields);
  return i;
}

}  // namespace detail

// A where-clause with `?` placeholders. Its constructor is consteval, so its
// text is a literal of the program: no caller can build one from input, and
// every value reaches SQLite as a bound parameter.
class Where {
 public:
  consteval Where(const char* text) : text_(text) {}  // NOLINT: implicit on purpose
  std::string_view text() const { return text_; }

 private:
  const char* text_;
};

// Loads the first row of R matching `where`, its `?` filled in order from
// `values`. Returns a record with ID 0 when none matches. Rows come in
// ascending ID order, so "first" is the lowest ID.
template <class R>
R LoadFirst(Connection& c, Where where, std::initializer_list<Value> values) {
  std::string sql = "SELECT " + detail::ColumnList<R>() + " FROM " + R::kTable + " WHERE " +
                    std::string(where.text()) + " ORDER BY ID LIMIT 1";
  Statement st = c.Prepare(sql);
  int i = 1;
  for (const auto& v : values) st.BindValue(i++, v);
  R r;
  if (st.Step()) detail::ReadRow(st, r);
  return r;
}

// The rows of R matching `where`, in ascending ID order, read one at a time:
// a reader that stops early reads no more of them. While it is open, and
// not at its end, its connection holds a read transaction (outside an explicit
// one, the statement's own). Lives no longer than its connection.
template <class R>
class Cursor {
 public:
  Cursor(Connection& c, Where where)
      : st_(c.Prepare("SELECT " + detail::ColumnList<R>() + " FROM " + R::kTable + " WHERE " +
                      std::string(where.text()) + " ORDER BY ID")) {}
  // Fills `r` with the next row; false at the end.
  bool Next(R& r) {
    if (done_) return false;  // stepped again, a finished statement would start over
    if (!st_.Step()) {
      done_ = true;
      return false;
    }
    detail::ReadRow(st_, r);
    return true;
  }

 private:
  Statement st_;
  bool done_ = false;
};

// Calls fn(const R&) for every row matching `where`, in ascending ID order.
template <class R, class F>
void ForEach(Connection& c, Where where, F&& fn) {
  Cursor<R> rows(c, where);
  R r;
  while (rows.Next(r)) fn(static_cast<const R&>(r));
}

// Writes every field of `r` to the row with r.ID. Returns whether a row was
// written: false for ID 0, a missing row, or a broken UNIQUE constraint.
template <class R>
bool Update(Database& db, Connection& c, const R& r) {
  if (r.ID == 0) return false;
  std::string sql = std::string("UPDATE ") + R::kTable + " SET ";
  bool first = true;
  std::apply(
      [&](auto... f) {
        ((sql += first ? "" : ",", sql += f.name, sql += "=?", first = false), ...);
      },
      R::kFields);
  sql += " WHERE ID=?";
  Statement st = c.Prepare(sql);
  int next = detail::BindFields(st, r, 1);
  st.Bind(next, r.ID);
  const bool in_transaction = c.InTransaction();
  try {
    st.Step();
  } catch (const ConstraintError&) {
    // One that ended the caller's transaction (a trigger's RAISE(ROLLBACK))
    // is not a refused row: the caller's earlier writes are gone too.
    if (in_transaction && !c.InTransaction()) throw;
    return false;
  }
  if (c.Changes() == 0) return false;
  db.NoteChange();
  return true;
}

// Inserts `r` as a new row; with `force_id` and a non-zero r.ID, under that ID.
// Returns the new ID, or 0 when a constraint refused the row.
template <class R>
TID Add(Database& db, Connection& c, const R& r, bool force_id = false) {
  const bool with_id = force_id && r.ID != 0;
  std::string sql = std::string("INSERT INTO ") + R::kTable + " (";
  std::string marks;
  if (with_id) {
    sql += "ID,";
    marks += "?,";
  }
  bool first = true;
  std::apply(
      [&](auto... f) {
        ((sql += first ? "" : ",", sql += f.name, marks += first ? "?" : ",?", first = false),
         ...);
      },
      R::kFields);
  sql += ") VALUES (" + marks + ")";
  Statement st = c.Prepare(sql);
  int i = 1;
  if (with_id) st.Bind(i++, r.ID);
  detail::BindFields(st, r, i);
  const bool in_transaction = c.InTransaction();
  try {
    st.Step();
  } catch (const ConstraintError&) {
    // One that ended the caller's transaction (a trigger's RAISE(ROLLBACK))
    // is not a refused row: the caller's earlier writes are gone too.
    if (in_transaction && !c.InTransaction()) throw;
    return 0;
  }
  db.NoteChange();
  return c.LastInsertId();
}

// Adds when r.ID is 0 or `force_id` is set, else updates. Returns the new ID
// of an add that worked (or any add of a record with ID 0), else the result of
// an update: r.ID on success, 0 on failure. Callers read > 0 as success.
template <class R>
TID AddOrUpdate(Database& db, Connection& c, const R& r, bool force_id) {
  if (r.ID == 0 || force_id) {
    TID id = Add(db, c, r, force_id);
    if (id != 0 || r.ID == 0) return id;
  }
  return Update(db, c, r) ? r.ID : 0;
}

// Appends the JSON form of `r`: {"ID":n, then each field by name}.
template <class R>
void AppendJson(std::string& out, const R& r) {
  out += "{\"ID\":";
  out += std::to_string(r.ID);
  std::apply(
      [&](auto... f) {
        (
            [&] {
              out += ",\"";
              out += f.name;
              out += "\":";
              using T = std::remove_cvref_t<decltype(r.*(f.member))>;
              if constexpr (std::is_same_v<T, std::string>)
                AppendJsonString(out, r.*(f.member));
              else
                out += std::to_string(r.*(f.member));
            }(),
            ...);
      },
      R::kFields);
  out += '}';
}

template <class R>
std::string ToJson(const R& r) {
  std::string out;
  AppendJson(out, r);
  return out;
}

}  // namespace vh::model
