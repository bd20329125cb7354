// Table access: the stored tables by number, read, added to, changed and
// deleted as JSON, as the session's group rights allow. The SQL text holds
// only the schema's own table and column names; every value is bound.
#include <boost/json.hpp>
#include <charconv>
#include <optional>

#include "api/rest_api.h"
#include "api/work.h"
#include "model/records.h"
#include "model/schema.h"
#include "util/ascii.h"
#include "util/json.h"

namespace vh::api {
namespace {

void AppendColumnValue(std::string& out, const model::Statement& st, int i) {
  switch (st.ColumnType(i)) {
    case SQLITE_INTEGER: out += std::to_string(st.ColumnInt(i)); break;
    case SQLITE_FLOAT: {
      double d = sqlite3_column_double(st.raw(), i);
      // std::to_string would write six fixed decimals and turn 1e-9 into 0.000000.
      out += boost::json::serialize(boost::json::value(d));
      break;
    }
    case SQLITE_NULL: out += "null"; break;
    default: AppendJsonString(out, st.ColumnText(i));
  }
}

// The whole text must be a positive decimal number that fits 64 bits: "12" passes, while "",
// "12x", "+5", "0" and "-3" give nullopt.
std::optional<int64_t> ParseId(std::string_view s) {
  int64_t id = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), id);
  if (ec != std::errc() || end != s.data() + s.size() || id <= 0) return std::nullopt;
  return id;
}

}  // namespace

