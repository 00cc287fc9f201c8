#pragma once
// The schema of the local invoice database data3.db (table t_invoice). The text is the content of
// InvoiceSchema.sql; the template data3_base.db is made from the same file.
struct sqlite3;

// The schema's SQL statements, as one text.
const char* InvoiceSchemaSql();

// Creates what is missing of the schema in an open database; 0 done, -1 failed.
int CreateInvoiceSchema(sqlite3* db);
