#pragma once
// The text forms of one buyer title that the fill page passes around, and the readers of the
// cloud's title answers. Everything here is plain data handling: no window, no network.
//
// A title record is tagged elements joined without separators and without escaping:
//   <ghdwmc>name</ghdwmc><ghdwsbh>tax no</ghdwsbh><ghdwdzdh>address+phone</ghdwdzdh>
//   <ghdwyhzh>bank+account</ghdwyhzh>[<sendtime>yyyy-mm-dd hh:mm:ss</sendtime>]
// Values are read back by plain tag search, so a value must not hold its own closing tag.
#include <map>
#include <string>
#include <vector>

namespace titles {

struct TitleFields {
  std::string name;          // ghdwmc
  std::string taxNo;         // ghdwsbh
  std::string addressPhone;  // ghdwdzdh
  std::string bankAccount;   // ghdwyhzh
};

// The record text; `sendTime` is appended as <sendtime> when not empty.
std::string TitleRecordText(const TitleFields& title, const std::string& sendTime = {});
// The four fields of a record (missing elements give "").
TitleFields ReadTitleRecord(const std::string& record);

// One element of a waiting-title answer (the cloud's title JSON) made ready for the pending list.
struct WaitingTitle {
  TitleFields fields;
  std::string remark;
};

// The "datas" array of a waiting-title payload. fkfMc and fkfSbh are taken as they are; fkfdz,
// telephone, bankname, bankcount and remark read "" when they say "NULL" in any letter case; a
// member that is missing, null or not a string reads "". The remark is Base64 of Base64 of its
// UTF-8 text and is decoded twice (a remark that does not decode to UTF-8 text reads "").
// False when the payload is no JSON object; an object without an array "datas" gives no titles.
bool ReadWaitingTitles(const std::string& payload, std::vector<WaitingTitle>& out);

// A card-search title: Base64 (line feeds allowed) of a UTF-8 title JSON. False when it does not
// decode or parse. Bank is bankname and account bankcount (kept apart for the chooser's columns).
struct CardTitle {
  std::string name, taxNo, address, telephone, bankName, bankAccount;
};
bool ReadCardTitle(const std::string& base64, CardTitle& out);

// The rows of the cloud's searchTitles reply (RESPONSE/DATAS/*: GMF_MC, GMF_NSRSBH, GMF_DZDH,
// GMF_YHZH). A reply that does not load or lacks RESPONSE or DATAS gives no rows.
std::vector<TitleFields> ReadSearchReply(const std::string& replyXml);
// The TITLE texts of a getHeaderByTaxNoAndCardId reply, numbered from 1 in reply order. False
// (with `error`) when the reply does not load as XML.
bool ReadCardReply(const std::string& replyXml, std::map<int, std::string>& titles, std::string& error);

// The local search's hand-over text: for each (name, record) "<title>"name"</title><xmltitle>"
// record"</xmltitle><item>".
std::string SearchItemsText(const std::vector<std::pair<std::string, std::string>>& matches);
// The reverse: (name, record) for every non-empty piece.
std::vector<std::pair<std::string, std::string>> ReadSearchItems(const std::string& text);

// ---- the pending list's save file ----
struct PendingRow {
  std::string name, remark, record;
};
// name "~" remark "~" record "," for every row, nothing escaped.
std::string PendingListPlainText(const std::vector<PendingRow>& rows);
// The save file: the log folder's "dk.txt".
std::string PendingListFile();
// Writes the file whole and atomically (a temporary file in the same folder, then a rename): the
// enciphered hex of the plain text (its GBK bytes; UTF-8 bytes when a text has no GBK form), or an
// empty file for an empty list. The folder is made when missing. False when nothing was written
// (the previous file then stays).
bool SavePendingList(const std::vector<PendingRow>& rows, const std::string& file = PendingListFile());
// Deciphers a save file's content back into its plain text (for checks and support).
std::string DecipherPendingList(const std::string& hex);

// The "NULL" rule: "" when the value's upper-case form is "NULL".
std::string NullAsEmpty(const std::string& value);

}  // namespace titles
