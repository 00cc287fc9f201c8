#pragma once
// The local invoice table t_invoice of data3.db and the records of the disk subsystem.
//
// BrLocalData works on the window's database (AppContext::m_db) under AppContext::m_dbMutex, so
// the main thread and the workers never use the connection at the same time. Values are bound as
// parameters and compared literally, whatever characters they hold. A database that reports
// damage is replaced by a new one before the operation is done once more (InvoiceDatabase.h); its
// rows come back from the ledger.
#include <string>
#include <vector>

struct AppContext;
struct sqlite3;

// One row of t_invoice; the field X goes into the column C_X.
struct __INVOICE {
  std::string FPQQLSH;
  std::string FPLXDM;
  std::string KPLX;
  std::string SKP_NO;
  std::string XSF_NSRSBH;
  std::string XSF_MC;
  std::string FPDM;
  std::string FPHM;
  std::string JYM;
  std::string KPRQ;
  std::string BZ;
  std::string HYLX;
  std::string STATE;
  std::string IN;
  std::string DATA;
  std::string BY1;
  std::string BY2;
  std::string BY3;
};

// The result of an invoice query on the disk (FPCX).
struct __FPINFO {
  std::string fplxdm;  // the type the query asked for
  std::string fpdm;
  std::string fphm;
  std::string kprq;
  std::string skpbh;
  std::string skm;
  std::string jym;
};

// A buyer title split from a scanner text.
struct __FPTITLE {
  std::string name;
  std::string nsrsbh;
  std::string bankAccount;
  std::string addressPhone;
};

class BrLocalData {
 public:
  explicit BrLocalData(AppContext& ctx) : ctx_(ctx) {}

  // Replaces the row of the record's serial number (or adds it) in one transaction: 0 once it is
  // committed; -1 on any failure (the commit included), in which case it is rolled back and the
  // table is as it was.
  int SaveInvoice(const __INVOICE& record);
  // 0 when a row with this serial number (C_FPQQLSH) exists; -1 when none does or the query fails.
  int ExistsByLsh(const std::string& serial);
  // 0 when a row with this invoice number (C_FPHM) exists; -1 when none does or the query fails.
  int ExistsByFphm(const std::string& number);
  // 0 with the row's C_DATA (the result file's text) and C_FPDM / C_FPHM; -1 when there is no row.
  int ReadIssued(const std::string& serial, std::string& data, std::string& fpdm, std::string& fphm);
  // Every row's serial number (nothing else is read): 0, or -1 when the table cannot be read.
  int Serials(std::vector<std::string>& out);
  // The row of a serial (serial number, code, number, disk number and C_DATA): 0, or -1.
  int ReadRow(const std::string& serial, __INVOICE& row);
  // Adds, in one transaction, the rows whose serial number has none yet: the number added, or -1
  // when the transaction did not commit (then nothing was added).
  int AddMissing(const std::vector<__INVOICE>& rows);

 private:
  int Exists(const char* sql, const std::string& value);
  int Save(const __INVOICE& record);
  // Runs an operation's body; when the database reported damage, the outermost operation replaces
  // it and runs the body once more.
  template <typename Body>
  int Run(Body&& body);
  void ReleaseCache();
  // Tells InvoiceDatabase of a failed call (its code, or the connection's last one): -1.
  int Failed(sqlite3* db, int rc);

  AppContext& ctx_;
};
