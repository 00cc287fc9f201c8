/*
 * Persists DiskState in two files: a JSON state file holding everything except the issued list,
 * and a separate issued file of JSON lines. In the issued file, "add" lines append invoices and
 * "uploaded" lines set or clear flags by index. The state file records the issued file's name and
 * how many of its bytes are valid, so bytes written past that length are ignored on read and cut
 * off by the next append. DiskState::Save and Load rewrite and reread everything under a FileLock.
 * StateStore keeps the list between calls, so Load reads only newly appended bytes and Save
 * appends only the differences. The file also holds the journal, the lock class, tag lookup and
 * GBK helpers used by the disk.
 */
#include "SkpState.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <json/json.h>

#include <cerrno>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <thread>

#include "Gbk.h"

namespace skpsim {
namespace {

// Numbers and booleans are accepted and turned into text, so a hand-edited state may write a
// password or code without quotes; anything else gives def.
std::string Str(const Json::Value& v, const char* key, const std::string& def = "") {
  const Json::Value& x = v[key];
  if (x.isString()) return x.asString();
  if (x.isNumeric() || x.isBool()) return x.asString();
  return def;
}

// Doubles are truncated toward zero and strings go through stoll, which takes a leading number
// such as "12abc" as 12; a string without one gives def.
long long Int(const Json::Value& v, const char* key, long long def) {
  const Json::Value& x = v[key];
  if (x.isIntegral()) return x.asLargestInt();
  if (x.isDouble()) return static_cast<long long>(x.asDouble());
  if (x.isString()) {
    try {
      return std::stoll(x.asString());
    } catch (...) {
      return def;
    }
  }
  return def;
}

// Same rules as Int, for floating-point values such as the stock limit.
double Real(const Json::Value& v, const char* key, double def) {
  const Json::Value& x = v[key];
  if (x.isNumeric()) return x.asDouble();
  if (x.isString()) {
    try {
      return std::stod(x.asString());
    } catch (...) {
      return def;
    }
  }
  return def;
}

// Accepts true/false or an integer, where non-zero is true; strings and other types give def.
bool Bool(const Json::Value& v, const char* key, bool def) {
  const Json::Value& x = v[key];
  if (x.isBool()) return x.asBool();
  if (x.isIntegral()) return x.asLargestInt() != 0;
  return def;
}

Json::Value InvoiceToJson(const IssuedInvoice& inv) {
  Json::Value j;
  j["fplxdm"] = inv.fplxdm;
  j["fpdm"] = inv.fpdm;
  j["fphm"] = inv.fphm;
  j["kplx"] = inv.kplx;
  j["kprq"] = inv.kprq;
  j["hjje"] = inv.hjje;
  j["hjse"] = inv.hjse;
  j["jshj"] = inv.jshj;
  j["ghdwsbh"] = inv.ghdwsbh;
  j["ghdwmc"] = inv.ghdwmc;
  j["xhdwsbh"] = inv.xhdwsbh;
  j["bz"] = inv.bz;
  j["yfpdm"] = inv.yfpdm;
  j["yfphm"] = inv.yfphm;
  j["skm"] = inv.skm;
  j["jym"] = inv.jym;
  j["uploaded"] = inv.uploaded;
  Json::Value lines(Json::arrayValue);
  for (const auto& l : inv.lines) {
    Json::Value lj;
    lj["spmc"] = l.spmc;
    lj["spsl"] = l.spsl;
    lj["dj"] = l.dj;
    lj["je"] = l.je;
    lj["sl"] = l.sl;
    lj["se"] = l.se;
    lines.append(lj);
  }
  j["lines"] = lines;
  return j;
}

// Missing members read as "" and uploaded as false. A missing or null lines member yields no
// lines.
IssuedInvoice InvoiceFromJson(const Json::Value& j) {
  IssuedInvoice inv;
  inv.fplxdm = Str(j, "fplxdm");
  inv.fpdm = Str(j, "fpdm");
  inv.fphm = Str(j, "fphm");
  inv.kplx = Str(j, "kplx");
  inv.kprq = Str(j, "kprq");
  inv.hjje = Str(j, "hjje");
  inv.hjse = Str(j, "hjse");
  inv.jshj = Str(j, "jshj");
  inv.ghdwsbh = Str(j, "ghdwsbh");
  inv.ghdwmc = Str(j, "ghdwmc");
  inv.xhdwsbh = Str(j, "xhdwsbh");
  inv.bz = Str(j, "bz");
  inv.yfpdm = Str(j, "yfpdm");
  inv.yfphm = Str(j, "yfphm");
  inv.skm = Str(j, "skm");
  inv.jym = Str(j, "jym");
  inv.uploaded = Bool(j, "uploaded", false);
  for (const auto& lj : j["lines"]) {
    InvoiceLine l;
    l.spmc = Str(lj, "spmc");
    l.spsl = Str(lj, "spsl");
    l.dj = Str(lj, "dj");
    l.je = Str(lj, "je");
    l.sl = Str(lj, "sl");
    l.se = Str(lj, "se");
    inv.lines.push_back(l);
  }
  return inv;
}

// Everything but the issued list, which lives in its own file.
Json::Value ToJson(const DiskState& s) {
  // The issued list is omitted here; WriteStateFile adds the issued_file reference instead.
  Json::Value root(Json::objectValue);
  root["taxpayer"]["nsrsbh"] = s.nsrsbh;
  root["taxpayer"]["nsrmc"] = s.nsrmc;
  root["taxpayer"]["skpbh"] = s.skpbh;
  root["passwords"]["skpkl"] = s.skpkl;
  root["passwords"]["keypwd"] = s.keypwd;
  root["lock"]["after"] = s.lockAfter;
  root["lock"]["wrong_skpkl"] = s.wrongSkpkl;
  root["lock"]["wrong_keypwd"] = s.wrongKeypwd;
  root["lock"]["locked"] = s.locked;
  root["present"] = s.present;
  root["check_identity"] = s.checkIdentity;
  root["success_code"] = s.successCode;
  root["delay_ms"] = s.delayMs;
  root["clock"]["offset_seconds"] = Json::Int64(s.clockOffsetSeconds);
  root["clock"]["fixed"] = s.clockFixed;
  root["clock"]["fault"] = s.clockFault;
  root["clock"]["shown"] = s.clockShown;
  Json::Value& stock = root["stock"];
  stock = Json::Value(Json::objectValue);
  for (const auto& [type, st] : s.stock) {
    Json::Value t;
    t["code"] = st.code;
    t["next"] = Json::Int64(st.next);
    t["last"] = Json::Int64(st.last);
    t["width"] = st.width;
    t["limit"] = st.limit;
    t["unuploaded"] = Json::Int64(st.unuploaded);
    t["unuploaded_voided"] = Json::Int64(st.unuploadedVoided);
    stock[type] = t;
  }
  Json::Value& faults = root["faults"];
  faults = Json::Value(Json::arrayValue);
  for (const auto& f : s.faults) {
    Json::Value j;
    Json::Value ids(Json::arrayValue);
    for (const auto& id : f.ids) ids.append(id);
    j["ids"] = ids;
    j["count"] = f.count;
    j["kind"] = f.kind;
    j["returncode"] = f.returncode;
    j["returnmsg"] = f.returnmsg;
    j["answer"] = f.answer;
    j["delay_ms"] = f.delayMs;
    // Optional fault fields are written only when set; FromJson reads their absence as "" or 0, so
    // the round trip keeps them.
    if (!f.at.empty()) j["at"] = f.at;
    if (f.skip > 0) j["skip"] = f.skip;
    if (f.leadMs > 0) j["lead_ms"] = f.leadMs;
    if (!f.remark.empty()) j["remark"] = f.remark;
    faults.append(j);
  }
  root["stats"]["calls"] = Json::Int64(s.calls);
  root["stats"]["max_concurrent"] = s.maxConcurrent;
  return root;
}

void FromJson(const Json::Value& root, DiskState& s) {
  // A default-constructed state supplies the defaults for lockAfter and successCode, so they
  // follow DiskState's initializers.
  const DiskState d;
  const Json::Value& tp = root["taxpayer"];
  s.nsrsbh = Str(tp, "nsrsbh");
  s.nsrmc = Str(tp, "nsrmc");
  s.skpbh = Str(tp, "skpbh");
  const Json::Value& pw = root["passwords"];
  s.skpkl = Str(pw, "skpkl");
  s.keypwd = Str(pw, "keypwd");
  const Json::Value& lk = root["lock"];
  s.lockAfter = static_cast<int>(Int(lk, "after", d.lockAfter));
  s.wrongSkpkl = static_cast<int>(Int(lk, "wrong_skpkl", 0));
  s.wrongKeypwd = static_cast<int>(Int(lk, "wrong_keypwd", 0));
  s.locked = Bool(lk, "locked", false);
  // A state file without these keys keeps the disk present, identity checking on and the clock
  // shown.
  s.present = Bool(root, "present", true);
  s.checkIdentity = Bool(root, "check_identity", true);
  s.successCode = Str(root, "success_code", d.successCode);
  s.delayMs = static_cast<int>(Int(root, "delay_ms", 0));
  const Json::Value& ck = root["clock"];
  s.clockOffsetSeconds = Int(ck, "offset_seconds", 0);
  s.clockFixed = Str(ck, "fixed");
  s.clockFault = Bool(ck, "fault", false);
  s.clockShown = Bool(ck, "shown", true);
  s.stock.clear();
  const Json::Value& stock = root["stock"];
  if (stock.isObject()) {
    for (const auto& type : stock.getMemberNames()) {
      const Json::Value& t = stock[type];
      InvoiceStock st;
      st.code = Str(t, "code");
      st.next = Int(t, "next", st.next);
      st.last = Int(t, "last", st.last);
      st.width = static_cast<int>(Int(t, "width", st.width));
      st.limit = Real(t, "limit", st.limit);
      st.unuploaded = Int(t, "unuploaded", 0);
      st.unuploadedVoided = Int(t, "unuploaded_voided", 0);
      s.stock[type] = st;
    }
  }
  s.faults.clear();
  for (const auto& j : root["faults"]) {
    Fault f;
    const Json::Value& ids = j["ids"];
    // ids may be a single string or an array; non-string entries in an array are dropped.
    if (ids.isString()) {
      f.ids.push_back(ids.asString());
    } else {
      for (const auto& id : ids)
        if (id.isString()) f.ids.push_back(id.asString());
    }
    // A fault entry with no count fires once, and one with no kind refuses with return code "1".
    f.count = static_cast<int>(Int(j, "count", 1));
    f.kind = Str(j, "kind", "refuse");
    f.returncode = Str(j, "returncode", "1");
    f.returnmsg = Str(j, "returnmsg");
    f.answer = Str(j, "answer");
    f.delayMs = static_cast<int>(Int(j, "delay_ms", 0));
    f.at = Str(j, "at");
    f.skip = static_cast<int>(Int(j, "skip", 0));
    f.leadMs = static_cast<int>(Int(j, "lead_ms", 0));
    f.remark = Str(j, "remark");
    s.faults.push_back(std::move(f));
  }
  const Json::Value& st = root["stats"];
  s.calls = Int(st, "calls", 0);
  s.maxConcurrent = static_cast<int>(Int(st, "max_concurrent", 0));
}

// Compact writer with no indentation, which never puts a newline inside the value, so one value
// fits on one line of the issued file or journal.
std::string OneLine(const Json::Value& v) {
  Json::StreamWriterBuilder b;
  b["indentation"] = "";
  b["emitUTF8"] = true;
  return Json::writeString(b, v);
}

// The parser's message goes to error only when a destination is given.
bool ParseJson(const std::string& text, Json::Value& out, std::string* error) {
  Json::CharReaderBuilder b;
  std::unique_ptr<Json::CharReader> reader(b.newCharReader());
  std::string errs;
  if (!reader->parse(text.data(), text.data() + text.size(), &out, &errs)) {
    if (error) *error = errs;
    return false;
  }
  return true;
}

void SetError(std::string* error, const std::string& text) {
  if (error) *error = text;
}

}  // namespace

// The default disk offers four invoice types. Each stock keeps InvoiceStock's own defaults for
// numbers, width and limit, and differs only in its code.
DiskState DiskState::Default() {
  DiskState s;
  s.nsrsbh = "91330100MA2KTEST01";
  s.nsrmc = "演示商贸有限公司";
  s.skpbh = "661700000001";
  s.skpkl = "88888888";
  s.keypwd = "12345678";
  InvoiceStock e;
  e.code = "050003521100";
  s.stock["026"] = e;
  InvoiceStock r;
  r.code = "050003521200";
  s.stock["028"] = r;
  InvoiceStock sp;
  sp.code = "3300171130";
  s.stock["004"] = sp;
  InvoiceStock pp;
  pp.code = "033001700111";
  s.stock["007"] = pp;
  return s;
}

// Returns the first invoice, in issue order, with that code and number, or nullptr.
const IssuedInvoice* DiskState::FindIssued(const std::string& fpdm, const std::string& fphm) const {
  for (const auto& inv : issued)
    if (inv.fpdm == fpdm && inv.fphm == fphm) return &inv;
  return nullptr;
}

namespace {

// Writes until every byte is out, retrying on EINTR and on short writes.
bool WriteAllFd(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

bool ReadText(const std::filesystem::path& file, std::string& text, std::string* error) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    SetError(error, "cannot open " + file.string());
    return false;
  }
  std::ostringstream buf;
  buf << in.rdbuf();
  text = buf.str();
  return true;
}

// The small state file: written beside, synced and renamed over the old one.
bool WriteStateFile(const std::filesystem::path& file, const DiskState& s, const std::string& issuedName,
                    long long issuedBytes, std::string* error) {
  // The temporary name includes process and thread, so concurrent writers in other processes or
  // threads never share a temporary file.
  std::ostringstream name;
  name << file.string() << ".tmp." << getpid() << "." << std::this_thread::get_id();
  const std::string tmp = name.str();
  Json::Value root = ToJson(s);
  if (!issuedName.empty()) {
    root["issued_file"]["name"] = issuedName;
    root["issued_file"]["bytes"] = Json::Int64(issuedBytes);
  }
  Json::StreamWriterBuilder b;
  b["indentation"] = "  ";
  b["emitUTF8"] = true;
  const std::string text = Json::writeString(b, root) + "\n";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    SetError(error, "cannot create " + tmp + ": " + std::strerror(errno));
    return false;
  }
  bool ok = WriteAllFd(fd, text);
  // Syncing before the rename ensures that the name, once switched, points to complete contents.
  if (ok && ::fsync(fd) != 0) ok = false;
  if (::close(fd) != 0) ok = false;
  // On any failure the temporary file is removed and the old state file stays as it was.
  if (!ok || std::rename(tmp.c_str(), file.c_str()) != 0) {
    SetError(error, "cannot write " + file.string() + ": " + std::strerror(errno));
    ::unlink(tmp.c_str());
    return false;
  }
  return true;
}

