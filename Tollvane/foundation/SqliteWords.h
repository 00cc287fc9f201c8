#pragma once
// What a database error means, in the merchant's words: the library's own texts are English and
// never reach a day log.
#include <string>

// The meaning of an SQLite result code (primary or extended) and its number, e.g.
// "数据库文件已损坏（SQLite错误码11）".
std::string SqliteErrorText(int rc);
