#pragma once
// A long history written straight into a data folder, as a year of issuing leaves it: ledger lines
// in the ledger's own format (IssuedLedger::FormatLine) and, when asked, the matching t_invoice rows
// of data3.db, without issuing anything. Each record is about 3.6 KB, as the program writes them
// (the disk's answer, the disk request and the incoming request, Base64-encoded). The invoices are
// numbered from `firstNumber` on under one invoice code, with serials `prefix` + 1, 2, ...
#include <sqlite3.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>

#include "Base64.h"
#include "IssuedLedger.h"

namespace history {

struct Options {
  std::string prefix = "H";
  long long count = 1000;
  long long firstNumber = 1;
  std::string fpdm = "050003521100";
  std::string keyno = "661700000001";
  std::string taxNo = "91330100MA2KTEST01";
  bool rows = true;  // t_invoice rows in data3.db (which must hold the table) besides the ledger
};

// A history of the ledger alone (no rows), as a lost database leaves it.
inline Options LedgerOnly(const std::string& prefix, long long count, long long firstNumber) {
  Options o;
  o.prefix = prefix;
  o.count = count;
  o.firstNumber = firstNumber;
  o.rows = false;
  return o;
}

inline std::string Number(long long n) {
  char text[16];
  std::snprintf(text, sizeof text, "%08lld", n);
  return text;
}

inline std::string SerialOf(const Options& o, long long i) { return o.prefix + std::to_string(i + 1); }

// The record of the i-th invoice.
inline IssuedRecord RecordOf(const Options& o, long long i) {
  const std::string serial = SerialOf(o, i);
  const std::string fphm = Number(o.firstNumber + i);
  const std::string answer =
      "<?xml version=\"1.0\" encoding=\"gbk\"?><business comment=\"发票开具\" id=\"FPKJ\"><body yylxdm=\"1\"><output>"
      "<fplxdm>026</fplxdm><fpdm>" + o.fpdm + "</fpdm><fphm>" + fphm + "</fphm><kprq>20240315101112</kprq>"
      "<hjje>100.00</hjje><skm>" + std::string(108, '7') + "</skm><jym>" + std::string(20, '3') +
      "</jym><returncode>0</returncode><returnmsg>开具成功</returnmsg></output></body></business>";
  std::string disk = "<?xml version=\"1.0\" encoding=\"gbk\"?><business comment=\"发票开具\" id=\"FPKJ\"><body "
                     "yylxdm=\"1\"><input><fplxdm>026</fplxdm><kplx>0</kplx><xhdwsbh>" + o.taxNo +
                     "</xhdwsbh><ghdwmc>某某科技有限公司</ghdwmc><fyxm count=\"1\">";
  for (int g = 0; g < 6; ++g)
    disk += "<group xh=\"" + std::to_string(g + 1) + "\"><fphxz>0</fphxz><spmc>办公用品</spmc><spsl>1</spsl>"
            "<dj>100.00</dj><je>100.00</je><sl>0.13</sl><se>13.00</se><spbm>3070401000000000000</spbm></group>";
  disk += "</fyxm><bz>" + serial + "</bz></input></body></business>";
  std::string request = "<REQUEST_COMMON_FPKJ class=\"REQUEST_COMMON_FPKJ\"><FPQQLSH>" + serial +
                        "</FPQQLSH><FPLXDM>026</FPLXDM><KPLX>0</KPLX><XSF_NSRSBH>" + o.taxNo +
                        "</XSF_NSRSBH><XSF_MC>演示商贸有限公司</XSF_MC><GMF_MC>某某科技有限公司</GMF_MC>"
                        "<JSHJ>113.00</JSHJ><HJJE>100.00</HJJE><HJSE>13.00</HJSE><BZ>" + serial +
                        "</BZ><HYLX>0</HYLX><COMMON_FPKJ_XMXXS class=\"COMMON_FPKJ_XMXX\" size=\"1\">"
                        "<COMMON_FPKJ_XMXX><FPHXZ>0</FPHXZ><SPBM>3070401000000000000</SPBM><XMMC>办公用品</XMMC>"
                        "<XMSL>1</XMSL><XMDJ>100.00</XMDJ><XMJE>100.00</XMJE><SL>0.13</SL><SE>13.00</SE>"
                        "</COMMON_FPKJ_XMXX></COMMON_FPKJ_XMXXS></REQUEST_COMMON_FPKJ>";
  IssuedRecord r;
  r.serial = serial;
  r.fplxdm = "026";
  r.fpdm = o.fpdm;
  r.fphm = fphm;
  r.kprq = "20240315101112";
  r.time = "2024-03-15 10:11:12";
  r.skpNo = o.keyno;
  r.content = "<nRet>0</nRet><data>" + Base64Encode(answer) + "</data><sSKInvoiceXml>" + Base64Encode(disk) +
              "</sSKInvoiceXml><AIncData>" + Base64Encode(request) + "</AIncData>";
  return r;
}

// Appends the history to `data`/issued.ledger and, with `rows`, to `data`/data3.db.
inline void Write(const std::filesystem::path& data, const Options& o) {
  std::filesystem::create_directories(data);
  std::FILE* ledger = std::fopen((data / "issued.ledger").c_str(), "ab");
  if (!ledger) throw std::runtime_error("cannot write the ledger in " + data.string());
  sqlite3* db = nullptr;
  sqlite3_stmt* insert = nullptr;
  if (o.rows) {
    if (sqlite3_open((data / "data3.db").c_str(), &db) != SQLITE_OK ||
        sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK ||
        sqlite3_prepare_v2(db,
                           "insert into t_invoice(C_FPQQLSH, C_FPLXDM, C_KPLX, C_XSF_NSRSBH, C_XSF_MC, C_SKP_NO, "
                           "C_FPDM, C_FPHM, C_JYM, C_KPRQ, C_HYLX, C_BZ, C_DATA) "
                           "values(?1, '026', '0', ?2, '演示商贸有限公司', ?3, ?4, ?5, ?6, '20240315101112', '0', ?1, ?7)",
                           -1, &insert, nullptr) != SQLITE_OK) {
      std::fclose(ledger);
      sqlite3_close(db);
      throw std::runtime_error("cannot write the rows in " + data.string());
    }
  }
  for (long long i = 0; i < o.count; ++i) {
    const IssuedRecord r = RecordOf(o, i);
    const std::string line = IssuedLedger::FormatLine(r) + "\n";
    std::fwrite(line.data(), 1, line.size(), ledger);
    if (insert) {
      const std::string jym(108, '7');
      const std::string* values[] = {&r.serial, &o.taxNo, &r.skpNo, &r.fpdm, &r.fphm, &jym, &r.content};
      for (int k = 0; k < 7; ++k)
        sqlite3_bind_text(insert, k + 1, values[k]->data(), static_cast<int>(values[k]->size()), SQLITE_TRANSIENT);
      if (sqlite3_step(insert) != SQLITE_DONE) throw std::runtime_error("cannot insert a row");
      sqlite3_reset(insert);
    }
  }
  const bool written = std::fclose(ledger) == 0;
  if (insert) {
    sqlite3_finalize(insert);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(db);
  }
  if (!written) throw std::runtime_error("cannot write the ledger in " + data.string());
}

// The rows of t_invoice in a database (read by another program while the owner works on it); -1
// when it cannot be read.
inline long long RowCount(const std::filesystem::path& database) {
  sqlite3* db = nullptr;
  long long n = -1;
  if (sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(db, 5000);
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, "select count(*) from t_invoice", -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW)
      n = sqlite3_column_int64(st, 0);
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return n;
}

}  // namespace history
