#include "FuzzSupport.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <system_error>

namespace fs = std::filesystem;

namespace fuzz {
namespace {

// How many inputs may leave their day-log lines before the log folders are emptied.
constexpr unsigned kLogTrimEvery = 2000;

fs::path MakeScratch() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = (base && *base == '/' ? std::string(base) : std::string("/tmp")) + "/fuzz-XXXXXX";
  if (!::mkdtemp(pattern.data())) {
    std::perror("fuzz: mkdtemp");
    std::abort();
  }
  ::setenv("TMPDIR", pattern.c_str(), 1);
  std::atexit([] {
    std::error_code ec;
    fs::remove_all(Scratch(), ec);
  });
  return fs::path(pattern);
}

}  // namespace

void Fail(const char* what, const char* file, int line) {
  std::fprintf(stderr, "fuzz: property broken at %s:%d: %s\n", file, line, what);
  std::fflush(stderr);
  std::abort();
}

const fs::path& Scratch() {
  static const fs::path scratch = MakeScratch();
  return scratch;
}

void Begin() {
  static unsigned calls = 0;
  const fs::path& scratch = Scratch();
  if (++calls % kLogTrimEvery != 0) return;
  std::error_code ec;
  for (const fs::directory_entry& entry : fs::directory_iterator(scratch, ec))
    if (entry.path().filename() != "work") fs::remove_all(entry.path(), ec);
}

fs::path FreshFolder(const std::string& name) {
  const fs::path folder = Scratch() / "work" / name;
  std::error_code ec;
  fs::remove_all(folder, ec);
  fs::create_directories(folder, ec);
  if (ec) Fail(("cannot make " + folder.string()).c_str(), __FILE__, __LINE__);
  return folder;
}

bool OnlyInside(const fs::path& root, const fs::path& folder) {
  const std::string inside = folder.lexically_normal().string();
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const std::string p = it->path().lexically_normal().string();
    const bool below = p.compare(0, inside.size(), inside) == 0 && (p.size() == inside.size() || p[inside.size()] == '/');
    const bool above = inside.compare(0, p.size(), p) == 0 && inside.size() > p.size() && inside[p.size()] == '/';
    if (!below && !above) {
      std::fprintf(stderr, "fuzz: file outside %s: %s\n", inside.c_str(), p.c_str());
      return false;
    }
  }
  return true;
}

std::string_view AsText(const uint8_t* data, std::size_t size) {
  return std::string_view(reinterpret_cast<const char*>(data), size);
}

void WriteBytes(const fs::path& file, std::string_view bytes) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) Fail(("cannot write " + file.string()).c_str(), __FILE__, __LINE__);
}

std::string ReadBytes(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return {};
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::pair<std::string_view, std::string_view> SplitInput(std::string_view input, char separator) {
  const std::size_t at = input.find(separator);
  if (at == std::string_view::npos) return {input, {}};
  return {input.substr(0, at), input.substr(at + 1)};
}

}  // namespace fuzz
