#pragma once
// The road of an issued invoice from its result file (".sk" in sk_file) to the cloud, for both
// programs: the FPSC upload document to the upload address, the PDF address from the cloud, the
// FPKJ result document pushed to the cloud. Every step that fails leaves a job file for a retry
// worker; the result file is deleted once its branch is done and every job file it needed was
// written (a job file that could not be written keeps the result file, so the next scan tries the
// whole road again).
//
// Each step is recorded beside the result file ("." + its name + ".steps", synced) once the cloud
// took it or its job file is written, so a result file kept for a later scan, or one whose program
// was killed half-way, goes on with the first step not done: what the cloud took is not sent
// again. The record is removed after the result file.
//
// A result file whose serial still has an open attempt record (JobFiles.h) is left for a later scan:
// the issuer hands it over by closing the record, so an invoice whose upload finished never gets
// its result file written again by the settling of that record.
//
// Tollvane and Quellon both take files from sk_file. A result file is claimed (an exclusive,
// non-blocking lock on the file itself) for the whole step, so the two programs, or two workers of
// one program, never handle the same file at the same time; a claimed file is left to its holder.
//
// The two programs walk the same road with these differences, chosen by SkUploadForm: the service
// builds the FPSC document from the incoming invoice request (with the result file's skptype as its
// extra text) and sends it with its own upload (the cloud action UploadInvoice); its PDF-address
// request and pushes are guarded and pushes log; it uploads paper invoices (any type but "026") too;
// a push that raises in the paper or failure branch keeps the result file (-99).
#include <functional>
#include <string>

#include "NamedFile.h"

struct AppContext;

// What the result file holds, read by plain tag search; the three Base64 elements decoded
// (line feeds removed, Base64, UTF-8; text that is not UTF-8 decodes to "").
struct SkResultFile {
  std::string text;     // the whole file ("" when it could not be read)
  std::string nRet;     // the issue result, "0" = issued (undecoded)
  std::string answer;   // data: the disk's answer, or the result document the issuer made instead
  std::string ski;      // sSKInvoiceXml: the disk issue request
  std::string inc;      // AIncData: the incoming invoice request
  std::string serial;   // FPQQLSH of inc
  std::string type;     // fplxdm of answer
  std::string skptype;  // skptype (undecoded)
  NamedFile file;       // the file read: deleted only while its name still leads to it

  // Reads (NamedFile.h) and decodes the file at path; false when it is empty or unreadable.
  bool Load(const std::string& path);
};

// Holds the claim on one result file for the life of the object.
class SkFileClaim {
 public:
  explicit SkFileClaim(const std::string& path);
  ~SkFileClaim();
  SkFileClaim(const SkFileClaim&) = delete;
  SkFileClaim& operator=(const SkFileClaim&) = delete;

  bool Held() const { return fd_ >= 0; }
  // Another worker (of this or another program) holds the file.
  bool Busy() const { return busy_; }

 private:
  int fd_ = -1;
  bool busy_ = false;
};

// The FPSC upload: `text`, or the file at `path` when `text` is empty. 0 accepted.
using DzfpUploadFn = std::function<int(const std::string& path, const std::string& text)>;

// Which program's form of the road a result file takes.
struct SkUploadForm {
  // false: the main program's form (documents from the disk request, BrInvoice::DZFPUpload).
  bool service = false;
  // The service's FPSC upload (used when `service`).
  DzfpUploadFn dzfpUpload;
};

// One result file: 0 (also when another worker holds it); -1 for an empty, unreadable or gone file
// (kept); -99 in the service's form when a push raised in the paper or failure branch (kept).
// Run-log lines follow ctx.m_timelog.
int UploadSkFile(AppContext& ctx, const std::string& path, const SkUploadForm& form);

namespace quellon {
// The service's form of the step.
inline int UploadSkFile(AppContext& app, const std::string& path, const DzfpUploadFn& dzfpUpload) {
  return ::UploadSkFile(app, path, SkUploadForm{true, dzfpUpload});
}
}  // namespace quellon
