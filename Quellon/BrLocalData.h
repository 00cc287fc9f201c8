#pragma once
// The service's PDF table t_fppdf of base.db3: the memory of which invoice PDF files went up.
// Made on the stack by its user; works on the data form's connection under its query lock. Codes
// and numbers come from file names and are bound as parameters, whatever characters they hold.
#include <string>

namespace quellon {

class TfrmDB;

class BrLocalData {
 public:
  explicit BrLocalData(TfrmDB& db) : db_(db) {}

  // 0 when a row with fpfm = fpdm + fphm exists; -1 when none does, or the database is not open,
  // or the query fails (the table is missing).
  int IsPdfRecorded(const std::string& fpdm, const std::string& fphm);
  // Replaces the row of fpdm + fphm by one with state "1" and an empty fpfile, in one
  // transaction. The content is not stored. 0 written, -1 failed (the table is as it was).
  int RecordPdf(const std::string& fpdm, const std::string& fphm, const std::string& content);

 private:
  TfrmDB& db_;
};

}  // namespace quellon
