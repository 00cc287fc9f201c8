#pragma once
// The one checker of the exactly-once invariant, for whole-program runs on the stand-ins: every
// invoice request (serial number FPQQLSH) is issued by the disk at most once; every invoice the
// disk issued has its t_invoice row, its result document and its upload (the FPSC document and the
// pushed FPKJ result document at the cloud); every request is either issued or answered with a
// failure.
//
// It reads what each party recorded by itself: the disk stand-in's state (its list of issued
// invoices), data3.db, sk_file and the retry folders, and the cloud stand-in's request journal.
// The requests of a test carry their serial number in their remark (BZ), which the disk keeps with
// each invoice: that is how a disk invoice is tied to its request. A serial whose row, result
// document, upload or reply carries an invoice the disk issued for another serial's request (or
// never issued) is counted as credited with another's invoice.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "CloudServer.h"
#include "Common.h"
#include "SkpState.h"
#include "TestSupport.h"

namespace issuecheck {

namespace fs = std::filesystem;

// Where the parties keep their records.
struct World {
  fs::path diskState;   // the disk stand-in's state file
  fs::path database;    // data3.db
  fs::path fpFile;      // the job-folder tree (sk_file, dzfp_file/..., yun_file)
  const sim::CloudServer* cloud = nullptr;
};

// What a client learnt of one request in the end.
enum class Reply { None, Issued, Failed };

struct Figures {
  int serials = 0;     // requests sent
  int issued = 0;      // invoices on the disk
  int failed = 0;      // requests answered with a failure and not issued
  int duplicates = 0;  // invoices beyond the first for one serial
  int lost = 0;        // disk invoices missing row, document or upload; requests neither issued nor failed
  int credited = 0;    // serials carrying an invoice that is not their own (row, document, upload, reply)
  std::vector<std::string> problems;

  std::string Text() const {
    std::ostringstream out;
    out << "serials " << serials << ", issued " << issued << ", failed " << failed << ", duplicates " << duplicates
        << ", lost " << lost << ", credited with another's invoice " << credited;
    for (const auto& p : problems) out << "\n  " << p;
    return out.str();
  }
};

inline std::string Tag(const std::string& text, const std::string& name) { return GetTagValue(text, name); }

// (serial, code + number) of every row of t_invoice.
inline std::multimap<std::string, std::string> Rows(const fs::path& database) {
  std::multimap<std::string, std::string> rows;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(db, 2000);
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, "select C_FPQQLSH, C_FPDM, C_FPHM from t_invoice", -1, &st, nullptr) == SQLITE_OK) {
      auto text = [&](int i) {
        const unsigned char* t = sqlite3_column_text(st, i);
        return t ? std::string(reinterpret_cast<const char*>(t)) : std::string();
      };
      while (sqlite3_step(st) == SQLITE_ROW) rows.emplace(text(0), text(1) + text(2));
    }
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return rows;
}

// Code + number of the invoices an action of the cloud received, from its Base64 INVOICE field.
inline std::multiset<std::string> CloudInvoices(const sim::CloudServer& cloud, const std::string& action,
                                                const char* codeTag, const char* numberTag) {
  std::multiset<std::string> out;
  for (const auto& r : cloud.Requests(action)) {
    const std::string doc = sim::CloudServer::DecodeField(r.Data("INVOICE"));
    if (action == "pushInvoiceData" && Tag(doc, "returncode") != "0") continue;  // failures carry no invoice
    const std::string id = Tag(doc, codeTag) + Tag(doc, numberTag);
    if (!id.empty()) out.insert(id);
  }
  return out;
}

// Files still waiting in the folders the uploads leave behind (result files, retry job files; a
// hidden temporary file of a writer that died is no work).
inline std::vector<fs::path> Waiting(const World& w) {
  std::vector<fs::path> out;
  for (const char* folder : {"sk_file", "dzfp_file/upload", "dzfp_file/upload_cloud", "dzfp_file/upload_cloud/gen"}) {
    std::error_code ec;
    for (fs::directory_iterator it(w.fpFile / folder, ec), end; !ec && it != end; it.increment(ec))
      if (it->is_regular_file() && it->path().filename().string()[0] != '.') out.push_back(it->path());
  }
  return out;
}

// (serial, code + number) of the invoices an action of the cloud received.
inline std::set<std::pair<std::string, std::string>> CloudCredits(const sim::CloudServer& cloud,
                                                                   const std::string& action, const char* serialTag,
                                                                   const char* codeTag, const char* numberTag) {
  std::set<std::pair<std::string, std::string>> out;
  for (const auto& r : cloud.Requests(action)) {
    const std::string doc = sim::CloudServer::DecodeField(r.Data("INVOICE"));
    if (action == "pushInvoiceData" && Tag(doc, "returncode") != "0") continue;
    const std::string id = Tag(doc, codeTag) + Tag(doc, numberTag);
    const std::string serial = Tag(doc, serialTag);
    if (!id.empty() && !serial.empty()) out.emplace(serial, id);
  }
  return out;
}

