#include "people/directory.h"

#include <mysql.h>
#include <errmsg.h>
#include <spdlog/spdlog.h>
#include <sqlite3.h>

#include <boost/url/parse.hpp>
#include <cstring>
#include <type_traits>
#include <optional>
#include <vector>

#include "model/database.h"
#include "util/json.h"
#include "util/idle_list.h"

namespace vh::people {
namespace {

constexpr unsigned kConnectTimeoutSeconds = 5;
constexpr unsigned kReadTimeoutSeconds = 15;

// Builds the search answer: rows in expanded form, or the column list alone.
class RowsWriter {
 public:
  void Columns(std::vector<std::string> names) { names_ = std::move(names); }

  void BeginRow() {
    out_ += rows_ == 0 ? "[{" : ",{";
    column_ = 0;
    ++rows_;
  }
  void Null() { Key() += "null"; }
  void Number(std::string_view v) { Key() += v; }
  void Text(std::string_view v) { AppendJsonString(Key(), v); }
  void EndRow() { out_ += '}'; }

  std::string Finish() {
    if (rows_ > 0) {
      out_ += "]\n";
      return std::move(out_);
    }
    std::string empty = "{\"fieldCount\":" + std::to_string(names_.size()) + ",\"values\":[";
    for (size_t i = 0; i < names_.size(); ++i) {
      if (i) empty += ',';
      AppendJsonString(empty, names_[i]);
    }
    empty += "],\"rowCount\":0}\n";
    return empty;
  }

 private:
  std::string& Key() {
    if (column_) out_ += ',';
    AppendJsonString(out_, column_ < names_.size() ? names_[column_] : std::string());
    out_ += ':';
    ++column_;
    return out_;
  }

  std::vector<std::string> names_;
  std::string out_;
  size_t rows_ = 0;
  size_t column_ = 0;
};

// ---- MySQL / MariaDB ------------------------------------------------------

// Owns a handle of the connector's C API and releases it with `Free`.
template <auto Free>
struct Releaser {
  template <class T>
  void operator()(T* p) const noexcept {
    Free(p);
  }
};
using MysqlPtr = std::unique_ptr<MYSQL, Releaser<mysql_close>>;
using MysqlStmtPtr = std::unique_ptr<MYSQL_STMT, Releaser<mysql_stmt_close>>;
using MysqlResultPtr = std::unique_ptr<MYSQL_RES, Releaser<mysql_free_result>>;

bool IsNumeric(enum_field_types t) {
  switch (t) {
    case MYSQL_TYPE_TINY: case MYSQL_TYPE_SHORT: case MYSQL_TYPE_LONG: case MYSQL_TYPE_INT24:
    case MYSQL_TYPE_LONGLONG: case MYSQL_TYPE_FLOAT: case MYSQL_TYPE_DOUBLE:
    case MYSQL_TYPE_DECIMAL: case MYSQL_TYPE_NEWDECIMAL: case MYSQL_TYPE_YEAR:
      return true;
    default:
      return false;
  }
}

// An error of the connection itself, after which it is dropped and reopened.
bool ConnectionLost(unsigned err) {
  return err == CR_SERVER_GONE_ERROR || err == CR_SERVER_LOST || err == CR_CONNECTION_ERROR ||
         err == CR_CONN_HOST_ERROR || err == CR_SERVER_LOST_EXTENDED || err == 1927 /* killed */;
}

class MysqlError : public DirectoryError {
 public:
  MysqlError(const std::string& what, unsigned code) : DirectoryError(what), code(code) {}
  unsigned code;
};

class MysqlDirectory : public Directory {
 public:
  MysqlDirectory(std::string user, std::string password, std::string host, unsigned port,
                 std::string database)
      : user_(std::move(user)), password_(std::move(password)), host_(std::move(host)),
        port_(port), database_(std::move(database)) {}