// The route must name a table and w.session must be set, as both are used unchecked. Checks run
// from verb to rights to write allowance to id to body, and the first that fails sets the answer.
void RestApi::Table(http::Exchange& ex, Work& w) {
  const Route& route = w.route;
  const SessionUser& session = *w.session;
  const http::Request& req = ex.request;
  http::Answer& resp = ex.answer;
  session::TableAccess access;
  // Verbs that Prepare accepts but a table does not serve, such as LOCK, end in 400.
  const std::string_view v = route.verb;
  if (v == "GET" || v == "HEAD") access = session::TableAccess::Read;
  else if (v == "POST") access = session::TableAccess::Add;
  else if (v == "PUT") access = session::TableAccess::Change;
  else if (v == "DELETE") access = session::TableAccess::Delete;
  else return SetError(resp, 400);
  if (!session.rights.Allows(access, route.table)) return SetError(resp, 403);
  // Asked before the id and body are looked at, so also for a write that later ends in 400, 404 or
  // 409.
  if (access != session::TableAccess::Read)
    if (auto refused = TakeWrite(req.client_address)) return SetError(resp, *refused);

  const model::TableDef& def = model::Model()[static_cast<size_t>(route.table)];
  std::optional<int64_t> id;
  if (!route.record_id.empty()) {
    id = ParseId(route.record_id);
    if (!id) return SetError(resp, 400);
  }
  // Blob columns are left out here and skipped again when a body is matched, so this path neither
  // returns nor sets them.
  std::string columns = "ID";
  for (const auto& col : def.columns)
    if (!col.blob) columns += std::string(",") + col.name;

  resp.content_type = kJsonContentType;
  if (access == session::TableAccess::Read) {
    auto c = db_.Acquire();
    std::string sql = "SELECT " + columns + " FROM " + def.name;
    sql += id ? " WHERE ID=?" : " ORDER BY ID";
    auto st = c->Prepare(sql);
    if (id) st.Bind(1, *id);
    std::string& out = resp.body;
    // A read by id answers a bare object, a read of the whole table an array, "[]" when there are
    // no rows. For an unknown id the body is still empty when the 404 is set.
    out = id ? "" : "[";
    bool any = false;
    while (st.Step()) {
      if (any) out += ',';
      any = true;
      out += '{';
      for (int i = 0; i < st.ColumnCount(); ++i) {
        if (i) out += ',';
        AppendJsonString(out, st.ColumnName(i));
        out += ':';
        AppendColumnValue(out, st, i);
      }
      out += '}';
    }
    if (!id) out += ']';
    if (id && !any) return SetError(resp, 404);
    resp.status = 200;
    return;
  }
  if (access == session::TableAccess::Delete) {
    if (!id) return SetError(resp, 400);
    const bool deleted = model::WriteTransaction(db_, [&](model::Connection& c) {
      auto st = c.Prepare(std::string("DELETE FROM ") + def.name + " WHERE ID=?");
      st.Bind(1, *id);
      st.Step();
      // Deleting an id that does not exist is no error in SQL; only the count of changed rows
      // tells it apart. It has to be read on the connection that ran the DELETE.
      return c.Changes() != 0;
    });
    if (!deleted) return SetError(resp, 404);
    db_.NoteChange();
    resp.status = 200;
    resp.content_type = {};
    resp.body.clear();
    return;
  }
  // Add or change: a JSON object whose members name columns (others ignored).
  boost::system::error_code ec;
  // With ec given, bad JSON is reported there instead of thrown. An empty body is bad JSON too, so
  // adding a row of defaults takes "{}".
  boost::json::value body = boost::json::parse(req.body, ec);
  if (ec || !body.is_object()) return SetError(resp, 400);
  if (access == session::TableAccess::Change && !id) return SetError(resp, 400);
  // The pointers lead into body, which must stay alive and unchanged until the values are bound in
  // the transaction.
  std::vector<std::pair<const char*, const boost::json::value*>> values;
  // Going through the schema's columns means the SQL gets the schema's spelling of a name, never
  // the client's, and members that match no column drop out.
  for (const auto& col : def.columns) {
    if (col.blob) continue;
    for (const auto& m : body.get_object())
      if (ascii::IEquals(m.key(), col.name)) {
        const boost::json::value& jv = m.value();
        if (jv.is_array() || jv.is_object()) return SetError(resp, 400);
        values.emplace_back(col.name, &jv);
      }
  }
  std::string sql;
  if (access == session::TableAccess::Add) {
    std::string names, marks;
    // Names and marks grow in step: for columns A and B they become "A,B" and "?,?", one mark for
    // each value bound later.
    for (auto& [name, _] : values) {
      names += names.empty() ? "" : ",";
      names += name;
      marks += marks.empty() ? "?" : ",?";
    }
    sql = values.empty() ? std::string("INSERT INTO ") + def.name + " DEFAULT VALUES"
                         : std::string("INSERT INTO ") + def.name + " (" + names +
                               ") VALUES (" + marks + ")";
  } else {
    // An UPDATE needs at least one column to set, whereas an insert without values can fall back
    // on DEFAULT VALUES.
    if (values.empty()) return SetError(resp, 400);
    sql = std::string("UPDATE ") + def.name + " SET ";
    for (size_t i = 0; i < values.size(); ++i)
      sql += std::string(i ? "," : "") + values[i].first + "=?";
    sql += " WHERE ID=?";
  }
  // Empty when the row was written, else why not.
  int64_t new_id = 0;
  const auto refused = model::WriteTransaction(db_, [&](model::Connection& c) -> std::optional<Refusal> {
    auto st = c.Prepare(sql);
    // SQLite numbers its parameters from 1. After the loop i stands at the mark of "WHERE ID=?":
    // with two values bound, that is 3.
    int i = 1;
    for (auto& [name, value] : values) {
      const boost::json::value& jv = *value;
      // A bool is bound as 1 or 0, so the database does not keep that it was a bool. Arrays and
      // objects were refused above, which leaves only JSON null for the last branch.
      if (jv.is_string()) st.Bind(i, std::string_view(jv.get_string()));
      else if (jv.is_int64()) st.Bind(i, jv.get_int64());
      else if (jv.is_uint64()) st.Bind(i, static_cast<int64_t>(jv.get_uint64()));
      else if (jv.is_bool()) st.Bind(i, static_cast<int64_t>(jv.get_bool()));
      else if (jv.is_double()) sqlite3_bind_double(st.raw(), i, jv.get_double());
      else sqlite3_bind_null(st.raw(), i);
      ++i;
    }
    if (access == session::TableAccess::Change) st.Bind(i, *id);
    // A broken constraint becomes a returned 409 here, inside the transaction's callback; other
    // exceptions pass through to the caller.
    try {
      st.Step();
    } catch (const model::ConstraintError&) {
      return Refusal{409, {}};
    }
    // SQLite counts a matched row as changed even if its values stay the same, so repeating a PUT
    // still gives 200 and zero means that the id does not exist.
    if (access == session::TableAccess::Change && c.Changes() == 0) return Refusal{404, {}};
    // Read inside the transaction, on the same connection, so that no other insert can come
    // between. Only an added row uses it.
    new_id = c.LastInsertId();
    return std::nullopt;
  });
  if (refused) return SetError(resp, *refused);
  // Reached only once the transaction has returned without a refusal, so a 404 or 409 notes no
  // change.
  db_.NoteChange();
  resp.content_type = {};
  resp.body.clear();
  if (access == session::TableAccess::Add) {
    resp.status = 201;
    // Has the form that Prepare takes apart again: root "root", table T and id 7 give "root/T/7".
    resp.location = root_ + "/" + def.name + "/" + std::to_string(new_id);
  } else {
    resp.status = 200;
  }
}

}  // namespace vh::api
