/*
 * Serves update files over HTTP for tests. Every GET, whatever its path, goes to Impl::Handle,
 * which joins doubled slashes, strips the optional base folder and records the request. It then
 * looks the path up first among the in-memory files and then under the served folder, and applies
 * any scripted fault kept for that path. Impl's mutex guards the files, faults, journal, root and
 * base, because handlers run on the server thread while tests call the setters. Publish builds a
 * release with the static XML builders and Pack, and stores each result through SetFile.
 */
#include "UpdateServer.h"

#include <httplib.h>
#include <zlib.h>

#include <QCryptographicHash>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <thread>

namespace sim {
namespace fs = std::filesystem;

namespace {

// Joins runs of slashes and ensures a leading one, so "a//b.zip" becomes "/a/b.zip" and "" becomes
// "/". Files, faults and counts are all keyed by this form, so a registered path and a requested
// one match however their slashes are written.
std::string Normalise(const std::string& path) {
  std::string out;
  for (char c : path) {
    if (c == '/' && !out.empty() && out.back() == '/') continue;
    out += c;
  }
  if (out.empty() || out.front() != '/') out.insert(out.begin(), '/');
  return out;
}

// Escapes the four characters that break XML text or a double-quoted attribute; an apostrophe
// passes through unchanged.
std::string Escape(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

// Turns a backslash folder as FileList.xml lists it into a URL folder with a trailing slash:
// "app\sub" becomes "app/sub/". An empty folder stays empty, so a root-level file gets no folder.
std::string UrlFolder(std::string path) {
  if (path.empty()) return path;
  if (path.back() != '\\') path += '\\';
  std::replace(path.begin(), path.end(), '\\', '/');
  return path;
}

}  // namespace

// State shared by the server thread and the test thread; every field below is read or written only
// under mutex.
struct UpdateServer::Impl {
  httplib::Server server;
  std::thread thread;
  mutable std::mutex mutex;
  std::map<std::string, std::string> files;
  std::map<std::string, Fault> faults;
  std::vector<Request> requests;
  fs::path root;
  std::string base;  // an extra URL folder the files are served under ("" none)

  void Handle(const httplib::Request& req, httplib::Response& res) {
    std::string path = Normalise(req.path);
    {
      std::lock_guard<std::mutex> lock(mutex);
      // Prefix test: with base "/fp_upgrade/tollvane/", the path
      // "/fp_upgrade/tollvane/Version.xml" becomes "/Version.xml". Paths outside the base are kept
      // as they are.
      if (!base.empty() && path.rfind(base, 0) == 0) path = "/" + path.substr(base.size());
    }
    // The fault and the body are copied out under the lock, so the delay and the reply below run
    // without holding the mutex.
    std::optional<Fault> fault;
    std::optional<std::string> body;
    {
      std::lock_guard<std::mutex> lock(mutex);
      Request r;
      r.method = req.method;
      // The journal keeps the raw path. Header names are lower-cased, and a repeated header keeps
      // the value seen last.
      r.path = req.path;
      for (const auto& [k, v] : req.headers) {
        std::string key = k;
        std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return std::tolower(c); });
        r.headers[key] = v;
      }
      requests.push_back(std::move(r));
      auto f = faults.find(path);
      // times -1 is never decremented and applies forever; a positive count is used up one request
      // at a time. With times 2, the first two requests get the fault and the third is served
      // normally. A count of 0 means no fault.
      if (f != faults.end() && f->second.times != 0) {
        fault = f->second;
        if (f->second.times > 0) --f->second.times;
      }
      auto it = files.find(path);
      if (it != files.end()) body = it->second;
      // In-memory files win over the folder. A path containing ".." is not looked up on disk.
      // substr(1) drops the leading slash so the path joins below root.
      if (!body && !root.empty() && path.find("..") == std::string::npos) {
        std::ifstream in(root / path.substr(1), std::ios::binary);
        if (in && fs::is_regular_file(root / path.substr(1))) {
          body = std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        }
      }
    }
    if (fault && fault->delay.count() > 0) std::this_thread::sleep_for(fault->delay);
    // A status fault takes precedence over any body, truncation or chunking.
    if (fault && fault->status != 0) {
      res.status = fault->status;
      res.set_content("<html><body>error " + std::to_string(fault->status) + "</body></html>", "text/html");
      return;
    }
    // A body fault also serves a path that has no file at all.
    if (fault && fault->body) body = fault->body;
    if (!body) {
      res.status = 404;
      res.set_content("<html><body>404 Not Found</body></html>", "text/html");
      return;
    }
    res.status = 200;
    // Shared so that the provider lambdas, which the library may call after Handle returns, keep
    // the bytes alive.
    auto data = std::make_shared<std::string>(std::move(*body));
    // Content-Length announces the full size, but the provider fails once offset reaches cut. For
    // 10000 bytes with truncateAfter 4000, at most 4000 bytes are written before the connection
    // breaks.
    if (fault && fault->truncateAfter) {
      const size_t cut = std::min(*fault->truncateAfter, data->size());
      res.set_content_provider(data->size(), "application/octet-stream",
                               [data, cut](size_t offset, size_t length, httplib::DataSink& sink) {
                                 if (offset >= cut) return false;  // the connection breaks here
                                 sink.write(data->data() + offset, std::min(length, cut - offset));
                                 return true;
                               });
    } else if (fault && fault->chunked) {
      // No length is announced. Each call writes at most 4096 bytes, and the call after the last
      // bytes ends the stream.
      res.set_chunked_content_provider("application/octet-stream",
                                       [data](size_t offset, httplib::DataSink& sink) {
                                         if (offset < data->size()) {
                                           sink.write(data->data() + offset, std::min<size_t>(4096, data->size() - offset));
                                         } else {
                                           sink.done();
                                         }
                                         return true;
                                       });
    } else {
      res.set_content(*data, "application/octet-stream");
    }
  }
};