  std::string Search(std::string_view namestub, std::string_view pattern) override {
    return WithConnection([&](MYSQL* m) { return RunSearch(m, namestub, pattern); });
  }

  void KeepAlive() override {
    WithConnection([&](MYSQL* m) {
      if (mysql_query(m, kKeepAliveQuery) != 0) Fail(m, "keep-alive");
      MysqlResultPtr r(mysql_store_result(m));
      return 0;
    });
  }

 private:
  [[noreturn]] void Fail(MYSQL* m, const char* what) const {
    throw MysqlError(std::string("staff directory ") + what + " failed: " + mysql_error(m),
                     mysql_errno(m));
  }
  [[noreturn]] void FailStmt(MYSQL_STMT* s, const char* what) const {
    throw MysqlError(std::string("staff directory ") + what + " failed: " + mysql_stmt_error(s),
                     mysql_stmt_errno(s));
  }

  MysqlPtr Connect() {
    MysqlPtr m(mysql_init(nullptr));
    if (!m) throw DirectoryError("staff directory: out of memory");
    unsigned connect = kConnectTimeoutSeconds, rw = kReadTimeoutSeconds;
    mysql_options(m.get(), MYSQL_OPT_CONNECT_TIMEOUT, &connect);
    mysql_options(m.get(), MYSQL_OPT_READ_TIMEOUT, &rw);
    mysql_options(m.get(), MYSQL_OPT_WRITE_TIMEOUT, &rw);
    mysql_options(m.get(), MYSQL_SET_CHARSET_NAME, "utf8mb4");
    if (!mysql_real_connect(m.get(), host_.c_str(), user_.c_str(), password_.c_str(),
                            database_.empty() ? nullptr : database_.c_str(), port_, nullptr, 0)) {
      throw MysqlError("cannot connect to the staff directory at " + host_ + ":" +
                           std::to_string(port_) + ": " + mysql_error(m.get()),
                       mysql_errno(m.get()));
    }
    return m;
  }

  // Runs fn on a pooled connection; a connection found lost is replaced and
  // the call tried once more.
  template <class F>
  auto WithConnection(F&& fn) -> std::invoke_result_t<F, MYSQL*> {
    for (int attempt = 0;; ++attempt) {
      auto idle = idle_.Take();
      const bool reused = idle.has_value();
      MysqlPtr m = reused ? std::move(*idle) : Connect();
      try {
        auto result = fn(m.get());
        idle_.Put(std::move(m));
        return result;
      } catch (const MysqlError& e) {
        if (attempt == 0 && reused && ConnectionLost(e.code)) {
          spdlog::warn("staff directory connection lost, reconnecting: {}", e.what());
          continue;
        }
        throw;
      }
    }
  }

