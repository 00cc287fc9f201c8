#include "XmlEX.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>

#include "Gbk.h"
#include "XmlWellFormed.h"

namespace {

constexpr unsigned kParseFlags = pugi::parse_default | pugi::parse_declaration;

std::string Lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// The encodings outside bytes are read in, by the name a declaration gives them.
enum class Encoding { Utf8, Utf16, Utf16LE, Utf16BE, Gbk, Ascii, Latin1, Unknown };

Encoding EncodingNamed(const std::string& lower) {
  if (lower.empty() || lower == "utf-8" || lower == "utf8") return Encoding::Utf8;
  if (lower == "utf-16") return Encoding::Utf16;
  if (lower == "utf-16le") return Encoding::Utf16LE;
  if (lower == "utf-16be") return Encoding::Utf16BE;
  if (lower == "gbk" || lower == "gb2312" || lower == "cp936" || lower == "x-gbk" || lower == "windows-936" ||
      lower == "ms936")
    return Encoding::Gbk;
  if (lower == "us-ascii" || lower == "ascii") return Encoding::Ascii;
  if (lower == "iso-8859-1" || lower == "iso8859-1" || lower == "iso_8859-1" || lower == "latin1")
    return Encoding::Latin1;
  return Encoding::Unknown;
}

// The encoding attribute of a leading XML declaration as written; "" when there is none.
std::string DeclaredEncoding(std::string_view text) {
  const std::optional<XmlDeclaration> decl = ReadXmlDeclaration(text);
  return decl ? std::string(decl->Value("encoding")) : std::string();
}

std::string UnknownEncodingText(const std::string& name) {
  return "The encoding \"" + name + "\" named in the XML declaration is not supported";
}

// Outside bytes as UTF-8 text (without a byte-order mark), read in the encoding that their
// byte-order mark or else their declaration names; `error` says why when they cannot be.
bool DecodeBytes(std::string_view bytes, std::string& utf8, std::string& error) {
  const auto starts = [&](std::string_view prefix) { return bytes.substr(0, prefix.size()) == prefix; };
  using namespace std::string_view_literals;
  if (starts("\xFF\xFE\0\0"sv) || starts("\0\0\xFE\xFF"sv)) {
    error = "UTF-32 text is not supported";
    return false;
  }
  const bool bigEndian = starts("\xFE\xFF");
  if (bigEndian || starts("\xFF\xFE")) {
    if (!plat::Utf16ToUtf8(bytes.substr(2), bigEndian, utf8)) {
      error = "The text is not valid UTF-16";
      return false;
    }
    const std::string name = DeclaredEncoding(utf8);
    const Encoding declared = EncodingNamed(Lower(name));
    if (!name.empty() && declared != Encoding::Utf16 &&
        declared != (bigEndian ? Encoding::Utf16BE : Encoding::Utf16LE)) {
      error = declared == Encoding::Unknown
                  ? UnknownEncodingText(name)
                  : "The text is UTF-16 by its byte-order mark, but its declaration names \"" + name + "\"";
      return false;
    }
    return true;
  }
  // "<" or "<?" in UTF-16 without the byte-order mark that XML asks of UTF-16 text.
  if (starts("<\0"sv) || starts("\0<"sv)) {
    error = "UTF-16 text must start with a byte-order mark";
    return false;
  }
  const bool utf8Mark = starts("\xEF\xBB\xBF");
  const std::string name = DeclaredEncoding(bytes);
  const Encoding declared = EncodingNamed(Lower(name));
  if (utf8Mark) bytes.remove_prefix(3);
  if (utf8Mark && declared != Encoding::Utf8) {
    error = declared == Encoding::Unknown
                ? UnknownEncodingText(name)
                : "The text is UTF-8 by its byte-order mark, but its declaration names \"" + name + "\"";
    return false;
  }
  bool ok = true;
  switch (declared) {
    case Encoding::Utf8:
      ok = plat::IsValidUtf8(bytes);
      if (ok) utf8.assign(bytes);
      break;
    case Encoding::Ascii:
      ok = std::all_of(bytes.begin(), bytes.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
      if (ok) utf8.assign(bytes);
      break;
    case Encoding::Gbk:
      ok = plat::GbkToUtf8(bytes, utf8);
      break;
    case Encoding::Latin1:
      ok = plat::Latin1ToUtf8(bytes, utf8);
      break;
    case Encoding::Utf16:
    case Encoding::Utf16LE:
    case Encoding::Utf16BE:
      error = "The declaration names \"" + name + "\", but the text has no UTF-16 byte-order mark";
      return false;
    case Encoding::Unknown:
      error = UnknownEncodingText(name);
      return false;
  }
  if (!ok) {
    error = name.empty() ? std::string("The text is not valid UTF-8")
                         : "The text is not valid in its declared encoding (" + name + ")";
    utf8.clear();
  }
  return ok;
}

// The reason, the line number and the start of the offending line, one per line.
std::string ErrorText(std::string_view text, const std::string& reason, std::size_t at) {
  const std::size_t offset = std::min(at, text.size());
  std::size_t line = 1;
  std::size_t lineStart = 0;
  for (std::size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++line;
      lineStart = i + 1;
    }
  }
  std::size_t lineEnd = text.find_first_of("\r\n", lineStart);
  if (lineEnd == std::string_view::npos) lineEnd = text.size();
  // First 40 characters, not cutting a UTF-8 character in two.
  std::size_t end = lineStart;
  for (int count = 0; end < lineEnd && count < 40; ++count) {
    ++end;
    while (end < lineEnd && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
  }
  return reason + "\r\nLine: " + std::to_string(line) + "\r\n" +
         std::string(text.substr(lineStart, end - lineStart));
}

}  // namespace

XmlEX::XmlEX() = default;

XmlEX::XmlEX(std::string_view text) {
  if (text == "0") return;
  active_ = true;
  if (text.empty()) return;
  if (plat::IsValidUtf8(text)) {
    Parse(text);
    return;
  }
  // Not UTF-8: GBK bytes that were handed over as they came, read as their declaration says.
  LoadFromBytes(text);
}

bool XmlEX::LoadFromBytes(std::string_view bytes) {
  doc_.reset();
  error_.clear();
  active_ = true;
  if (bytes.empty()) return true;
  // One form first, then the same checks whatever the encoding was.
  std::string utf8;
  if (!DecodeBytes(bytes, utf8, error_)) return false;
  Parse(utf8);
  return error_.empty();
}

bool XmlEX::LoadFromFile(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    doc_.reset();
    active_ = true;
    error_ = "Cannot open file \"" + file.string() + "\"";
    return false;
  }
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return LoadFromBytes(bytes);
}