UpdateServer::UpdateServer() : impl_(std::make_unique<Impl>()) {
  // The accept loop waits for connections in short slices instead of blocking in accept, so that
  // a stop is always seen, however soon after the start it comes.
  impl_->server.set_idle_interval(0, 50000);
  // A client on a busy machine may not be scheduled for many seconds: the library's five-second
  // limits would cut its download or request short, which no real server does that quickly.
  impl_->server.set_read_timeout(60, 0);
  impl_->server.set_write_timeout(60, 0);
  // One route with a match-all pattern, so every GET path reaches Handle.
  impl_->server.Get(R"(.*)", [this](const httplib::Request& req, httplib::Response& res) { impl_->Handle(req, res); });
}

// Stopping joins the server thread before impl_ is destroyed, since that thread uses it.
UpdateServer::~UpdateServer() { Stop(); }

// A second Start while running returns the current port. The wait below gives up after about 5000
// one-millisecond sleeps and returns the port either way.
int UpdateServer::Start(const std::string& host, int port) {
  if (port_ > 0) return port_;
  int bound = port == 0 ? impl_->server.bind_to_any_port(host) : (impl_->server.bind_to_port(host, port) ? port : -1);
  if (bound <= 0) return -1;
  port_ = bound;
  impl_->thread = std::thread([this] { impl_->server.listen_after_bind(); });
  // A stop before the accept loop runs would be lost, so Start returns only once it runs.
  for (int i = 0; i < 5000 && !impl_->server.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return port_;
}

// Does nothing if never started. The thread is joined before port_ is reset, so a following Start
// can bind again.
void UpdateServer::Stop() {
  if (port_ <= 0) return;
  impl_->server.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
  port_ = -1;
}

std::string UpdateServer::BaseUrl() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

void UpdateServer::ServeFolder(const fs::path& root) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->root = root;
}

// "fp_upgrade/tollvane" becomes "/fp_upgrade/tollvane/". An empty base or "/" switches stripping
// off.
void UpdateServer::SetBasePath(const std::string& base) {
  std::string folder = base;
  if (!folder.empty() && folder.front() != '/') folder = "/" + folder;
  if (!folder.empty() && folder.back() != '/') folder += "/";
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->base = folder == "/" ? "" : folder;
}

// Replaces any earlier body at the same normalised path.
void UpdateServer::SetFile(const std::string& urlPath, std::string body) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->files[Normalise(urlPath)] = std::move(body);
}

