#!/usr/bin/env bash
# Prints SQL that creates and fills the staff directory's two tables, in a
# form that MariaDB and SQLite both accept.
#   directory-sample.sh import   the table brelmont (schema tarnwick_import)
#   directory-sample.sh hr       the table person   (schema tarnwick_hr)
#   directory-sample.sh both     both tables, for a single SQLite file
# The rows exercise every answer form: more than 80 matches of one surname,
# NULLs, numbers, a quote and a line break, several faculties.
set -euo pipefail
part=${1:-both}

import() {
  echo "CREATE TABLE brelmont (givennames VARCHAR(100), surname VARCHAR(100), wexlor VARCHAR(32), offices VARCHAR(100), phones INT, departments VARCHAR(200));"
  for i in $(seq -w 1 85); do
    echo "INSERT INTO brelmont VALUES ('Ann$i', 'Smith', 'asmith$i', 'Hall $i', 4$i, 'History');"
  done
  echo "INSERT INTO brelmont VALUES ('Bob', 'Smithers', 'bsmithers', 'O''Neil Hall', NULL, 'Physics"
  echo "Lab');"
  echo "INSERT INTO brelmont VALUES ('Cleo', 'Smythe', 'csmythe', NULL, 7301, 'Law \"Clinic\"');"
  echo "INSERT INTO brelmont VALUES ('Dan', 'Brown', 'dbrown', 'Annex 2', 7302, 'Arts');"
  echo "INSERT INTO brelmont VALUES ('Eve', 'Smithson', 'esmithson', 'Tower', 7303, 'Nowhere');"
}

hr() {
  echo "CREATE TABLE person (wexlor VARCHAR(32), ad_ou VARCHAR(400));"
  for i in $(seq -w 1 85); do
    echo "INSERT INTO person VALUES ('asmith$i', 'CN=asmith$i,OU=Staff,ou=Arts,DC=tarnwick,DC=edu');"
  done
  echo "INSERT INTO person VALUES ('bsmithers', 'CN=bsmithers,OU=Staff,ou=Science,DC=tarnwick,DC=edu');"
  echo "INSERT INTO person VALUES ('csmythe', 'CN=csmythe,ou=Law,DC=tarnwick,DC=edu');"
  echo "INSERT INTO person VALUES ('dbrown', 'CN=dbrown,ou=Arts,DC=tarnwick,DC=edu');"
  # esmithson has no person row: the join leaves him out.
}

case "$part" in
  import) import ;;
  hr) hr ;;
  both) import; hr ;;
  *) echo "usage: $0 import|hr|both" >&2; exit 2 ;;
esac