void XmlEX::Parse(std::string_view utf8) {
  doc_.reset();
  error_.clear();
  active_ = true;
  const pugi::xml_parse_result r = doc_.load_buffer(utf8.data(), utf8.size(), kParseFlags, pugi::encoding_utf8);
  if (!r) {
    error_ = ErrorText(utf8, r.description(), static_cast<std::size_t>(std::max<std::ptrdiff_t>(r.offset, 0)));
    doc_.reset();
    return;
  }
  // The parser takes text that is not well-formed (a bare "&", an undefined entity, a duplicate
  // attribute, ...) as if it were; such a text is refused like any other parse failure.
  const XmlCheckResult check = CheckXmlWellFormed(utf8);
  if (!check.ok) {
    error_ = ErrorText(utf8, check.reason, check.offset);
    doc_.reset();
    return;
  }
  // Program text is read as UTF-8 whatever its declaration names, but a document that names an
  // encoding this reader does not know could not be written back in it.
  const std::string name = DeclaredEncoding(utf8);
  if (EncodingNamed(Lower(name)) == Encoding::Unknown) {
    error_ = ErrorText(utf8, UnknownEncodingText(name), 0);
    doc_.reset();
    return;
  }
  // The parser takes a text without any element for a document.
  int elements = 0;
  for (const pugi::xml_node& child : doc_.children()) {
    if (child.type() == pugi::node_element) ++elements;
  }
  if (elements != 1) {
    error_ = "Only one top level element is allowed in an XML document\r\nLine: 1\r\n";
    doc_.reset();
  }
}

bool XmlEX::SaveToFile(const std::filesystem::path& file) {
  std::ostringstream os;
  doc_.save(os, "  ", pugi::format_default, pugi::encoding_utf8);
  const std::string utf8 = os.str();
  const pugi::xml_node decl = doc_.first_child();
  std::string name;
  if (decl.type() == pugi::node_declaration) name = decl.attribute("encoding").value();
  // Written the way reading expects it: UTF-16 always with its byte-order mark.
  std::string bytes;
  bool ok = true;
  switch (EncodingNamed(Lower(name))) {
    case Encoding::Utf8:
      bytes = utf8;
      break;
    case Encoding::Utf16:
    case Encoding::Utf16LE:
      ok = plat::Utf8ToUtf16(utf8, false, bytes);
      bytes.insert(0, "\xFF\xFE");
      break;
    case Encoding::Utf16BE:
      ok = plat::Utf8ToUtf16(utf8, true, bytes);
      bytes.insert(0, "\xFE\xFF");
      break;
    case Encoding::Gbk:
      ok = plat::Utf8ToGbk(utf8, bytes);
      break;
    case Encoding::Ascii:
      ok = std::all_of(utf8.begin(), utf8.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
      bytes = utf8;
      break;
    case Encoding::Latin1:
      ok = plat::Utf8ToLatin1(utf8, bytes);
      break;
    case Encoding::Unknown:
      error_ = UnknownEncodingText(name);
      return false;
  }
  if (!ok) {
    error_ = "The document has characters without a form in " + name;
    return false;
  }
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  if (out) out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  if (!out) {
    error_ = "Cannot write file \"" + file.string() + "\"";
    return false;
  }
  return true;
}

pugi::xml_document& XmlEX::Document() {
  if (!active_) throw EXmlInactive();
  return doc_;
}

const pugi::xml_document& XmlEX::Document() const {
  if (!active_) throw EXmlInactive();
  return doc_;
}

pugi::xml_node XmlEX::DocumentElement() const {
  if (!active_) throw EXmlInactive();
  return doc_.document_element();
}
