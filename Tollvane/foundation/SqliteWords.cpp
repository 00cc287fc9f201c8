/*
 * Turns an SQLite result code into a fixed Chinese meaning followed by the code's number; codes
 * not listed keep the general failure text.
 */
#include "SqliteWords.h"

#include <sqlite3.h>

std::string SqliteErrorText(int rc) {
  const char* meaning = "数据库操作失败";
  // Masking keeps the primary code, so an extended code shares its family's text: 266 & 0xff is
  // 10, SQLITE_IOERR, while the number shown stays 266.
  switch (rc & 0xff) {
    case SQLITE_OK:
    case SQLITE_ROW:
    case SQLITE_DONE:
      meaning = "数据库操作未完成";
      break;
    case SQLITE_PERM:
    case SQLITE_READONLY:
    case SQLITE_AUTH:
      meaning = "数据库文件不可写入，请检查文件权限";
      break;
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      meaning = "数据库正被占用";
      break;
    case SQLITE_NOMEM:
      meaning = "内存不足";
      break;
    case SQLITE_IOERR:
      meaning = "数据库文件读写出错";
      break;
    case SQLITE_CORRUPT:
      meaning = "数据库文件已损坏";
      break;
    case SQLITE_FULL:
      meaning = "磁盘已满";
      break;
    case SQLITE_CANTOPEN:
      meaning = "数据库文件无法打开";
      break;
    case SQLITE_NOTADB:
      meaning = "文件不是数据库或已损坏";
      break;
    case SQLITE_CONSTRAINT:
      meaning = "数据与已有记录冲突";
      break;
    case SQLITE_SCHEMA:
    case SQLITE_MISMATCH:
    case SQLITE_ERROR:
      meaning = "数据库内容或结构不符";
      break;
    default:
      break;
  }
  return std::string(meaning) + "（SQLite错误码" + std::to_string(rc) + "）";
}
