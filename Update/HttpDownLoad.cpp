/*
 * Downloads one HTTP URL into a local file with libcurl. The header callback reads the status and
 * Content-Length. At the blank line that ends the final header block, it either stops on 404 or
 * creates the file. The body callback writes in 2048-byte blocks, updating the progress bar and
 * pumping messages. Download then turns the Transfer flags into error text in a fixed order.
 */
#include "HttpDownLoad.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <strings.h>

#include "UpdateShell.h"

namespace upd {
namespace {

// This size serves as both the curl buffer size and the progress step.
constexpr size_t kBlock = 2048;

void GlobalInit() {
  static std::once_flag once;
  // call_once runs curl_global_init once per process, even when several threads call it.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Transfer {
  std::filesystem::path localPath;
  IUpdateProgress* progress = nullptr;
  IUpdateProgress* pump = nullptr;
  long status = 0;
  long long length = 0;
  long long received = 0;
  int fd = -1;
  bool notFound = false;
  bool createFailed = false;
  int writeError = 0;  // errno of a failed write

  // The destructor closes the file when Download returns before its own close.
  ~Transfer() {
    if (fd >= 0) ::close(fd);
  }
};

std::string Trim(std::string s) {
  auto notSpace = [](unsigned char c) { return !std::isspace(c); };
  s.erase(s.begin(), std::find_if(s.begin(), s.end(), notSpace));
  s.erase(std::find_if(s.rbegin(), s.rend(), notSpace).base(), s.end());
  return s;
}

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  std::string line(data, n);
  // A status line resets the length, so headers from a 1xx answer do not carry over. "HTTP/1.1 200
  // OK" gives 200.
  if (line.rfind("HTTP/", 0) == 0) {
    auto sp = line.find(' ');
    t->status = sp == std::string::npos ? 0 : std::strtol(line.c_str() + sp + 1, nullptr, 10);
    t->length = 0;
    return n;
  }
  // The name is compared without regard to case. "Content-Length: 1234\r\n" trims to 1234.
  if (line.size() > 15 && strncasecmp(line.c_str(), "Content-Length:", 15) == 0) {
    t->length = std::strtoll(Trim(line.substr(15)).c_str(), nullptr, 10);
    if (t->length < 0) t->length = 0;
    return n;
  }
  // A blank line ends a header block, so the file is created only once the final status is known.
  if (Trim(line).empty()) {
    if (t->status >= 100 && t->status < 200) return n;  // an interim answer; the real one follows
    if (t->status == 404) {
      t->notFound = true;
      return 0;  // stops the transfer before any file is made
    }
    std::error_code ec;
    // A symlink at the path is removed, and O_NOFOLLOW makes open fail on one, so bytes go to the
    // path itself.
    if (std::filesystem::is_symlink(t->localPath, ec)) std::filesystem::remove(t->localPath, ec);
    t->fd = ::open(t->localPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (t->fd < 0) {
      t->createFailed = true;
      // Returning fewer bytes than received makes curl abort the transfer.
      return 0;
    }
  }
  return n;
}

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  // Body bytes that arrive with no file open count as a create failure.
  if (t->fd < 0) {
    t->createFailed = true;
    return 0;
  }
  for (size_t off = 0; off < n; off += kBlock) {
    const size_t len = std::min(kBlock, n - off);
    t->received += static_cast<long long>(len);
    if (t->progress && t->length > 0) {
      // For example, a length of 10000 with 2048 received gives 20. The clamp keeps the value
      // within 0 to 100 when more arrives than announced.
      long long pct = t->received * 100 / t->length;
      t->progress->SetPos(static_cast<int>(std::clamp<long long>(pct, 0, 100)));
    }
    if (t->pump) t->pump->PumpMessages();
    size_t done = 0;
    while (done < len) {
      ssize_t w = ::write(t->fd, data + off + done, len - done);
      if (w < 0) {
        // A write interrupted by a signal is retried.
        if (errno == EINTR) continue;
        t->writeError = errno;
        return 0;
      }
      done += static_cast<size_t>(w);
    }
  }
  return n;
}

// The merchant reads these in the updater's message box, in the program's language; the cause in
// the library's or the system's words goes to the log.
std::string NetworkErrorText(CURLcode rc) {
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return "无法解析更新服务器的地址，请检查网络连接";
    case CURLE_COULDNT_CONNECT:
      return "无法连接更新服务器，请检查网络连接";
    case CURLE_OPERATION_TIMEDOUT:
      return "连接更新服务器超时，请检查网络连接";
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_PARTIAL_FILE:
    case CURLE_GOT_NOTHING:
      return "与更新服务器的连接中断，文件没有下载完整";
    default:
      return "下载文件发生错误";
  }
}

