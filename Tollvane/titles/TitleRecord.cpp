/*
 * Builds and reads the tagged title record text, and turns the cloud's JSON and XML title answers
 * into TitleFields, CardTitle and search rows. The readers share small helpers: Member gives ""
 * for any member that is not a string, NullAsEmpty blanks "NULL", and ParseJson reports only
 * success. TitleRecordText and ReadTitleRecord form one pair through plain tag search, and
 * SearchItemsText and ReadSearchItems form another. The pending list is flattened to "~" and ","
 * text, turned into GBK, enciphered to hex and written through a temporary file and a rename.
 * DecipherPendingList reverses the cipher and the encoding.
 */
#include "TitleRecord.h"

#include <fcntl.h>
#include <unistd.h>

#include <json/json.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <memory>
#include <sstream>

#include "Base64.h"
#include "Common.h"
#include "Gbk.h"
#include "LogFile.h"
#include "VeskDESComp.h"
#include "XmlEX.h"
#include "Paths.h"

namespace titles {
namespace {

std::string Upper(std::string s) {
  // Each char is passed to toupper as unsigned char, because negative values such as GBK or UTF-8
  // lead bytes are undefined for toupper.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return s;
}

// A member's text: "" when missing, null or not a string.
std::string Member(const Json::Value& obj, const char* name) {
  // The object check comes first, so a member is only looked up on an object.
  if (!obj.isObject()) return {};
  const Json::Value& v = obj[name];
  if (v.isNull() || !v.isString()) return {};
  return v.asString();
}

bool ParseJson(const std::string& text, Json::Value& root) {
  Json::CharReaderBuilder builder;
  builder["collectComments"] = true;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  std::string errors;
  // The error text is dropped, so callers see only true or false.
  return reader->parse(text.data(), text.data() + text.size(), &root, &errors);
}

// Base64 of UTF-8 text, decoded; "" when the bytes are no UTF-8 text.
std::string DecodeUtf8Base64(const std::string& text) {
  std::string bytes = Base64Decode(text);
  if (!plat::IsValidUtf8(bytes)) return {};
  return bytes;
}

std::string ChildText(const pugi::xml_node& node, const char* name) {
  return node.child(name).text().as_string();
}

}  // namespace

// "null" and "Null" both give "", but "NULLX" is kept as it is.
std::string NullAsEmpty(const std::string& value) { return Upper(value) == "NULL" ? std::string() : value; }

std::string TitleRecordText(const TitleFields& t, const std::string& sendTime) {
  // Values are joined without escaping. For example, name "Acme" and tax number "123" give
  // "<ghdwmc>Acme</ghdwmc><ghdwsbh>123</ghdwsbh><ghdwdzdh></ghdwdzdh><ghdwyhzh></ghdwyhzh>".
  std::string s = "<ghdwmc>" + t.name + "</ghdwmc>" + "<ghdwsbh>" + t.taxNo + "</ghdwsbh>" + "<ghdwdzdh>" +
                  t.addressPhone + "</ghdwdzdh>" + "<ghdwyhzh>" + t.bankAccount + "</ghdwyhzh>";
  // The send time goes last, and ReadTitleRecord does not read it back.
  if (!sendTime.empty()) s += "<sendtime>" + sendTime + "</sendtime>";
  return s;
}

TitleFields ReadTitleRecord(const std::string& record) {
  TitleFields t;
  t.name = GetTagValue(record, "ghdwmc");
  t.taxNo = GetTagValue(record, "ghdwsbh");
  t.addressPhone = GetTagValue(record, "ghdwdzdh");
  t.bankAccount = GetTagValue(record, "ghdwyhzh");
  return t;
}

bool ReadWaitingTitles(const std::string& payload, std::vector<WaitingTitle>& out) {
  // The list is cleared first, so a false return leaves it empty.
  out.clear();
  Json::Value root;
  if (!ParseJson(payload, root) || !root.isObject()) return false;
  const Json::Value& datas = root["datas"];
  if (!datas.isArray()) return true;
  for (Json::ArrayIndex i = 0; i < datas.size(); ++i) {
    const Json::Value& e = datas[i];
    WaitingTitle w;
    w.fields.name = Member(e, "fkfMc");
    w.fields.taxNo = Member(e, "fkfSbh");
    // The two parts are joined without a separator. For example, fkfdz "Road 1" with telephone
    // "null" gives "Road 1".
    w.fields.addressPhone = NullAsEmpty(Member(e, "fkfdz")) + NullAsEmpty(Member(e, "telephone"));
    w.fields.bankAccount = NullAsEmpty(Member(e, "bankname")) + NullAsEmpty(Member(e, "bankcount"));
    const std::string remark = NullAsEmpty(Member(e, "remark"));
    // The outer decode yields the remark's own Base64 text, and the inner decode yields the
    // remark.
    if (!remark.empty()) w.remark = DecodeUtf8Base64(DecodeUtf8Base64(remark));
    out.push_back(std::move(w));
  }
  return true;
}

bool ReadCardTitle(const std::string& base64, CardTitle& out) {
  // The output is reset first, so a false return leaves every field empty.
  out = {};
  std::string text = base64;
  // Only line feeds are removed, which allows wrapped Base64.
  text.erase(std::remove(text.begin(), text.end(), '\n'), text.end());
  const std::string json = Base64Decode(text);
  if (!plat::IsValidUtf8(json)) return false;
  Json::Value root;
  if (!ParseJson(json, root) || !root.isObject()) return false;
  // The name is taken as it is, while the other members pass through NullAsEmpty.
  out.name = Member(root, "fkfMc");
  out.taxNo = NullAsEmpty(Member(root, "fkfSbh"));
  out.address = NullAsEmpty(Member(root, "fkfdz"));
  out.telephone = NullAsEmpty(Member(root, "telephone"));
  out.bankName = NullAsEmpty(Member(root, "bankname"));
  out.bankAccount = NullAsEmpty(Member(root, "bankcount"));
  return true;
}

std::vector<TitleFields> ReadSearchReply(const std::string& replyXml) {
  std::vector<TitleFields> rows;
  if (replyXml.empty()) return rows;
  // The reply is program text (UTF-8) whatever its declaration names.
  XmlEX doc(replyXml);
  // A reply that fails to load gives no rows.
  if (!doc.GetErrorMsg().empty()) return rows;
  // A missing RESPONSE or DATAS gives a null node, whose first_child is null, so the loop does not
  // run.
  pugi::xml_node datas = doc.Document().child("RESPONSE").child("DATAS");
  for (pugi::xml_node n = datas.first_child(); n; n = n.next_sibling()) {
    // Text and comment children are skipped.
    if (n.type() != pugi::node_element) continue;
    TitleFields t;
    t.name = ChildText(n, "GMF_MC");
    t.taxNo = ChildText(n, "GMF_NSRSBH");
    t.addressPhone = ChildText(n, "GMF_DZDH");
    t.bankAccount = ChildText(n, "GMF_YHZH");
    rows.push_back(std::move(t));
  }
  return rows;
}

bool ReadCardReply(const std::string& replyXml, std::map<int, std::string>& titles, std::string& error) {
  titles.clear();
  // XmlEX is always constructed, with a small placeholder when the reply is empty, and the empty
  // case then reports "empty reply".
  XmlEX doc(replyXml.empty() ? std::string_view("<x/>") : std::string_view(replyXml));
  if (replyXml.empty() || !doc.GetErrorMsg().empty()) {
    error = replyXml.empty() ? std::string("empty reply") : doc.GetErrorMsg();
    return false;
  }
  pugi::xml_node datas = doc.Document().child("RESPONSE").child("DATAS");
  int n = 0;
  // Each element child takes the next number, even one without TITLE (which gives ""). Three rows
  // are keyed 1, 2 and 3.
  for (pugi::xml_node c = datas.first_child(); c; c = c.next_sibling())
    if (c.type() == pugi::node_element) titles[++n] = ChildText(c, "TITLE");
  return true;
}

std::string SearchItemsText(const std::vector<std::pair<std::string, std::string>>& matches) {
  std::string s;
  for (const auto& [name, record] : matches)
    s += "<title>" + name + "</title>" + "<xmltitle>" + record + "</xmltitle>" + "<item>";
  return s;
}

std::vector<std::pair<std::string, std::string>> ReadSearchItems(const std::string& text) {
  std::vector<std::pair<std::string, std::string>> items;
  auto pieces = SplitString(text, "<item>");
  if (!pieces) return items;
  for (const std::string& piece : *pieces)
    if (!piece.empty()) items.emplace_back(GetTagValue(piece, "title"), GetTagValue(piece, "xmltitle"));
  return items;
}

std::string PendingListPlainText(const std::vector<PendingRow>& rows) {
  std::string s;
  // For example, the row {"A", "r", rec} gives "A~r~rec,". A "~" or "," inside a value is not
  // marked in any way.
  for (const PendingRow& r : rows) s += r.name + "~" + r.remark + "~" + r.record + ",";
  return s;
}

std::string PendingListFile() { return LogFolderPath() + "dk.txt"; }

bool SavePendingList(const std::vector<PendingRow>& rows, const std::string& file) {
  try {
    const std::string plain = PendingListPlainText(rows);
    std::string content;
    // An empty list leaves the content "", which writes an empty file.
    if (!plain.empty()) {
      std::string bytes;
      // When the GBK conversion fails, the UTF-8 bytes are enciphered instead. DecipherPendingList
      // falls back the same way.
      if (!plat::Utf8ToGbk(plain, bytes)) bytes = plain;
      TVeskDESComp des;
      content = des.EncryStrHex(bytes, DesListKey());
    }
    namespace fs = std::filesystem;
    const fs::path target(file);
    std::error_code ec;
    // The folder is made, and limited to its owner, only when it does not exist yet.
    if (target.has_parent_path() && !fs::exists(target.parent_path(), ec)) {
      plat::MakeFolders(target.parent_path());
      fs::permissions(target.parent_path(), fs::perms::owner_all, ec);
    }
    // The temporary file sits in the target's folder, so the rename stays on one filesystem.
    // mkstemp rewrites the XXXXXX in place, which is why the string must be mutable.
    std::string tmpl = (target.parent_path() / ".dk.txt.XXXXXX").string();
    const int fd = mkstemp(tmpl.data());
    if (fd < 0) return false;
    bool ok = true;
    std::size_t done = 0;
    // The loop covers short writes, and a zero or negative result stops it.
    while (ok && done < content.size()) {
      const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
      if (n <= 0) ok = false;
      else done += static_cast<std::size_t>(n);
    }
    // The fsync puts the content on disk before the rename makes it the file.
    if (ok && ::fsync(fd) != 0) ok = false;
    if (::close(fd) != 0) ok = false;
    // The old file is replaced only after a complete write and close.
    if (ok && ::rename(tmpl.c_str(), file.c_str()) != 0) ok = false;
    if (!ok) {
      ::unlink(tmpl.c_str());
      WriteLog("dk.txt未能保存", file);
    }
    return ok;
  } catch (const std::exception& e) {
    WriteLog("dk.txt未能保存", e.what());
    return false;
  }
}

std::string DecipherPendingList(const std::string& hex) {
  // Empty content, which is what an empty list saves, gives "" without deciphering.
  if (hex.empty()) return {};
  TVeskDESComp des;
  std::string bytes = des.DecryStrHex(hex, DesListKey());
  std::string utf8;
  if (plat::GbkToUtf8(bytes, utf8)) return utf8;
  return bytes;
}

}  // namespace titles
