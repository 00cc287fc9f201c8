#include "JobPlace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "Base64.h"
#include "Common.h"
#include "Paths.h"

namespace {

// A job file is small; a bigger one is read no further (it holds no serial we could compare).
constexpr std::size_t kMaxJobBytes = 4u << 20;
// Names tried before a job gives up.
constexpr int kMaxNames = 100;

// The text of a file at `path`, opened without following a link or blocking; "" when it is not a
// plain file of bounded size or does not read.
std::string ReadJob(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return {};
  std::string text;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::size_t>(st.st_size) <= kMaxJobBytes) {
    text.resize(static_cast<std::size_t>(st.st_size));
    std::size_t got = 0;
    while (got < text.size()) {
      const ssize_t n = ::pread(fd, text.data() + got, text.size() - got, static_cast<off_t>(got));
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    if (got != text.size()) text.clear();
  }
  ::close(fd);
  return text;
}

}  // namespace

std::string QueuedRequestSerial(const std::string& text) {
  std::string payload;
  for (char c : GetTagValue(text, "data"))
    if (c != '\r' && c != '\n') payload += c;
  try {
    return GetTagValue(Base64Decode(payload), "FPQQLSH");
  } catch (...) {
    return {};
  }
}

std::string PlaceJobFile(const std::string& temp, const std::string& folder, const std::string& stem,
                         const std::string& ext, const JobSerialOf& serialOf) {
  std::string mine;
  bool mineRead = false;
  for (int n = 0; n < kMaxNames; ++n) {
    const std::string path = folder + stem + (n == 0 ? std::string() : ".." + std::to_string(n)) + ext;
    const int error = plat::RenameNoReplace(temp, path);
    if (error == 0) return path;
    if (error != EEXIST) {
      ::unlink(temp.c_str());
      errno = error;
      return {};
    }
    if (!mineRead) {
      mine = serialOf(ReadJob(temp));
      mineRead = true;
    }
    const std::string text = ReadJob(path);
    // Only a file that reads as the same request's is replaced.
    if (!mine.empty() && !text.empty() && serialOf(text) == mine) {
      if (::rename(temp.c_str(), path.c_str()) == 0) return path;
      const int failure = errno;
      ::unlink(temp.c_str());
      errno = failure;
      return {};
    }
  }
  ::unlink(temp.c_str());
  errno = EEXIST;
  return {};
}
