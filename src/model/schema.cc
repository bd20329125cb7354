/*
 * Holds the table layout as static data and brings a database file up to it. CreateMissingTables
 * compares each model table with what SQLite reports and creates or extends it, then goes over the
 * new tables again for indexes and default rows, and ends with the lookup indexes. All of this
 * runs on one leased connection, in a transaction opened only at the first change.
 */
#include "model/schema.h"

#include <set>

#include "model/records.h"
#include "util/ascii.h"

namespace vh::model {

const std::array<TableDef, 4>& Model() {
  // Built once on first use and kept until exit, so the TableDef pointers returned by FindTable or
  // collected during creation stay valid.
  static const std::array<TableDef, 4> kModel = {{
      {"AuthGroup",
       {{"Ident", "TEXT COLLATE SYSTEMNOCASE UNIQUE", true, true},
        {"SessionTimeout", "INTEGER"},
        {"AccessRights", "TEXT COLLATE SYSTEMNOCASE"}}},
      {"AuthUser",
       {{"LogonName", "TEXT COLLATE SYSTEMNOCASE UNIQUE", true, true},
        {"DisplayName", "TEXT COLLATE SYSTEMNOCASE"},
        {"PasswordHashHexa", "TEXT COLLATE SYSTEMNOCASE"},
        {"GroupRights", "INTEGER", false, true},
        {"Data", "BLOB", false, false, true}}},
      {"privileges", {{"userid", "TEXT COLLATE SYSTEMNOCASE"}, {"priv", "INTEGER"}}},
      {"LocalPeople",
       {{"userid", "TEXT COLLATE SYSTEMNOCASE"},
        {"name", "TEXT COLLATE SYSTEMNOCASE"},
        {"country", "TEXT COLLATE SYSTEMNOCASE"},
        {"address", "TEXT COLLATE SYSTEMNOCASE"}}},
  }};
  return kModel;
}

std::optional<TableRef> FindTable(std::string_view name) {
  const auto& model = Model();
  for (int i = 0; i < static_cast<int>(model.size()); ++i)
    if (ascii::IEquals(model[i].name, name)) return TableRef{&model[i], i};
  return std::nullopt;
}

namespace {

bool TableExists(Connection& c, const char* name) {
  auto st = c.Prepare("SELECT 1 FROM sqlite_master WHERE type='table' AND name=?");
  st.Bind(1, std::string_view(name));
  return st.Step();
}

// Compares names without ASCII case, as SQLite does for columns; otherwise an existing `logonname`
// would look missing and adding LogonName would fail as a duplicate.
std::set<std::string, ascii::ILess> ExistingColumns(Connection& c, const char* table) {
  std::set<std::string, ascii::ILess> cols;
  // PRAGMA arguments cannot be bound; the table name is one of the fixed model names.
  auto st = c.Prepare(std::string("PRAGMA table_info(\"") + table + "\")");
  while (st.Step()) cols.emplace(st.ColumnText(1));
  return cols;
}

void CreateDefaultRows(Database& db, Connection& c, std::string_view initial_password) {
  // Rights and time-outs here are placeholders; start-up sets the real ones.
  static constexpr const char* kGroups[] = {"Admin", "Supervisor", "User", "Guest"};
  TID group_ids[4] = {};
  for (int i = 0; i < 4; ++i) {
    AuthGroup g;
    g.Ident = kGroups[i];
    g.SessionTimeout = 60;
    g.AccessRights = "0,0,0,0,0";
    group_ids[i] = Add(db, c, g);
  }
  // AuthUser may be older than a newly created AuthGroup; if it holds any row, no default account
  // is added.
  auto any_user = c.Prepare("SELECT 1 FROM AuthUser LIMIT 1");
  if (any_user.Step()) return;
  const std::string hash = PasswordHashHexa(initial_password);
  // Stops before Guest, the fourth group, which gets no account; the others store the ID their
  // group just received.
  for (int i = 0; i < 3; ++i) {
    AuthUser u;
    u.LogonName = u.DisplayName = kGroups[i];
    u.PasswordHashHexa = hash;
    u.GroupRights = group_ids[i];
    Add(db, c, u);
  }
}

// SavePerson finds a person by userid before each write: without this index
// every save reads the whole table.
constexpr std::pair<const char*, const char*> kLookupIndexes[] = {{"LocalPeople", "userid"}};

}  // namespace

void CreateMissingTables(Database& db, std::string_view initial_password) {
  auto lease = db.Acquire();
  Connection& c = *lease;
  bool began = false;
  // Takes the write lock at the first change, so a complete file is never locked for writing.
  // `began` stays false if BEGIN itself throws.
  auto begin = [&] {
    if (!began) c.Exec("BEGIN IMMEDIATE");
    began = true;
  };
  try {
    std::vector<const TableDef*> created;
    for (const TableDef& t : Model()) {
      if (!TableExists(c, t.name)) {
        begin();
        std::string sql = std::string("CREATE TABLE ") + t.name +
                          "(ID INTEGER PRIMARY KEY AUTOINCREMENT";
        for (const ColumnDef& col : t.columns) sql += std::string(", ") + col.name + " " + col.type;
        sql += ")";
        c.Exec(sql);
        created.push_back(&t);
        continue;
      }
      auto have = ExistingColumns(c, t.name);
      for (const ColumnDef& col : t.columns) {
        if (have.count(col.name)) continue;
        begin();
        // SQLite cannot add a UNIQUE column to a table; its index enforces it instead.
        std::string type = col.type;
        // "TEXT COLLATE SYSTEMNOCASE UNIQUE" becomes "TEXT COLLATE SYSTEMNOCASE", and the index
        // made below inherits that collation. Rows already present hold NULL in the new column,
        // which a unique index accepts many times.
        if (col.unique) type = type.substr(0, type.rfind(" UNIQUE"));
        c.Exec(std::string("ALTER TABLE ") + t.name + " ADD COLUMN " + col.name + " " + type);
        if (col.unique)
          c.Exec(std::string("CREATE UNIQUE INDEX IF NOT EXISTS Unique") + t.name + col.name +
                 " ON " + t.name + "(" + col.name + ")");
      }
    }
    // Waits until every model table exists: AuthGroup comes first, yet its default rows also query
    // and fill AuthUser.
    for (const TableDef* t : created) {
      for (const ColumnDef& col : t->columns)
        if (col.indexed)
          c.Exec(std::string("CREATE INDEX Index") + t->name + col.name + " ON " + t->name + "(" +
                 col.name + ")");
      if (std::string_view(t->name) == "AuthGroup") CreateDefaultRows(db, c, initial_password);
    }
    // Indexes for lookups the server makes on every write, added to new and
    // existing files alike; other programs never notice an index.
    for (const auto& [table, column] : kLookupIndexes) {
      const std::string name = std::string("Index") + table + column;
      auto exists = c.Prepare("SELECT 1 FROM sqlite_master WHERE type='index' AND name=?");
      exists.Bind(1, name);
      if (exists.Step()) continue;
      begin();
      c.Exec("CREATE INDEX " + name + " ON " + table + "(" + column + ")");
    }
    if (began) c.Exec("COMMIT");
  } catch (...) {
    // SQLite may already have ended the transaction itself, hence the check. The raw call reports
    // failure by return code instead of throwing, so the original exception is the one rethrown.
    if (began && c.InTransaction()) sqlite3_exec(c.raw(), "ROLLBACK", nullptr, nullptr, nullptr);
    throw;
  }
}

}  // namespace vh::model