// The state file parsed, with the name and length of its issued file ("" and 0: none); `legacy`
// holds an "issued" array written into the state by hand.
bool ReadStateFile(const std::filesystem::path& file, DiskState& s, std::string& issuedName, long long& issuedBytes,
                   Json::Value& legacy, std::string* error) {
  std::string text;
  if (!ReadText(file, text, error)) return false;
  Json::Value root;
  if (!ParseJson(text, root, error)) return false;
  if (!root.isObject()) {
    SetError(error, "state is not a JSON object");
    return false;
  }
  // Runs in a try block because the JSON library may throw when a member has an unexpected type.
  try {
    FromJson(root, s);
    const Json::Value& f = root["issued_file"];
    issuedName = f.isObject() ? Str(f, "name") : "";
    issuedBytes = f.isObject() ? Int(f, "bytes", 0) : 0;
    // A hand-written issued array is used only when no issued file is named, so an issued file
    // takes precedence.
    legacy = issuedName.empty() ? root["issued"] : Json::Value();
  } catch (const std::exception& e) {
    SetError(error, e.what());
    return false;
  }
  // The name comes from a file that people edit: it names a file beside the state, nothing else.
  if (issuedName.find('/') != std::string::npos || issuedName == "." || issuedName == ".." || issuedBytes < 0) {
    SetError(error, "bad issued_file in " + file.string());
    return false;
  }
  return true;
}

