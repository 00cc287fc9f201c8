/*
 * Hands out the invoice schema SQL text and runs it on an open SQLite database, reporting 0 or -1.
 */
#include "InvoiceSchema.h"

#include <sqlite3.h>

#include "InvoiceSchemaSql.h"

const char* InvoiceSchemaSql() { return kInvoiceSchemaSql; }

int CreateInvoiceSchema(sqlite3* db) {
  if (db == nullptr) return -1;
  char* error = nullptr;
  const int rc = sqlite3_exec(db, kInvoiceSchemaSql, nullptr, nullptr, &error);
  // The error text is discarded; sqlite3_free accepts null, so this is harmless when exec
  // succeeded.
  sqlite3_free(error);
  return rc == SQLITE_OK ? 0 : -1;
}