std::string WriteErrorText(int err, const std::filesystem::path& localPath) {
  UpdateLog("写入" + localPath.string() + "失败（错误码" + std::to_string(err) + "）");
  // A full disk, an oversized file or an exceeded quota gets the disk-space message.
  if (err == ENOSPC || err == EFBIG || err == EDQUOT) return "磁盘空间不足，写入本地文件发生错误";
  return "写入本地文件发生错误";
}

}  // namespace

bool CHttpDownLoad::Download(const std::string& url, const std::filesystem::path& localPath, IUpdateProgress* progress,
                             IUpdateProgress* pump) {
  GlobalInit();
  // Only plain http addresses with a host are accepted.
  std::string objectPath;
  {
    CURLU* u = curl_url();
    char* scheme = nullptr;
    char* host = nullptr;
    char* path = nullptr;
    char* query = nullptr;
    bool ok = u && curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
              curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
              curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK && strcasecmp(scheme, "http") == 0 &&
              url.size() > 7 && strncasecmp(url.c_str(), "http://", 7) == 0;
    // objectPath is used only in the 404 message, with the query appended after "?".
    if (ok && curl_url_get(u, CURLUPART_PATH, &path, 0) == CURLUE_OK) objectPath = path;
    if (ok && curl_url_get(u, CURLUPART_QUERY, &query, 0) == CURLUE_OK) objectPath += std::string("?") + query;
    curl_free(scheme);
    curl_free(host);
    curl_free(path);
    curl_free(query);
    if (u) curl_url_cleanup(u);
    if (!ok) {
      m_error = "错误的URL格式";
      return false;
    }
  }

  CURL* curl = curl_easy_init();
  if (!curl) {
    m_error = "请求URL发生错误";
    return false;
  }
  Transfer t;
  t.localPath = localPath;
  t.progress = progress;
  // Without a separate pump, messages are pumped through the progress object.
  t.pump = pump ? pump : progress;
  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, "Cache-Control: no-cache");
  headers = curl_slist_append(headers, "Pragma: no-cache");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http");
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  // Redirects are not followed, so a 3xx body is stored as it came.
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
  // A server that stops sending for a minute ends the download instead of hanging the updater.
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, 60L);
  // NOSIGNAL lets the timeouts work without signals in a threaded program.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, static_cast<long>(kBlock));
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
  CURLcode rc = curl_easy_perform(curl);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);

  // The callback flags are checked before rc, because an abort from a callback also makes perform
  // fail, and the flags give the more specific message.
  if (t.notFound) {
    m_error = "远程文件不存在:" + objectPath;
    return false;
  }
  if (t.createFailed) {
    m_error = "创建本地文件发生错误";
    return false;
  }
  if (t.writeError != 0) {
    m_error = WriteErrorText(t.writeError, localPath);
    return false;
  }
  if (rc != CURLE_OK) {
    m_error = NetworkErrorText(rc);
    UpdateLog("下载" + url + "失败：" + m_error + "（网络库错误码" + std::to_string(static_cast<int>(rc)) + "）");
    return false;
  }
  // Success with no open file means no header block ever ended.
  if (t.fd < 0) {  // no answer head at all
    m_error = "请求URL发生错误";
    return false;
  }
  // A failing close is reported as a write error. Setting fd to -1 keeps the destructor from
  // closing it again.
  if (::close(t.fd) != 0) {
    const int err = errno;
    t.fd = -1;
    m_error = WriteErrorText(err, localPath);
    return false;
  }
  t.fd = -1;
  return true;
}

}  // namespace upd