void UpdateServer::RemoveFile(const std::string& urlPath) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->files.erase(Normalise(urlPath));
}

// Replaces any earlier fault for the path, including its remaining count.
void UpdateServer::SetFault(const std::string& urlPath, Fault fault) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->faults[Normalise(urlPath)] = std::move(fault);
}

void UpdateServer::ClearFaults() {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->faults.clear();
}

std::vector<UpdateServer::Request> UpdateServer::Requests() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->requests;
}

// Compares normalised forms, so "//Version.xml" counts as "/Version.xml". The base folder is not
// stripped here, so a request made under it counts only under its full path.
int UpdateServer::CountRequests(const std::string& urlPath) const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  const std::string want = Normalise(urlPath);
  return static_cast<int>(std::count_if(impl_->requests.begin(), impl_->requests.end(),
                                        [&](const Request& r) { return Normalise(r.path) == want; }));
}

void UpdateServer::ClearRequests() {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->requests.clear();
}

// Four bytes of little-endian length, then zlib's compress output; 300 bytes give the header 2C 01
// 00 00. The buffer is sized by compressBound and then shrunk to the length compress reports.
std::string UpdateServer::Pack(const std::string& content) {
  uLongf bound = compressBound(static_cast<uLong>(content.size()));
  std::string out(4 + bound, '\0');
  const auto n = static_cast<uint32_t>(content.size());
  for (int i = 0; i < 4; ++i) out[static_cast<size_t>(i)] = static_cast<char>((n >> (8 * i)) & 0xFF);
  compress(reinterpret_cast<Bytef*>(out.data() + 4), &bound, reinterpret_cast<const Bytef*>(content.data()),
           static_cast<uLong>(content.size()));
  out.resize(4 + bound);
  return out;
}

// Qt's toHex gives 32 lower-case hex digits.
std::string UpdateServer::Md5(const std::string& bytes) {
  return QCryptographicHash::hash(QByteArray(bytes.data(), static_cast<qsizetype>(bytes.size())),
                                  QCryptographicHash::Md5)
      .toHex()
      .toStdString();
}

// CRLF line ends and tab indents. exename and url are left out when empty.
std::string UpdateServer::VersionXml(const Release& r) {
  std::string xml = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<info>\r\n";
  xml += "\t<version>" + Escape(r.version) + "</version>\r\n";
  if (!r.exename.empty()) xml += "\t<exename>" + Escape(r.exename) + "</exename>\r\n";
  if (!r.url.empty()) xml += "\t<url>" + Escape(r.url) + "</url>\r\n";
  return xml + "</info>\r\n";
}

std::string UpdateServer::UpgradeInfoXml(const Release& r) {
  // Read by plain tag search on the client: the texts go in as they are.
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<info>\r\n\t<nover>" + r.nover + "</nover>\r\n\t<must>" +
         r.must + "</must>\r\n\t<mustver>" + r.mustver + "</mustver>\r\n\t<content>" + r.content +
         "</content>\r\n</info>\r\n";
}

// A file's md override is listed as given; otherwise the MD5 of its content is computed.
std::string UpdateServer::FileListXml(const Release& r) {
  std::string xml = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<list>\r\n";
  for (const ReleaseFile& f : r.files) {
    xml += "\t<file name=\"" + Escape(f.name) + "\" md=\"" + Escape(f.md.value_or(Md5(f.content))) + "\" path=\"" +
           Escape(f.path) + "\"/>\r\n";
  }
  return xml + "</list>\r\n";
}

// Version.xml and upgradeinfo.xml always go to the root, whatever the prefix. With prefix "v2/",
// name "x.dll" and path "app\", the package lands at "/v2/app/x.dll.zip". Files from an earlier
// Publish stay served.
void UpdateServer::Publish(const Release& r) {
  SetFile("/Version.xml", VersionXml(r));
  SetFile("/upgradeinfo.xml", UpgradeInfoXml(r));
  SetFile("/" + r.prefix + "FileList.xml", FileListXml(r));
  for (const ReleaseFile& f : r.files) SetFile("/" + r.prefix + UrlFolder(f.path) + f.name + ".zip", Pack(f.content));
}

}  // namespace sim