// `requests`: every serial a test sent, with the last thing its client was told. `told`: the
// invoice (code + number) a client was told its serial got, where the reply named one.
inline Figures Check(const World& w, const std::map<std::string, Reply>& requests,
                     const std::map<std::string, std::string>& told = {}) {
  Figures f;
  f.serials = static_cast<int>(requests.size());
  skpsim::DiskState disk;
  if (!disk.Load(w.diskState)) {
    f.problems.push_back("the disk's state does not load: " + w.diskState.string());
    ++f.lost;
    return f;
  }
  std::map<std::string, std::vector<const skpsim::IssuedInvoice*>> bySerial;
  for (const auto& inv : disk.issued) bySerial[inv.bz].push_back(&inv);
  const auto rows = Rows(w.database);
  const auto fpsc = w.cloud ? CloudInvoices(*w.cloud, "UploadInvoice", "FP_DM", "FP_HM") : std::multiset<std::string>{};
  const auto pushed = w.cloud ? CloudInvoices(*w.cloud, "pushInvoiceData", "fpdm", "fphm") : std::multiset<std::string>{};

  for (const auto& [serial, invoices] : bySerial) {
    f.issued += static_cast<int>(invoices.size());
    if (invoices.size() > 1) {
      f.duplicates += static_cast<int>(invoices.size()) - 1;
      f.problems.push_back(serial + " issued " + std::to_string(invoices.size()) + " times");
    }
    for (const auto* inv : invoices) {
      const std::string id = inv->fpdm + inv->fphm;
      std::string missing;
      bool rowFound = false;
      for (auto [a, b] = rows.equal_range(serial); a != b; ++a) rowFound = rowFound || a->second == id;
      if (!rowFound) missing += " row";
      if (!fpsc.count(id)) missing += " FPSC-upload";
      if (!pushed.count(id)) missing += " result-document";
      if (!missing.empty()) {
        ++f.lost;
        f.problems.push_back(serial + " invoice " + id + " without" + missing);
      }
    }
    if (!requests.count(serial)) f.problems.push_back(serial + " issued but never requested");
  }
  // Every place that ties a serial to an invoice, against the disk's own record of whose it is.
  std::map<std::string, std::string> owner;  // code + number -> the serial in the remark the disk keeps
  for (const auto& inv : disk.issued) owner[inv.fpdm + inv.fphm] = inv.bz;
  std::set<std::pair<std::string, std::string>> credits;
  for (const auto& [serial, id] : rows)
    if (!id.empty()) credits.emplace(serial, id);
  if (w.cloud) {
    for (const auto& c : CloudCredits(*w.cloud, "pushInvoiceData", "fpqqlsh", "fpdm", "fphm")) credits.insert(c);
    for (const auto& c : CloudCredits(*w.cloud, "UploadInvoice", "FPQQLSH", "FP_DM", "FP_HM")) credits.insert(c);
  }
  for (const auto& [serial, id] : told)
    if (!id.empty()) credits.emplace(serial, id);
  std::set<std::string> wronglyCredited;
  for (const auto& [serial, id] : credits) {
    const auto it = owner.find(id);
    if (it != owner.end() && it->second == serial) continue;
    wronglyCredited.insert(serial);
    f.problems.push_back(serial + " carries invoice " + id +
                         (it == owner.end() ? " that the disk never issued" : " of serial " + it->second));
  }
  f.credited = static_cast<int>(wronglyCredited.size());

  for (const auto& [serial, reply] : requests) {
    const bool onDisk = bySerial.count(serial) != 0;
    if (reply == Reply::Failed && !onDisk) ++f.failed;
    if (reply == Reply::None && !onDisk) {
      ++f.lost;
      f.problems.push_back(serial + " neither issued nor answered with a failure");
    }
    if (reply == Reply::Failed && onDisk) f.problems.push_back(serial + " answered as failed although issued");
    if (reply == Reply::Issued && !onDisk) {
      ++f.lost;
      f.problems.push_back(serial + " answered as issued but not on the disk");
    }
  }
  return f;
}

// A run's figures, printed for the log and held to: every serial issued, none twice, none lost.
inline void ExpectOnceEach(const Figures& f, int serials) {
  std::cout << "[ figures ] " << ::testing::UnitTest::GetInstance()->current_test_info()->name() << ": " << f.Text()
            << "\n";
  EXPECT_EQ(f.serials, serials) << f.Text();
  EXPECT_EQ(f.duplicates, 0) << f.Text();
  EXPECT_EQ(f.lost, 0) << f.Text();
  EXPECT_TRUE(f.problems.empty()) << f.Text();
}

// The merchant at requests held for want of proof, as the README tells: reads the instruction the
// program logged ("…写入一行“code,number,…”…"), looks the number up in the disk's own invoices (the
// remark carries the serial) and writes its owner into the list of checked invoices beside the
// ledger: the serial when it is one of `serials`, else "-". Numbers already listed are left alone.
// The count of lines written.
inline int TieHeldAsMerchant(const World& w, const std::string& dayLog, const std::set<std::string>& serials) {
  skpsim::DiskState disk;
  if (!disk.Load(w.diskState)) return 0;
  const fs::path list = w.database.parent_path() / "ledger.checked";
  std::string text;
  if (fs::exists(list)) text = tvtest::ReadFile(list);
  const std::string open = "写入一行“";
  int written = 0;
  for (std::size_t at = dayLog.find(open); at != std::string::npos; at = dayLog.find(open, at + 1)) {
    const std::size_t from = at + open.size();
    const std::size_t first = dayLog.find(',', from);
    const std::size_t second = first == std::string::npos ? first : dayLog.find(',', first + 1);
    if (second == std::string::npos || second - from > 64) continue;
    const std::string fpdm = dayLog.substr(from, first - from);
    const std::string fphm = dayLog.substr(first + 1, second - first - 1);
    if (text.find(fpdm + "," + fphm + ",") != std::string::npos) continue;
    std::string owner = "-";
    for (const auto& inv : disk.issued)
      if (inv.fpdm == fpdm && inv.fphm == fphm && serials.count(inv.bz)) owner = inv.bz;
    text += fpdm + "," + fphm + "," + owner + "\n";
    ++written;
  }
  if (written > 0) tvtest::WriteFile(list, text);
  return written;
}

}  // namespace issuecheck
