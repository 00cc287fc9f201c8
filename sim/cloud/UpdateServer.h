#pragma once
// Stand-in for the update server: serves Version.xml, upgradeinfo.xml, FileList.xml and the packed
// update files over plain HTTP on loopback, from a folder and from files registered in memory, with
// scripted faults, and records every request it receives.
//
// Package format of the update files (the file's name with ".zip" appended): 4 bytes unpacked
// length (unsigned, little-endian), then one zlib stream of the file.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace sim {

class UpdateServer {
 public:
  // A scripted fault for one URL path.
  struct Fault {
    int status = 0;                           // answer with this status (and a small error page)
    std::optional<size_t> truncateAfter;      // announce the full length, send only this many bytes
    std::chrono::milliseconds delay{0};       // wait before answering
    std::optional<std::string> body;          // answer with this body in place of the file's
    bool chunked = false;                     // send without Content-Length
    int times = -1;                           // how many requests it applies to (-1: all)

    static Fault Status(int code) { Fault f; f.status = code; return f; }
    static Fault Truncate(size_t bytes) { Fault f; f.truncateAfter = bytes; return f; }
    static Fault Delay(std::chrono::milliseconds ms) { Fault f; f.delay = ms; return f; }
    static Fault Body(std::string text) { Fault f; f.body = std::move(text); return f; }
    static Fault Chunked() { Fault f; f.chunked = true; return f; }
  };

  struct Request {
    std::string method;
    std::string path;  // as requested, before doubled slashes are joined
    std::map<std::string, std::string> headers;
  };

  // One file of a release: its name and folder as FileList.xml gives them ("\"-separated path).
  struct ReleaseFile {
    std::string name;
    std::string path;
    std::string content;
    std::optional<std::string> md;  // listed MD5 in place of the real one
  };

  struct Release {
    std::string version;
    std::string exename;      // optional <exename> of Version.xml
    std::string url;          // optional <url> of Version.xml (where FileList.xml and packages lie)
    std::string prefix;       // URL folder the list and packages are published under ("" or "v2/")
    std::vector<ReleaseFile> files;
    // upgradeinfo.xml
    std::string nover, must = "0", mustver, content;
  };

  UpdateServer();
  ~UpdateServer();
  UpdateServer(const UpdateServer&) = delete;
  UpdateServer& operator=(const UpdateServer&) = delete;

  // Starts on host at port (0: a free one) and returns the port, or -1.
  int Start(const std::string& host = "127.0.0.1", int port = 0);
  void Stop();
  int Port() const { return port_; }
  // "http://127.0.0.1:<port>/"
  std::string BaseUrl() const;

  // Files below `root` are served under their relative path ("/Version.xml", "/app/x.dll.zip").
  void ServeFolder(const std::filesystem::path& root);
  // Also serves every file under this URL folder ("/fp_upgrade/tollvane/"), as the installed
  // Upgrade.xml names it: "/fp_upgrade/tollvane/Version.xml" is "/Version.xml".
  void SetBasePath(const std::string& base);
  void SetFile(const std::string& urlPath, std::string body);
  void RemoveFile(const std::string& urlPath);
  void SetFault(const std::string& urlPath, Fault fault);
  void ClearFaults();

  // Publishes a release in memory: Version.xml and upgradeinfo.xml at the root, FileList.xml and a
  // package per file under the release's prefix.
  void Publish(const Release& release);

  std::vector<Request> Requests() const;
  int CountRequests(const std::string& urlPath) const;
  void ClearRequests();

  // The package of a file's content, and the MD5 text (32 lower-case hex digits) of bytes.
  static std::string Pack(const std::string& content);
  static std::string Md5(const std::string& bytes);
  static std::string VersionXml(const Release& release);
  static std::string UpgradeInfoXml(const Release& release);
  static std::string FileListXml(const Release& release);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  int port_ = -1;
};

}  // namespace sim