// Issued files always live in the state file's directory.
std::filesystem::path IssuedPath(const std::filesystem::path& stateFile, const std::string& name) {
  return stateFile.parent_path() / name;
}

std::string NewIssuedName(const std::filesystem::path& stateFile) {
  // No thread-local generator: the library is loaded with dlopen, where such data is allocated on
  // first use and trips the leak checker at exit. Fresh entropy, the process, the clock and a
  // counter keep names apart across threads and forked children.
  static std::atomic<unsigned long long> counter{0};
  // The value mixes two 32-bit entropy draws, the process id, a counter and the steady clock. The
  // name becomes the state file's stem plus ".issued-" plus 16 hex digits, so a state file
  // "disk.json" yields "disk.issued-" followed by the digits.
  std::random_device entropy;
  const unsigned long long value =
      ((static_cast<unsigned long long>(entropy()) << 32) | entropy()) ^
      (static_cast<unsigned long long>(::getpid()) << 40) ^ (counter.fetch_add(1) << 20) ^
      static_cast<unsigned long long>(std::chrono::steady_clock::now().time_since_epoch().count());
  char hex[20];
  std::snprintf(hex, sizeof hex, "%016llx", value);
  return stateFile.stem().string() + ".issued-" + hex;
}

// One add line: the invoice as compact JSON under "add", ending with a newline.
std::string AddLine(const IssuedInvoice& inv) {
  Json::Value j(Json::objectValue);
  j["add"] = InvoiceToJson(inv);
  return OneLine(j) + "\n";
}