  std::string RunSearch(MYSQL* m, std::string_view namestub, std::string_view pattern) {
    MysqlStmtPtr st(mysql_stmt_init(m));
    if (!st) Fail(m, "statement");
    if (mysql_stmt_prepare(st.get(), kSearchQuery, std::strlen(kSearchQuery)) != 0)
      FailStmt(st.get(), "prepare");
    MYSQL_BIND params[2];
    std::memset(params, 0, sizeof params);
    unsigned long lengths[2] = {namestub.size(), pattern.size()};
    params[0].buffer_type = MYSQL_TYPE_STRING;
    params[0].buffer = const_cast<char*>(namestub.data());
    params[0].length = &lengths[0];
    params[1].buffer_type = MYSQL_TYPE_STRING;
    params[1].buffer = const_cast<char*>(pattern.data());
    params[1].length = &lengths[1];
    if (mysql_stmt_bind_param(st.get(), params) != 0) FailStmt(st.get(), "bind");
    if (mysql_stmt_execute(st.get()) != 0) FailStmt(st.get(), "query");

    MysqlResultPtr meta(mysql_stmt_result_metadata(st.get()));
    if (!meta) FailStmt(st.get(), "query");
    const unsigned n = mysql_num_fields(meta.get());
    MYSQL_FIELD* fields = mysql_fetch_fields(meta.get());
    RowsWriter out;
    std::vector<std::string> names;
    for (unsigned i = 0; i < n; ++i) names.emplace_back(fields[i].name, fields[i].name_length);
    out.Columns(std::move(names));

    std::vector<MYSQL_BIND> binds(n);
    std::vector<std::string> buffers(n, std::string(256, '\0'));
    std::vector<unsigned long> lens(n);
    std::vector<my_bool> nulls(n);
    std::memset(binds.data(), 0, sizeof(MYSQL_BIND) * n);
    for (unsigned i = 0; i < n; ++i) {
      binds[i].buffer_type = MYSQL_TYPE_STRING;
      binds[i].buffer = buffers[i].data();
      binds[i].buffer_length = buffers[i].size();
      binds[i].length = &lens[i];
      binds[i].is_null = &nulls[i];
    }
    if (mysql_stmt_bind_result(st.get(), binds.data()) != 0) FailStmt(st.get(), "bind");
    for (;;) {
      int rc = mysql_stmt_fetch(st.get());
      if (rc == MYSQL_NO_DATA) break;
      if (rc == 1) FailStmt(st.get(), "fetch");
      out.BeginRow();
      for (unsigned i = 0; i < n; ++i) {
        if (nulls[i]) {
          out.Null();
          continue;
        }
        std::string value;
        if (lens[i] > buffers[i].size()) {
          value.assign(lens[i], '\0');
          MYSQL_BIND b;
          std::memset(&b, 0, sizeof b);
          b.buffer_type = MYSQL_TYPE_STRING;
          b.buffer = value.data();
          b.buffer_length = value.size();
          if (mysql_stmt_fetch_column(st.get(), &b, i, 0) != 0) FailStmt(st.get(), "fetch");
        } else {
          value.assign(buffers[i].data(), lens[i]);
        }
        if (IsNumeric(fields[i].type))
          out.Number(value);
        else
          out.Text(value);
      }
      out.EndRow();
    }
    return out.Finish();
  }

