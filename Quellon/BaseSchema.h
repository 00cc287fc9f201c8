#pragma once
// The schema of the service's database base.db3 (table t_fppdf). The text is the content of
// BaseSchema.sql; the template base.db3 of the program folder is made from the same file.
struct sqlite3;

namespace quellon {

// The schema's SQL statements, as one text.
const char* BaseSchemaSql();

// Creates what is missing of the schema in an open database; 0 done, -1 failed.
int CreateBaseSchema(sqlite3* db);

}  // namespace quellon