// Applies the lines of bytes [from, to) of an issued file to `issued`; `lowest`, when given, drops
// to the lowest index whose flag a line cleared (added invoices come at the end, above it anyway).
bool ReadIssued(const std::filesystem::path& file, long long from, long long to, std::vector<IssuedInvoice>& issued,
                std::string* error, size_t* lowest = nullptr) {
  // An empty or inverted range reads nothing and succeeds; Load relies on this when no other
  // process has appended.
  if (to <= from) return true;
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    SetError(error, "cannot open " + file.string());
    return false;
  }
  std::string text(static_cast<size_t>(to - from), '\0');
  size_t done = 0;
  while (done < text.size()) {
    // pread at an explicit offset reads exactly the recorded range. Bytes past `to`, which a later
    // state never confirmed, are ignored.
    const ssize_t n = ::pread(fd, text.data() + done, text.size() - done, static_cast<off_t>(from + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  ::close(fd);
  if (done != text.size()) {
    SetError(error, file.string() + " is shorter than the state says");
    return false;
  }
  // Blank lines are skipped; lines with neither add nor uploaded are ignored. Any line that is not
  // a JSON object fails the whole read.
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    start = end + 1;
    if (line.empty()) continue;
    Json::Value j;
    if (!ParseJson(line, j, error) || !j.isObject()) {
      SetError(error, "bad line in " + file.string());
      return false;
    }
    if (j.isMember("add")) {
      issued.push_back(InvoiceFromJson(j["add"]));
    } else if (j.isMember("uploaded")) {
      const bool value = Bool(j, "value", true);
      for (const auto& i : j["uploaded"]) {
        // An index must refer to an invoice already added by this or earlier lines, so a flag line
        // can never come before its invoice.
        if (!i.isIntegral() || i.asLargestInt() < 0 || i.asLargestInt() >= static_cast<long long>(issued.size())) {
          SetError(error, "bad index in " + file.string());
          return false;
        }
        const auto at = static_cast<size_t>(i.asLargestInt());
        issued[at].uploaded = value;
        // Only cleared flags lower *lowest; setting a flag cannot break the rule that everything
        // below it is uploaded.
        if (!value && lowest) *lowest = std::min(*lowest, at);
      }
    }
  }
  return true;
}

// A new issued file holding the whole list; its length in `bytes`.
bool WriteIssuedFile(const std::filesystem::path& file, const std::vector<IssuedInvoice>& issued, long long& bytes,
                     std::string* error) {
  std::string text;
  for (const auto& inv : issued) text += AddLine(inv);
  // O_EXCL makes creation fail rather than overwrite if the fresh name already exists.
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    SetError(error, "cannot create " + file.string() + ": " + std::strerror(errno));
    return false;
  }
  bool ok = WriteAllFd(fd, text);
  if (ok && ::fsync(fd) != 0) ok = false;
  if (::close(fd) != 0) ok = false;
  if (!ok) {
    SetError(error, "cannot write " + file.string());
    ::unlink(file.c_str());
    return false;
  }
  bytes = static_cast<long long>(text.size());
  return true;
}

