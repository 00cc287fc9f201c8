#include "Gbk.h"

#include <iconv.h>

#include <cerrno>
#include <cstdint>

namespace plat {
namespace {

// A conversion descriptor for one conversion. Opening one costs about a microsecond once glibc has
// loaded the code page, so none is kept: a cache per thread would put thread-local data into the
// libraries this code is linked into and that are loaded with dlopen, data that the leak checker
// of the sanitizer builds cannot always locate and then reads at random.
class Converter {
 public:
  Converter(const char* to, const char* from) : cd_(iconv_open(to, from)) {}
  ~Converter() {
    if (ok()) iconv_close(cd_);
  }
  Converter(const Converter&) = delete;
  Converter& operator=(const Converter&) = delete;
  bool ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }
  iconv_t get() const { return cd_; }

 private:
  iconv_t cd_;
};

bool IsAscii(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// Whether the UTF-8 text holds a language tag character (U+E0000..U+E007F: F3 A0 80 xx or F3 A0
// 81 xx). Code page 936 has no form for them, but the system's converter drops them without an
// error, which would lose characters while reporting the whole text converted.
bool HasTagCharacter(std::string_view utf8) {
  for (std::size_t at = utf8.find('\xF3'); at != std::string_view::npos; at = utf8.find('\xF3', at + 1)) {
    if (at + 2 < utf8.size() && utf8[at + 1] == '\xA0' && (utf8[at + 2] == '\x80' || utf8[at + 2] == '\x81'))
      return true;
  }
  return false;
}

bool Convert(bool toGbk, std::string_view in, std::string& out) {
  out.clear();
  if (in.empty()) return true;
  // Plain ASCII reads the same in both.
  if (IsAscii(in)) {
    out.assign(in);
    return true;
  }
  if (toGbk && HasTagCharacter(in)) return false;
  const Converter converter(toGbk ? "CP936" : "UTF-8", toGbk ? "UTF-8" : "CP936");
  if (!converter.ok()) return false;
  iconv_t cd = converter.get();
  std::string result;
  result.resize(in.size() * 4 + 16);
  char* src = const_cast<char*>(in.data());
  size_t srcLeft = in.size();
  char* dst = result.data();
  size_t dstLeft = result.size();
  bool ok = true;
  while (srcLeft > 0) {
    if (iconv(cd, &src, &srcLeft, &dst, &dstLeft) == static_cast<size_t>(-1)) {
      if (errno == E2BIG) {
        size_t used = result.size() - dstLeft;
        result.resize(result.size() * 2);
        dst = result.data() + used;
        dstLeft = result.size() - used;
        continue;
      }
      ok = false;  // EILSEQ or EINVAL: not valid in the source encoding
      break;
    }
  }
  if (ok && iconv(cd, nullptr, nullptr, &dst, &dstLeft) == static_cast<size_t>(-1)) ok = false;
  if (!ok) return false;
  result.resize(result.size() - dstLeft);
  out.swap(result);
  return true;
}

}  // namespace

bool GbkToUtf8(std::string_view gbk, std::string& out) { return Convert(false, gbk, out); }
bool Utf8ToGbk(std::string_view utf8, std::string& out) { return Convert(true, utf8, out); }

std::string GbkToUtf8(std::string_view gbk) {
  std::string out;
  GbkToUtf8(gbk, out);
  return out;
}

std::string Utf8ToGbk(std::string_view utf8) {
  std::string out;
  Utf8ToGbk(utf8, out);
  return out;
}

bool IsValidUtf8(std::string_view text) {
  size_t i = 0;
  const size_t n = text.size();
  while (i < n) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    size_t len;
    unsigned min;
    unsigned cp;
    if (c < 0x80) { ++i; continue; }
    if ((c & 0xE0) == 0xC0) { len = 2; min = 0x80; cp = c & 0x1F; }
    else if ((c & 0xF0) == 0xE0) { len = 3; min = 0x800; cp = c & 0x0F; }
    else if ((c & 0xF8) == 0xF0) { len = 4; min = 0x10000; cp = c & 0x07; }
    else return false;
    if (i + len > n) return false;
    for (size_t k = 1; k < len; ++k) {
      unsigned char cc = static_cast<unsigned char>(text[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

namespace {

void AppendUtf8(uint32_t cp, std::string& out) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// The code points of valid UTF-8 text, in order; false at the first malformed sequence.
template <typename Each>
bool ForEachCodePoint(std::string_view utf8, Each each) {
  if (!IsValidUtf8(utf8)) return false;
  for (std::size_t i = 0; i < utf8.size();) {
    const auto b = static_cast<unsigned char>(utf8[i]);
    const std::size_t n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    uint32_t cp = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
    for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
    if (!each(cp)) return false;
    i += n;
  }
  return true;
}

}  // namespace

bool Utf16ToUtf8(std::string_view utf16, bool bigEndian, std::string& out) {
  out.clear();
  if (utf16.size() % 2 != 0) return false;
  const auto unit = [&](std::size_t i) {
    const auto a = static_cast<unsigned char>(utf16[i]);
    const auto b = static_cast<unsigned char>(utf16[i + 1]);
    return static_cast<uint32_t>(bigEndian ? (a << 8) | b : (b << 8) | a);
  };
  std::string result;
  result.reserve(utf16.size() * 3 / 2);
  for (std::size_t i = 0; i < utf16.size(); i += 2) {
    uint32_t cp = unit(i);
    if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      if (i + 2 >= utf16.size()) return false;
      const uint32_t low = unit(i + 2);
      if (low < 0xDC00 || low > 0xDFFF) return false;
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
      i += 2;
    }
    AppendUtf8(cp, result);
  }
  out.swap(result);
  return true;
}

bool Utf8ToUtf16(std::string_view utf8, bool bigEndian, std::string& out) {
  out.clear();
  std::string result;
  result.reserve(utf8.size() * 2);
  const auto put = [&](uint32_t u) {
    const char hi = static_cast<char>(u >> 8);
    const char lo = static_cast<char>(u & 0xFF);
    result.push_back(bigEndian ? hi : lo);
    result.push_back(bigEndian ? lo : hi);
  };
  const bool ok = ForEachCodePoint(utf8, [&](uint32_t cp) {
    if (cp < 0x10000) {
      put(cp);
    } else {
      put(0xD800 + ((cp - 0x10000) >> 10));
      put(0xDC00 + ((cp - 0x10000) & 0x3FF));
    }
    return true;
  });
  if (!ok) return false;
  out.swap(result);
  return true;
}

bool Latin1ToUtf8(std::string_view latin1, std::string& out) {
  out.clear();
  std::string result;
  result.reserve(latin1.size() * 2);
  for (char c : latin1) AppendUtf8(static_cast<unsigned char>(c), result);
  out.swap(result);
  return true;
}

bool Utf8ToLatin1(std::string_view utf8, std::string& out) {
  out.clear();
  std::string result;
  result.reserve(utf8.size());
  const bool ok = ForEachCodePoint(utf8, [&](uint32_t cp) {
    if (cp > 0xFF) return false;
    result.push_back(static_cast<char>(cp));
    return true;
  });
  if (!ok) return false;
  out.swap(result);
  return true;
}

}  // namespace plat