  const std::string user_, password_, host_;
  const unsigned port_;
  const std::string database_;
  util::IdleList<MysqlPtr> idle_;
};

// ---- SQLite -------------------------------------------------------------

// CONCAT as MySQL has it: the texts of all arguments joined; NULL if any is NULL.
void Concat(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  std::string out;
  for (int i = 0; i < argc; ++i) {
    if (sqlite3_value_type(argv[i]) == SQLITE_NULL) {
      sqlite3_result_null(ctx);
      return;
    }
    const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(argv[i]));
    out.append(text, static_cast<size_t>(sqlite3_value_bytes(argv[i])));
  }
  sqlite3_result_text64(ctx, out.data(), out.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

class SqliteDirectory : public Directory {
 public:
  explicit SqliteDirectory(std::string path) : path_(std::move(path)) {}

  std::string Search(std::string_view namestub, std::string_view pattern) override {
    auto c = Acquire();
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(c.get(), kSearchQuery, -1, &raw, nullptr) != SQLITE_OK)
      Fail(c.get(), "query");
    model::StmtPtr st(raw);
    if (sqlite3_bind_text64(raw, 1, namestub.data(), namestub.size(), SQLITE_TRANSIENT,
                            SQLITE_UTF8) != SQLITE_OK ||
        sqlite3_bind_text64(raw, 2, pattern.data(), pattern.size(), SQLITE_TRANSIENT,
                            SQLITE_UTF8) != SQLITE_OK)
      Fail(c.get(), "bind");
    RowsWriter out;
    std::vector<std::string> names;
    for (int i = 0; i < sqlite3_column_count(raw); ++i) names.emplace_back(sqlite3_column_name(raw, i));
    out.Columns(std::move(names));
    int rc;
    while ((rc = sqlite3_step(raw)) == SQLITE_ROW) {
      out.BeginRow();
      for (int i = 0; i < sqlite3_column_count(raw); ++i) {
        switch (sqlite3_column_type(raw, i)) {
          case SQLITE_NULL: out.Null(); break;
          case SQLITE_INTEGER:
          case SQLITE_FLOAT:
            out.Number(reinterpret_cast<const char*>(sqlite3_column_text(raw, i)));
            break;
          default:
            out.Text({reinterpret_cast<const char*>(sqlite3_column_text(raw, i)),
                      static_cast<size_t>(sqlite3_column_bytes(raw, i))});
        }
      }
      out.EndRow();
    }
    if (rc != SQLITE_DONE) Fail(c.get(), "query");
    st.reset();
    idle_.Put(std::move(c));
    return out.Finish();
  }

  void KeepAlive() override {
    auto c = Acquire();
    if (sqlite3_exec(c.get(), kKeepAliveQuery, nullptr, nullptr, nullptr) != SQLITE_OK)
      Fail(c.get(), "keep-alive");
    idle_.Put(std::move(c));
  }

 private:
  using Conn = model::DbPtr;

  [[noreturn]] void Fail(sqlite3* db, const char* what) const {
    throw DirectoryError(std::string("staff directory ") + what + " failed: " + sqlite3_errmsg(db));
  }

  Conn Acquire() {
    if (auto c = idle_.Take()) return std::move(*c);
    sqlite3* raw = nullptr;
    int rc = sqlite3_open_v2(":memory:", &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX |
                                                   SQLITE_OPEN_URI, nullptr);
    Conn c(raw);
    if (rc != SQLITE_OK) Fail(raw, "open");
    sqlite3_create_function_v2(raw, "CONCAT", -1, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr,
                               Concat, nullptr, nullptr, nullptr);
    sqlite3_busy_timeout(raw, 5000);
    // The file holds both schemas' tables; attach it under each schema's name.
    for (const char* schema : {"tarnwick_import", "tarnwick_hr"}) {
      sqlite3_stmt* st = nullptr;
      std::string sql = std::string("ATTACH DATABASE ? AS ") + schema;
      if (sqlite3_prepare_v2(raw, sql.c_str(), -1, &st, nullptr) != SQLITE_OK)
        Fail(raw, ("open " + path_).c_str());
      model::StmtPtr owner(st);
      const std::string uri = "file:" + path_ + "?mode=ro";
      if (sqlite3_bind_text(st, 1, uri.c_str(), -1, SQLITE_TRANSIENT) != SQLITE_OK ||
          sqlite3_step(st) != SQLITE_DONE)
        Fail(raw, ("open " + path_).c_str());
    }
    return c;
  }

  const std::string path_;
  util::IdleList<Conn> idle_;
};

}  // namespace

std::shared_ptr<Directory> OpenDirectory(const std::string& url, const std::string& base_dir) {
  if (url.rfind("sqlite:", 0) == 0) {
    std::string path = url.substr(7);
    if (path.empty()) throw DirectoryError("[directory] url: sqlite: needs a file path");
    if (path.front() != '/' && !base_dir.empty()) path = base_dir + "/" + path;
    return std::make_shared<SqliteDirectory>(path);
  }
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed || parsed->scheme() != "mysql" || !parsed->has_authority())
    throw DirectoryError(
        "[directory] url must be mysql://user:password@host:port/ or sqlite:<file>");
  const auto& u = *parsed;
  unsigned port = u.has_port() ? static_cast<unsigned>(u.port_number()) : 3306;
  std::string database = u.path();
  while (!database.empty() && database.front() == '/') database.erase(0, 1);
  while (!database.empty() && database.back() == '/') database.pop_back();
  return std::make_shared<MysqlDirectory>(u.user(), u.password(), u.host(), port, database);
}

}  // namespace vh::people
