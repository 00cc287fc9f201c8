#include "SkpState.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <json/json.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "Gbk.h"

namespace skpsim {
namespace {

std::string Str(const Json::Value& v, const char* key, const std::string& def = "") {
  const Json::Value& x = v[key];
  if (x.isString()) return x.asString();
  if (x.isNumeric() || x.isBool()) return x.asString();
  return def;
}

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

bool Bool(const Json::Value& v, const char* key, bool def) {
  const Json::Value& x = v[key];
  if (x.isBool()) return x.asBool();
  if (x.isIntegral()) return x.asLargestInt() != 0;
  return def;
}

Json::Value ToJson(const DiskState& s) {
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
  Json::Value& issued = root["issued"];
  issued = Json::Value(Json::arrayValue);
  for (const auto& inv : s.issued) {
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
    issued.append(j);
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
    if (!f.at.empty()) j["at"] = f.at;
    if (f.skip > 0) j["skip"] = f.skip;
    faults.append(j);
  }
  root["stats"]["calls"] = Json::Int64(s.calls);
  root["stats"]["max_concurrent"] = s.maxConcurrent;
  return root;
}

void FromJson(const Json::Value& root, DiskState& s) {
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
  s.present = Bool(root, "present", true);
  s.checkIdentity = Bool(root, "check_identity", true);
  s.successCode = Str(root, "success_code", d.successCode);
  s.delayMs = static_cast<int>(Int(root, "delay_ms", 0));
  const Json::Value& ck = root["clock"];
  s.clockOffsetSeconds = Int(ck, "offset_seconds", 0);
  s.clockFixed = Str(ck, "fixed");
  s.clockFault = Bool(ck, "fault", false);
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
  s.issued.clear();
  for (const auto& j : root["issued"]) {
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
    s.issued.push_back(std::move(inv));
  }
  s.faults.clear();
  for (const auto& j : root["faults"]) {
    Fault f;
    const Json::Value& ids = j["ids"];
    if (ids.isString()) {
      f.ids.push_back(ids.asString());
    } else {
      for (const auto& id : ids)
        if (id.isString()) f.ids.push_back(id.asString());
    }
    f.count = static_cast<int>(Int(j, "count", 1));
    f.kind = Str(j, "kind", "refuse");
    f.returncode = Str(j, "returncode", "1");
    f.returnmsg = Str(j, "returnmsg");
    f.answer = Str(j, "answer");
    f.delayMs = static_cast<int>(Int(j, "delay_ms", 0));
    f.at = Str(j, "at");
    f.skip = static_cast<int>(Int(j, "skip", 0));
    s.faults.push_back(std::move(f));
  }
  const Json::Value& st = root["stats"];
  s.calls = Int(st, "calls", 0);
  s.maxConcurrent = static_cast<int>(Int(st, "max_concurrent", 0));
}

std::string OneLine(const Json::Value& v) {
  Json::StreamWriterBuilder b;
  b["indentation"] = "";
  b["emitUTF8"] = true;
  return Json::writeString(b, v);
}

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

const IssuedInvoice* DiskState::FindIssued(const std::string& fpdm, const std::string& fphm) const {
  for (const auto& inv : issued)
    if (inv.fpdm == fpdm && inv.fphm == fphm) return &inv;
  return nullptr;
}

bool DiskState::SaveUnlocked(const std::filesystem::path& file, std::string* error) const {
  std::ostringstream name;
  name << file.string() << ".tmp." << getpid() << "." << std::this_thread::get_id();
  const std::string tmp = name.str();
  Json::StreamWriterBuilder b;
  b["indentation"] = "  ";
  b["emitUTF8"] = true;
  const std::string text = Json::writeString(b, ToJson(*this)) + "\n";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    SetError(error, "cannot create " + tmp + ": " + std::strerror(errno));
    return false;
  }
  size_t done = 0;
  bool ok = true;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    done += static_cast<size_t>(n);
  }
  if (ok && ::fsync(fd) != 0) ok = false;
  if (::close(fd) != 0) ok = false;
  if (!ok || std::rename(tmp.c_str(), file.c_str()) != 0) {
    SetError(error, "cannot write " + file.string() + ": " + std::strerror(errno));
    ::unlink(tmp.c_str());
    return false;
  }
  return true;
}

bool DiskState::LoadUnlocked(const std::filesystem::path& file, std::string* error) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    SetError(error, "cannot open " + file.string());
    return false;
  }
  std::ostringstream buf;
  buf << in.rdbuf();
  Json::Value root;
  if (!ParseJson(buf.str(), root, error)) return false;
  if (!root.isObject()) {
    SetError(error, "state is not a JSON object");
    return false;
  }
  try {
    FromJson(root, *this);
  } catch (const std::exception& e) {
    SetError(error, e.what());
    return false;
  }
  return true;
}

bool DiskState::Save(const std::filesystem::path& file, std::string* error) const {
  FileLock lock(LockPathFor(file));
  return SaveUnlocked(file, error);
}

bool DiskState::Load(const std::filesystem::path& file, std::string* error) {
  FileLock lock(LockPathFor(file));
  return LoadUnlocked(file, error);
}

std::filesystem::path JournalPathFor(const std::filesystem::path& stateFile) {
  std::filesystem::path p = stateFile;
  p.replace_extension(".journal");
  return p;
}

std::filesystem::path LockPathFor(const std::filesystem::path& stateFile) {
  return std::filesystem::path(stateFile.string() + ".lock");
}

std::vector<JournalRecord> ReadJournal(const std::filesystem::path& journal) {
  std::vector<JournalRecord> out;
  std::ifstream in(journal, std::ios::binary);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    Json::Value j;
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

FileLock::~FileLock() {
  if (fd_ >= 0) {
    ::flock(fd_, LOCK_UN);
    ::close(fd_);
  }
}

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

bool HasTag(const std::string& text, const std::string& name) {
  return text.find("<" + name + ">") != std::string::npos;
}

namespace {
// Length of the GBK character starting at gbk[i] (1 for ASCII and stray bytes).
size_t GbkCharLen(const std::string& gbk, size_t i) {
  const unsigned char c = static_cast<unsigned char>(gbk[i]);
  if (c >= 0x81 && c <= 0xFE && i + 1 < gbk.size()) {
    const unsigned char t = static_cast<unsigned char>(gbk[i + 1]);
    if (t >= 0x40 && t <= 0xFE && t != 0x7F) return 2;
  }
  return 1;
}
}  // namespace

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