// Appends `text` at `at`, cutting off first whatever lies beyond it (an append whose state file
// never followed).
bool AppendIssued(const std::filesystem::path& file, long long at, const std::string& text, std::string* error) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    SetError(error, "cannot open " + file.string() + ": " + std::strerror(errno));
    return false;
  }
  struct stat st {};
  bool ok = ::fstat(fd, &st) == 0;
  // Cuts the file back to the length the state recorded, dropping bytes from an append whose state
  // write never happened, before writing at exactly that offset.
  if (ok && st.st_size != at) ok = ::ftruncate(fd, static_cast<off_t>(at)) == 0;
  if (ok) ok = ::lseek(fd, static_cast<off_t>(at), SEEK_SET) == static_cast<off_t>(at);
  if (ok) ok = WriteAllFd(fd, text);
  // Only the data needs to reach the disk here; the state file written afterwards records the new
  // length.
  if (ok) ok = ::fdatasync(fd) == 0;
  if (::close(fd) != 0) ok = false;
  if (!ok) SetError(error, "cannot append to " + file.string() + ": " + std::strerror(errno));
  return ok;
}

// The keep check stops an issued file from being removed when the old and new names are the same.
void RemoveIssued(const std::filesystem::path& stateFile, const std::string& name, const std::string& keep) {
  if (!name.empty() && name != keep) ::unlink(IssuedPath(stateFile, name).c_str());
}

}  // namespace

// The steps run in a fixed order: write a new issued file, replace the state file, then delete the
// previously named issued file. A failure at any point leaves the state file naming a complete
// issued file.
bool DiskState::SaveUnlocked(const std::filesystem::path& file, std::string* error) const {
  // The issued file the state names now goes once the new state is in place.
  std::string oldName;
  {
    DiskState old;
    long long oldBytes = 0;
    Json::Value legacy;
    // If no old state can be read, for example on a first save, there is nothing to remove.
    if (!ReadStateFile(file, old, oldName, oldBytes, legacy, nullptr)) oldName.clear();
  }
  std::string name;
  long long bytes = 0;
  // An empty list writes no issued file, and the state then names none.
  if (!issued.empty()) {
    name = NewIssuedName(file);
    if (!WriteIssuedFile(IssuedPath(file, name), issued, bytes, error)) return false;
  }
  if (!WriteStateFile(file, *this, name, bytes, error)) {
    RemoveIssued(file, name, "");
    return false;
  }
  RemoveIssued(file, oldName, name);
  return true;
}

