#pragma once
// Stand-in for the cloud service: "/transfer.do" with every action the programs send, and the
// plain upload address "/upload", over plain HTTP on loopback. It runs inside a test (Start on a
// free port) or as the program cloud_server for the demo.
//
// Requests are decoded exactly as the wire carries them, with decoders of its own: the form field
// xml (form-decoded), that value URL-decoded once more ("%2B" -> "+", a raw "+" -> space), strict
// Base64 (alphabet, padding, length), strict UTF-8, then the XML <REQUEST>. A request that fails a
// step is recorded with the reason and answered with RESULT 1000, so a client encoding fault shows
// up in the test that made it.
//
// Replies are shaped as the client reads them: no declaration, RESULT before MSG before DATA:
//   <RESPONSE><RESULT>0</RESULT><MSG></MSG><DATA>...</DATA></RESPONSE>
//
// Behaviour: one handler per action (SetHandler replaces or adds one); scripted replies (Script)
// are served first, in order, for their action ("*": any action), and then the handlers answer
// again. Every request is recorded (Requests) with its decoded fields.
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace sim {

class CloudServer {
 public:
  struct Field {
    std::string name;
    std::string value;
  };

  // One request as it arrived, and what was made of it.
  struct Request {
    std::string path;         // "/transfer.do", "/upload"
    std::string httpVersion;  // "HTTP/1.0"
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;  // the raw bytes

    // /transfer.do
    std::string formValue;    // the xml field after form decoding
    std::string base64;       // after the second decoding
    std::string xml;          // the request text (UTF-8)
    std::string decodeError;  // why decoding stopped ("" when it did not)
    std::string version, client, token, action;
    std::vector<Field> data;  // the children of DATA, in order
    std::string wistrelKey;   // the per-day key, when the request came through the network library

    // /upload
    std::string document;  // the decoded upload document

    // What was answered.
    int status = 0;
    std::string result;  // RESULT (or RETURNCODE for /upload)

    std::string Header(const std::string& name) const;  // case-insensitive; "" when absent
    std::string Data(const std::string& name) const;    // "" when absent
    bool HasData(const std::string& name) const;
    std::vector<std::string> DataNames() const;
  };

  // A reply. Without `body`, the RESPONSE document of result, msg, data, dataXml and tailXml.
  struct Reply {
    int status = 200;
    std::string result = "0";
    std::string msg;
    std::vector<Field> data;               // escaped
    std::string dataXml;                   // raw XML appended inside DATA
    std::string tailXml;                   // raw XML after DATA (the DATAS lists of title searches)
    std::optional<std::string> body;       // exact body in place of the document ("" = empty body)
    bool drop = false;                     // announce a body and close the connection without it
    std::chrono::milliseconds delay{0};    // wait before answering
  };
  using Handler = std::function<Reply(const Request&)>;

  struct Account {
    std::string taxNo, user, password;
    std::string taxpayerName = "测试纳税人有限公司";
    std::string taxpayerId = "TP0001";
    std::string userId = "U0001";
    std::string isBatchKp = "0";
  };
  // Optional names for device logins (any device with a valid per-day password may log in).
  struct Device {
    std::string taxNo, keyNo;
    std::string taxpayerName = "测试纳税人有限公司";
    std::string taxpayerId = "TP0002";
    std::string userId = "D0001";
    std::string isBatchKp = "0";
  };
  struct Title {
    std::string name, taxNo, addressPhone, bankAccount, mobile, email;
  };

  CloudServer();
  ~CloudServer();
  CloudServer(const CloudServer&) = delete;
  CloudServer& operator=(const CloudServer&) = delete;

  // Starts on host at port (0: a free one); returns the port or -1.
  int Start(const std::string& host = "127.0.0.1", int port = 0);
  void Stop();
  int Port() const { return port_; }
  // "http://127.0.0.1:<port>" (SERVER.INI REQURL; requests go to it + "/transfer.do").
  std::string BaseUrl() const;
  // The plain upload address (SERVER.INI UPURL).
  std::string UploadUrl() const;

  // ---- behaviour ----
  void SetHandler(const std::string& action, Handler handler);
  void Script(const std::string& action, Reply reply, int times = 1);
  void ClearScripts();
  // Replies of the upload address, served before the default answer.
  void ScriptUpload(Reply reply, int times = 1);
  // Actions other than the logins need a token the server issued (default on); an unknown or
  // expired token gets 9000.
  void SetRequireToken(bool require);
  void ExpireTokens();
  std::string LastToken() const;
  // The seed of the per-day texts (the client's setting must match).
  void SetDigestSeed(const std::string& seed);

  // ---- state ----
  void AddAccount(const Account& account);
  void AddDevice(const Device& device);
  void QueueInvoice(const std::string& requestText);  // getInvoiceData, one per call
  std::size_t PendingInvoices() const;
  void QueueWXTitle(const std::string& key, const std::string& text, bool base64 = true);
  void QueueWaitTitle(const std::string& key, const std::string& json);
  void AddTitle(const Title& title);                            // searchTitles
  void AddCardTitle(const std::string& cardId, const std::string& titleJson);  // by identity card

  // ---- journal ----
  std::vector<Request> Requests() const;
  std::vector<Request> Requests(const std::string& action) const;  // by action, or path "/upload"
  int Count(const std::string& action) const;
  void ClearRequests();

  // ---- the service's own computations (written apart from the client's) ----
  std::string DeviceCode(const std::string& taxNo, const std::string& user,
                         std::chrono::system_clock::time_point day) const;
  std::string DailyKey(std::chrono::system_clock::time_point day) const;
  static std::string DesEncryptOf(const std::string& text, const std::string& key);

  // Replies built from parts.
  static Reply Ok(std::vector<Field> data = {});
  static Reply Code(int result, const std::string& msg);
  static Reply Raw(const std::string& body, int status = 200);

  // Decoders and encoders of the stand-in, for tests that check what a field carried.
  static bool FormDecode(const std::string& in, std::string& out);      // %XX and "+" as space
  static bool PercentDecode(const std::string& in, std::string& out);   // %XX only
  static bool StrictBase64Decode(const std::string& in, std::string& out);
  static std::string Base64(const std::string& bytes, std::size_t lineLength = 0);
  // A Base64 field as the cloud's reply fields carry it (line feeds allowed), decoded.
  static std::string DecodeField(const std::string& value);
  static bool IsUtf8(const std::string& bytes);
  static std::string Md5Upper(const std::string& bytes);
  static std::string EscapeXml(const std::string& text);
  static std::string BuildResponse(const Reply& reply);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  int port_ = -1;
  std::string host_ = "127.0.0.1";
};

}  // namespace sim
