// The model: which tables the file holds, in which order, and their layout.
//
// The order of kModel is stored data: group rights texts name tables by their
// position plus one, so it must never change.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/database.h"

namespace vh::model {

struct ColumnDef {
  const char* name;
  const char* type;  // the SQL type and constraints, as written in CREATE TABLE
  bool unique = false;
  bool indexed = false;  // a plain index: unique columns and record references
  bool blob = false;     // never read or written through the REST interface
};

struct TableDef {
  const char* name;
  std::vector<ColumnDef> columns;  // without ID
};

// The four stored tables in model order: AuthGroup, AuthUser, privileges, LocalPeople.
const std::array<TableDef, 4>& Model();

// The table whose name equals `name` without regard to ASCII case, with its
// model index; nullopt when there is none.
struct TableRef {
  const TableDef* def;
  int index;
};
std::optional<TableRef> FindTable(std::string_view name);

// Brings the file up to the model in one transaction: creates missing tables,
// adds missing columns to existing ones, and for tables created in this run
// creates their indexes and, for AuthGroup, the default groups and accounts
// (the accounts with the stored form of `initial_password`). A file that is
// already complete is left untouched. Throws DatabaseError.
void CreateMissingTables(Database& db, std::string_view initial_password);

}  // namespace vh::model