// Reads into a temporary state, so *this is untouched when any read fails.
bool DiskState::LoadUnlocked(const std::filesystem::path& file, std::string* error) {
  DiskState s;
  std::string name;
  long long bytes = 0;
  Json::Value legacy;
  if (!ReadStateFile(file, s, name, bytes, legacy, error)) return false;
  try {
    for (const auto& j : legacy) s.issued.push_back(InvoiceFromJson(j));
  } catch (const std::exception& e) {
    SetError(error, e.what());
    return false;
  }
  // Reads the issued file from byte 0 to the recorded length; any trailing bytes are ignored.
  if (!name.empty() && !ReadIssued(IssuedPath(file, name), 0, bytes, s.issued, error)) return false;
  *this = std::move(s);
  return true;
}

// Holds the last issued list, its file name and valid length between Save and the next Load, so
// Load reads only what was appended since. Load lends the list to the caller's state and Save
// takes it back. Neither takes the lock itself.
StateStore::StateStore(std::filesystem::path stateFile) : file_(std::move(stateFile)) {}

// Drops the cached list, so the next Load reads the issued file whole and the next Save rewrites
// it.
void StateStore::Forget() {
  name_.clear();
  bytes_ = 0;
  issued_.clear();
  below_ = 0;
  loaded_ = false;
}

// The state is read into a temporary and assigned to `state` only on success.
bool StateStore::Load(DiskState& state, std::string* error) {
  DiskState s;
  std::string name;
  long long bytes = 0;
  Json::Value legacy;
  if (!ReadStateFile(file_, s, name, bytes, legacy, error)) return false;
  // Without an issued file the list comes from the legacy array, and the cache starts over.
  if (name.empty()) {
    Forget();
    try {
      for (const auto& j : legacy) issued_.push_back(InvoiceFromJson(j));
    } catch (const std::exception& e) {
      SetError(error, e.what());
      issued_.clear();
      return false;
    }
  } else {
    // Only what another process appended since this one last read or wrote is read.
    if (name != name_ || bytes < bytes_) {
      Forget();
      name_ = name;
    }
    // Reads the issued file from the cached length to the newly recorded one and applies it to the
    // cached list. Any cleared flag lowers below_.
    if (!ReadIssued(IssuedPath(file_, name_), bytes_, bytes, issued_, error, &below_)) {
      Forget();
      return false;
    }
    bytes_ = bytes;
  }
  while (below_ < issued_.size() && issued_[below_].uploaded) ++below_;
  s.issued = std::move(issued_);
  issued_.clear();
  s.uploadedBelow = below_;
  lent_ = s.issued.size();
  // Snapshots the flags from below_ up to the lent size, so Save can write only the flags that
  // changed.
  uploaded_.resize(lent_ - below_);
  for (size_t i = below_; i < lent_; ++i) uploaded_[i - below_] = s.issued[i].uploaded ? 1 : 0;
  loaded_ = true;
  state = std::move(s);
  return true;
}

