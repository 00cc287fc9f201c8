/*
 * Returns the base.db3 schema text and runs it as one sqlite3_exec batch, reporting 0 or -1.
 */
#include "BaseSchema.h"

#include <sqlite3.h>

#include "BaseSchemaSql.h"

namespace quellon {

const char* BaseSchemaSql() { return kBaseSchemaSql; }

int CreateBaseSchema(sqlite3* db) {
  if (db == nullptr) return -1;
  char* error = nullptr;
  const int rc = sqlite3_exec(db, kBaseSchemaSql, nullptr, nullptr, &error);
  sqlite3_free(error);
  return rc == SQLITE_OK ? 0 : -1;
}

}  // namespace quellon
