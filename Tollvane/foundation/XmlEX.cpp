#include "XmlEX.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <vector>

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

bool IsXmlBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Whether the text starts with an XML declaration as XML writes one: "<?xml" and a blank
// ("<?xml-stylesheet" is another instruction). Anything else the parser takes for one is refused
// as malformed, so it needs no encoding.
bool StartsWithDeclaration(std::string_view text) {
  return text.size() >= 6 && text.substr(0, 5) == "<?xml" && IsXmlBlank(text[5]);
}

struct DeclarationAttribute {
  std::string_view name;
  std::string_view value;
  bool blankBefore;
};

struct Declaration {
  std::vector<DeclarationAttribute> attributes;
  bool closed = false;  // the reading ended at "?>", not at something that is no attribute
};

// The attributes of a leading XML declaration, read one by one as the parser reads them, so that
// "encoding" inside another attribute's value, or a name merely ending in it ("versionencoding"),
// is not taken for the encoding.
std::optional<Declaration> ReadDeclaration(std::string_view text) {
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  if (!StartsWithDeclaration(text)) return std::nullopt;
  Declaration decl;
  std::size_t i = 5;
  auto blanks = [&] {
    const std::size_t from = i;
    while (i < text.size() && IsXmlBlank(text[i])) ++i;
    return i > from;
  };
  for (;;) {
    const bool blankBefore = blanks();
    if (i >= text.size()) return decl;
    if (text[i] == '?') {
      decl.closed = text.substr(i, 2) == "?>";
      return decl;
    }
    const std::size_t nameStart = i;
    while (i < text.size() && !IsXmlBlank(text[i]) && text[i] != '=' && text[i] != '?') ++i;
    const std::string_view name = text.substr(nameStart, i - nameStart);
    blanks();
    if (i >= text.size() || text[i] != '=') return decl;
    ++i;
    blanks();
    if (i >= text.size() || (text[i] != '"' && text[i] != '\'')) return decl;
    const std::size_t close = text.find(text[i], i + 1);
    if (close == std::string_view::npos) return decl;
    decl.attributes.push_back({name, text.substr(i + 1, close - i - 1), blankBefore});
    i = close + 1;
  }
}

// The encoding attribute of a leading XML declaration, lower case; "" when there is none.
std::string DeclaredEncoding(std::string_view text) {
  const std::optional<Declaration> decl = ReadDeclaration(text);
  if (!decl) return {};
  for (const DeclarationAttribute& a : decl->attributes) {
    if (a.name == "encoding") return Lower(std::string(a.value));
  }
  return {};
}

// Whether the text starts with a well-formed XML declaration: "<?xml", the version, then an
// optional encoding and an optional standalone, in that order, each after a blank, and "?>". The
// parser takes much more for a declaration ("<?xmL", attributes of any name, unclosed values),
// which it then writes back in a form that does not read again.
bool WellFormedDeclaration(std::string_view text) {
  const std::optional<Declaration> decl = ReadDeclaration(text);
  if (!decl || !decl->closed) return false;
  auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
  auto isAlpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  const auto version = [&](std::string_view v) {
    return v.size() > 2 && v.substr(0, 2) == "1." && std::all_of(v.begin() + 2, v.end(), isDigit);
  };
  const auto encName = [&](std::string_view v) {
    return !v.empty() && isAlpha(v[0]) && std::all_of(v.begin(), v.end(), [&](char c) {
      return isAlpha(c) || isDigit(c) || c == '.' || c == '_' || c == '-';
    });
  };
  const auto yesNo = [](std::string_view v) { return v == "yes" || v == "no"; };
  const auto& attrs = decl->attributes;
  std::size_t n = 0;
  auto take = [&](std::string_view name, auto valid) {
    if (n < attrs.size() && attrs[n].name == name && attrs[n].blankBefore && valid(attrs[n].value)) ++n;
    return n;
  };
  if (take("version", version) != 1) return false;
  take("encoding", encName);
  take("standalone", yesNo);
  return n == attrs.size();
}

bool IsGbkName(const std::string& enc) {
  return enc == "gbk" || enc == "gb2312" || enc == "cp936" || enc == "x-gbk" || enc == "windows-936" ||
         enc == "ms936";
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
  const std::string enc = DeclaredEncoding(bytes);
  if (IsGbkName(enc)) {
    std::string utf8;
    if (!plat::GbkToUtf8(bytes, utf8)) {
      error_ = "The text is not valid in its declared encoding (" + enc + ")";
      return false;
    }
    Parse(utf8);
  } else if (bytes.size() >= 2 && ((bytes[0] == '\xFF' && bytes[1] == '\xFE') || (bytes[0] == '\xFE' && bytes[1] == '\xFF'))) {
    // UTF-16 with its byte-order mark: the parser converts it.
    const pugi::xml_parse_result r = doc_.load_buffer(bytes.data(), bytes.size(), kParseFlags, pugi::encoding_auto);
    if (!r) {
      error_ = std::string(r.description()) + "\r\nLine: 1\r\n";
      doc_.reset();
    } else {
      // Read again as UTF-8 so that the same well-formedness checks apply (one root element).
      std::ostringstream utf8;
      doc_.save(utf8, "", pugi::format_raw, pugi::encoding_utf8);
      Parse(utf8.str());
    }
  } else {
    std::string_view text = bytes;
    if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
    if (!plat::IsValidUtf8(text)) {
      error_ = "The text is not valid UTF-8";
      return false;
    }
    Parse(text);
  }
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
  // The parser is lenient where a well-formed document is not: exactly one root element, and a
  // declaration only at the very start.
  int elements = 0;
  bool first = true;
  for (const pugi::xml_node& child : doc_.children()) {
    if (child.type() == pugi::node_element) ++elements;
    if (child.type() == pugi::node_declaration && !first) {
      error_ = "The XML declaration is not at the start of the document\r\nLine: 1\r\n";
    } else if (child.type() == pugi::node_declaration && !WellFormedDeclaration(utf8)) {
      error_ = "The XML declaration is malformed\r\nLine: 1\r\n";
    }
    first = false;
  }
  if (error_.empty() && elements != 1) {
    error_ = "Only one top level element is allowed in an XML document\r\nLine: 1\r\n";
  }
  if (!error_.empty()) doc_.reset();
}

bool XmlEX::SaveToFile(const std::filesystem::path& file) {
  std::ostringstream os;
  doc_.save(os, "  ", pugi::format_default, pugi::encoding_utf8);
  std::string bytes = os.str();
  const pugi::xml_node decl = doc_.first_child();
  std::string enc;
  if (decl.type() == pugi::node_declaration) enc = Lower(decl.attribute("encoding").value());
  if (IsGbkName(enc)) {
    std::string gbk;
    if (!plat::Utf8ToGbk(bytes, gbk)) {
      error_ = "The document has characters without a form in " + enc;
      return false;
    }
    bytes.swap(gbk);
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