// Expects the list lent by the last Load. It appends a diff when it can, otherwise rewrites the
// issued file, and then writes the state file naming it.
bool StateStore::Save(DiskState& state, std::string* error) {
  std::string name = name_;
  long long bytes = bytes_;
  std::string oldName;
  // A full rewrite is needed when there was no Load before this Save, when a first list must go
  // into a new file, or when the list shrank below what was lent, which appends cannot express.
  const bool anew = !loaded_ || (name_.empty() && !state.issued.empty()) || state.issued.size() < lent_;
  if (anew) {
    oldName = name_;
    if (!loaded_) {  // never read here: the file the state names now goes after the rewrite
      DiskState old;
      long long oldBytes = 0;
      Json::Value legacy;
      if (!ReadStateFile(file_, old, oldName, oldBytes, legacy, nullptr)) oldName.clear();
    }
    name.clear();
    bytes = 0;
    if (!state.issued.empty()) {
      name = NewIssuedName(file_);
      if (!WriteIssuedFile(IssuedPath(file_, name), state.issued, bytes, error)) {
        Forget();
        return false;
      }
    }
  } else {
    // Below below_ every flag was set when lent and stays set (see DiskState::uploadedBelow).
    std::string text;
    Json::Value set(Json::arrayValue), cleared(Json::arrayValue);
    // Compares each flag in [below_, lent_) with the snapshot. If lent is 5, below_ is 2 and
    // issued[3] became uploaded, this writes {"uploaded":[3],"value":true}.
    for (size_t i = below_; i < lent_; ++i) {
      const char now = state.issued[i].uploaded ? 1 : 0;
      if (now != uploaded_[i - below_]) (now ? set : cleared).append(Json::UInt64(i));
    }
    // Set and cleared indexes go on separate lines, each with its value, and set comes first;
    // ReadIssued applies them in that order.
    for (const Json::Value* list : {&set, &cleared}) {
      if (list->empty()) continue;
      Json::Value j(Json::objectValue);
      j["uploaded"] = *list;
      j["value"] = list == &set;
      text += OneLine(j) + "\n";
    }
    // Invoices added after the Load follow as add lines. Indexes from lent_ onward match their
    // positions, because the flag lines refer only to lower indexes.
    for (size_t i = lent_; i < state.issued.size(); ++i) text += AddLine(state.issued[i]);
    if (!text.empty()) {
      // If nothing changed, no append happens, and the state file is rewritten with the same name
      // and length.
      if (!AppendIssued(IssuedPath(file_, name), bytes, text, error)) {
        // What this process holds is no longer what the file says: the next Load reads it whole.
        Forget();
        return false;
      }
      bytes += static_cast<long long>(text.size());
    }
  }
  // The state file is written after the issued data is synced, so the recorded length never
  // exceeds what is on disk.
  if (!WriteStateFile(file_, state, name, bytes, error)) {
    if (anew) RemoveIssued(file_, name, "");
    // What is on disk is unknown now: the next Load reads it whole.
    Forget();
    return false;
  }
  // After a rewrite no index is known to be uploaded until the next Load scans again.
  if (anew) {
    RemoveIssued(file_, oldName, name);
    below_ = 0;
  }
  name_ = name;
  bytes_ = bytes;
  // Takes the list back as the cache and empties the caller's copy. loaded_ is cleared, so a
  // second Save without a Load rewrites the issued file.
  issued_ = std::move(state.issued);
  state.issued.clear();
  lent_ = 0;
  loaded_ = false;
  return true;
}

bool DiskState::Save(const std::filesystem::path& file, std::string* error) const {
  // Holds the exclusive lock on the state's .lock file for the whole save, and likewise for the
  // whole load below.
  FileLock lock(LockPathFor(file));
  return SaveUnlocked(file, error);
}

bool DiskState::Load(const std::filesystem::path& file, std::string* error) {
  FileLock lock(LockPathFor(file));
  return LoadUnlocked(file, error);
}

// Replaces the extension: "disk.json" gives "disk.journal".
std::filesystem::path JournalPathFor(const std::filesystem::path& stateFile) {
  std::filesystem::path p = stateFile;
  p.replace_extension(".journal");
  return p;
}

// Appends rather than replaces: "disk.json" gives "disk.json.lock".
std::filesystem::path LockPathFor(const std::filesystem::path& stateFile) {
  return std::filesystem::path(stateFile.string() + ".lock");
}

// A missing file gives an empty list; unparsable or non-object lines are skipped, not fatal.
std::vector<JournalRecord> ReadJournal(const std::filesystem::path& journal) {
  std::vector<JournalRecord> out;
  std::ifstream in(journal, std::ios::binary);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    Json::Value j;
    // Missing fields read as 0 or "". The password results stay unset unless the line holds a JSON
    // boolean.
    if (!ParseJson(line, j, nullptr) || !j.isObject()) continue;
    JournalRecord r;
    r.seq = Int(j, "seq", 0);
    r.time = Str(j, "time");
    r.pid = Int(j, "pid", 0);
    r.tid = Int(j, "tid", 0);
    r.id = Str(j, "id");
    r.active = static_cast<int>(Int(j, "active", 0));
    r.maxActive = static_cast<int>(Int(j, "max_active", 0));
    r.request = Str(j, "request");
    r.answer = Str(j, "answer");
    r.answerBytes = Int(j, "answer_bytes", 0);
    r.returncode = Str(j, "returncode");
    r.returnmsg = Str(j, "returnmsg");
    if (j["skpkl_ok"].isBool()) r.skpklOk = j["skpkl_ok"].asBool();
    if (j["keypwd_ok"].isBool()) r.keypwdOk = j["keypwd_ok"].asBool();
    r.fault = Str(j, "fault");
    out.push_back(std::move(r));
  }
  return out;
}

