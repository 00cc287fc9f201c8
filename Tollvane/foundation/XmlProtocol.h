#pragma once
// One request to the cloud service and its reply.
//
// A request is the document <REQUEST><VERSION/><CLIENT>Mova</CLIENT><TOKEN/><ACTION/><DATA/>
// </REQUEST>; the action's fields are children of DATA in the order they are added. It goes to
// m_requrl + "/transfer.do" as the form field xml: the Base64 text of the request's UTF-8 bytes,
// every "+" of it written "%2B". Two roads carry it: the HTTP client (libcurl, blocking on the
// caller's thread) or the maker's network library Wistrel (AppContext::m_wistrel = 1).
// The reply is <RESPONSE><RESULT/><MSG/><DATA/></RESPONSE>; RESULT 0 is success.
//
// A request object is made per use on the sending thread and never shared between threads.
// Nothing is thrown to the caller: every failure is a result code and an error text.
#include <functional>
#include <string>
#include <string_view>

#include <pugixml.hpp>

#include "Common.h"

struct AppContext;

// Time-outs of the HTTP client road and of the upload post, in milliseconds: connecting, and
// waiting for each piece of the reply. The defaults are the service's (30 s and 180 s); tests and
// callers that must not wait that long set shorter ones. Applies to sends started afterwards.
struct CloudTimeouts {
  int connectMs = 30000;
  int readMs = 180000;
};
void SetCloudTimeouts(const CloudTimeouts& timeouts);
CloudTimeouts GetCloudTimeouts();

// Where the request traces go: the main window installs its SendDebugTrace (code 0, enabled).
// Every text is masked (passwords, tokens) before it reaches the function. nullptr: no traces.
void SetCloudTrace(std::function<void(const std::string& text)> trace);
void CloudTrace(const std::string& text);

class XmlProtocol {
 public:
  explicit XmlProtocol(AppContext& ctx);
  virtual ~XmlProtocol();
  XmlProtocol(const XmlProtocol&) = delete;
  XmlProtocol& operator=(const XmlProtocol&) = delete;

  // Starts a new request for the action; replaces whatever the document held. A version, token
  // or action that breaks the request document (markup such as "&" or "</TOKEN>") leaves the
  // document inactive, keeps the reason as the error text and shows it in an information box;
  // such a request is never sent.
  void BeginRequest(const std::string& action);

  // Adds the element `name` under `parent` (under the request's DATA when parent is empty) with
  // the text `value` (escaped by the document; an empty value gives an empty element).
  pugi::xml_node AddDataNode(pugi::xml_node parent, const std::string& name, const std::string& value);

  // Sends the current request and reads the reply. 0 success; the cloud's non-zero RESULT; -1
  // transport or format failure; -2 empty reply; -9 a RESULT that is no number (HTTP client) or
  // an empty answer item (network library). The HTTP client road is tried up to three times
  // while it gives -1, the network library up to three times while it gives -9.
  int SendRequest(bool log);

  std::string GetErrorMsg() const { return m_errorText; }
  // The reply's DATA element after a parsed reply; empty otherwise.
  pugi::xml_node GetDataNode() const { return m_dataNode; }
  // The text of the child `name` of the data node; "" when either is missing.
  std::string GetDataValue(const std::string& name) const;
  // The last parsed reply with the GBK declaration in front.
  std::string GetResponseXml() const { return m_lastResponse; }
  // The request text as it was last sent (no declaration).
  std::string GetRequestText() const { return m_requestText; }
  const std::string& Action() const { return m_action; }

 protected:
  int SendByIndy(bool log);
  int SendByWistrel(bool log);
  // Steps shared by both roads once a reply text is in hand: parse, RESULT, MSG, DATA.
  int ParseReply(const std::string& reply, bool log);
  void Deactivate();

  AppContext& m_ctx;
  std::string m_errorText;

 private:
  pugi::xml_document m_doc;
  bool m_active = false;
  bool m_beginFailed = false;
  pugi::xml_node m_dataNode;
  pugi::xml_node m_requestNode;
  std::string m_action;
  std::string m_requestText;
  std::string m_lastResponse;
};

// The declaration the request and kept reply documents carry.
inline constexpr std::string_view kGbkDeclaration = "<?xml version=\"1.0\" encoding=\"GBK\" ?>";

// The form body of a request text: "xml=" + Base64 of its UTF-8 bytes with every "+" as "%2B".
// This is what the network library receives; the HTTP client encodes it once more (FormEncodeLine).
std::string BuildRequestBody(std::string_view requestText);

// The form encoding of the HTTP client: the line is split at its first "="; after it, every byte
// that is one of * # % < > space [ ] or lies outside 33..128 is written "%XX" (upper-case hex).
// A line without "=" is returned unchanged.
std::string FormEncodeLine(std::string_view line);

// One plain HTTP post of a text (the upload of invoice documents): url is m_upurl when empty; the
// text is trimmed and form-encoded as one line. Returns the reply body as UTF-8 text, or "" with
// `error` set ("http <status> 错误", or the client's message).
std::string HttpPostText(const AppContext& ctx, const std::string& text, std::string url, std::string& error);

// The per-day key handed to the network library with every request: 32 upper-case hexadecimal
// digits that stay the same for the whole local day.
std::string GetDailyRequestKey();
std::string GetDailyRequestKey(TDateTime day);

// The digest behind the per-day texts: upper-case hexadecimal MD5 of the seed followed by the
// text's UTF-8 bytes. The seed is a setting; the cloud service must use the same.
std::string DailyDigest(std::string_view text);
void SetDailyDigestSeed(const std::string& seed);
std::string DailyDigestSeed();

// The per-day password of the device login: DailyDigest(taxpayer number + device user + yyyymmdd).
std::string MakeDeviceCode(std::string_view nsrsbh, std::string_view user, TDateTime day);