// Optional password results are written only when known, so ReadJournal can tell unknown apart
// from false.
bool AppendJournal(const std::filesystem::path& journal, const JournalRecord& r) {
  Json::Value j(Json::objectValue);
  j["seq"] = Json::Int64(r.seq);
  j["time"] = r.time;
  j["pid"] = Json::Int64(r.pid);
  j["tid"] = Json::Int64(r.tid);
  j["id"] = r.id;
  j["active"] = r.active;
  j["max_active"] = r.maxActive;
  j["request"] = r.request;
  j["answer"] = r.answer;
  j["answer_bytes"] = Json::Int64(r.answerBytes);
  j["returncode"] = r.returncode;
  j["returnmsg"] = r.returnmsg;
  if (r.skpklOk) j["skpkl_ok"] = *r.skpklOk;
  if (r.keypwdOk) j["keypwd_ok"] = *r.keypwdOk;
  j["fault"] = r.fault;
  const std::string line = OneLine(j) + "\n";
  // O_APPEND places every write at the current end of the file, even when other processes append
  // at the same time; no sync is done.
  int fd = ::open(journal.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  size_t done = 0;
  bool ok = true;
  while (done < line.size()) {
    ssize_t n = ::write(fd, line.data() + done, line.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    done += static_cast<size_t>(n);
  }
  ::close(fd);
  return ok;
}

// Blocks until the exclusive flock is held, retrying on EINTR. If open or flock fails, fd_ stays
// -1 and no lock is held.
FileLock::FileLock(const std::filesystem::path& lockFile) {
  fd_ = ::open(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd_ < 0) return;
  while (::flock(fd_, LOCK_EX) != 0) {
    if (errno != EINTR) {
      ::close(fd_);
      fd_ = -1;
      return;
    }
  }
}

// Unlocks and closes only a descriptor that was opened and locked.
FileLock::~FileLock() {
  if (fd_ >= 0) {
    ::flock(fd_, LOCK_UN);
    ::close(fd_);
  }
}

// Matches only the bare form <name>, with no attributes, and takes the first opening and the first
// closing tag. TagValue("<a><b>1</b></a>", "b") gives "1". A missing tag, or a closing tag before
// the opening one, gives "".
std::string TagValue(const std::string& text, const std::string& name) {
  if (text.empty() || name.empty()) return "";
  const std::string open = "<" + name + ">";
  const std::string close = "</" + name + ">";
  const size_t a = text.find(open);
  const size_t b = text.find(close);
  if (a == std::string::npos || b == std::string::npos) return "";
  const size_t start = a + open.size();
  if (b < start) return "";
  return text.substr(start, b - start);
}

// Looks only for the bare opening tag, so <name attr="x"> does not count.
bool HasTag(const std::string& text, const std::string& name) {
  return text.find("<" + name + ">") != std::string::npos;
}

namespace {
// Length of the GBK character starting at gbk[i] (1 for ASCII and stray bytes).
size_t GbkCharLen(const std::string& gbk, size_t i) {
  // A lead byte 0x81–0xFE followed by a trail byte 0x40–0xFE other than 0x7F makes a two-byte
  // character. A lead byte at the very end counts as one byte.
  const unsigned char c = static_cast<unsigned char>(gbk[i]);
  if (c >= 0x81 && c <= 0xFE && i + 1 < gbk.size()) {
    const unsigned char t = static_cast<unsigned char>(gbk[i + 1]);
    if (t >= 0x40 && t <= 0xFE && t != 0x7F) return 2;
  }
  return 1;
}
}  // namespace

// Tries the whole text first. On failure it converts character by character and writes each
// undecodable byte as \xHH, so a lone 0xFF becomes "\xFF" and the rest still converts.
std::string GbkToUtf8Lossy(const std::string& gbk) {
  std::string out;
  if (plat::GbkToUtf8(gbk, out)) return out;
  out.clear();
  size_t i = 0;
  while (i < gbk.size()) {
    const size_t len = GbkCharLen(gbk, i);
    std::string chunk;
    if (plat::GbkToUtf8(std::string_view(gbk).substr(i, len), chunk) && !chunk.empty()) {
      out += chunk;
    } else {
      for (size_t k = 0; k < len; ++k) {
        char hex[8];
        std::snprintf(hex, sizeof hex, "\\x%02X", static_cast<unsigned char>(gbk[i + k]));
        out += hex;
      }
    }
    i += len;
  }
  return out;
}

// Never cuts a two-byte character in half. With maxBytes 3, "a" followed by two two-byte
// characters gives 3 bytes, because the second character would end at byte 5.
std::string ClipGbk(const std::string& gbk, size_t maxBytes) {
  if (gbk.size() <= maxBytes) return gbk;
  size_t i = 0;
  while (i < gbk.size()) {
    const size_t len = GbkCharLen(gbk, i);
    if (i + len > maxBytes) break;
    i += len;
  }
  return gbk.substr(0, i);
}

}  // namespace skpsim
