/*
 * A single pass over UTF-8 text that reports the first well-formedness fault as a reason and a
 * byte offset. Checker keeps a read position, the element depth, whether a root was seen, and
 * whether the declaration names a version after 1.0. Run calls Document, which skips a byte-order
 * mark and a leading declaration, then dispatches on the markup at the position: text, processing
 * instructions, comments, CDATA, end tags and start tags. Each reader advances the position, and
 * the first fault throws a Fault, which Run turns into the result. Tags are only counted for
 * depth: end-tag names are never matched against start tags.
 */
#include "XmlWellFormed.h"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace {

// Thrown from any depth of the reading and caught only in Run, so only the first fault is
// reported.
struct Fault {
  const char* reason;
  std::size_t offset;
};

// XML 1.0's Char production: no C0 controls but tab, LF and CR, no surrogates, no U+FFFE or
// U+FFFF.
bool IsXmlChar(uint32_t cp) {
  return cp == 0x9 || cp == 0xA || cp == 0xD || (cp >= 0x20 && cp <= 0xD7FF) || (cp >= 0xE000 && cp <= 0xFFFD) ||
         (cp >= 0x10000 && cp <= 0x10FFFF);
}

// XML's S production; other Unicode blanks are not white space here.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool IsAsciiDigit(char c) { return c >= '0' && c <= '9'; }
bool IsAsciiAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// "<?xml" and a blank: "<?xml-stylesheet" is another instruction.
bool StartsWithDeclaration(std::string_view text) {
  // Six bytes are needed, so a text that is exactly "<?xml" has no declaration.
  return text.size() >= 6 && text.substr(0, 5) == "<?xml" && IsSpace(text[5]);
}

// XML 1.0 (fifth edition) NameStartChar and NameChar.
bool IsNameStart(uint32_t cp) {
  // ASCII code points are decided here; only ':', '_' and letters may start a name.
  if (cp < 0x80) return cp == ':' || cp == '_' || (cp >= 'A' && cp <= 'Z') || (cp >= 'a' && cp <= 'z');
  return (cp >= 0xC0 && cp <= 0xD6) || (cp >= 0xD8 && cp <= 0xF6) || (cp >= 0xF8 && cp <= 0x2FF) ||
         (cp >= 0x370 && cp <= 0x37D) || (cp >= 0x37F && cp <= 0x1FFF) || (cp >= 0x200C && cp <= 0x200D) ||
         (cp >= 0x2070 && cp <= 0x218F) || (cp >= 0x2C00 && cp <= 0x2FEF) || (cp >= 0x3001 && cp <= 0xD7FF) ||
         (cp >= 0xF900 && cp <= 0xFDCF) || (cp >= 0xFDF0 && cp <= 0xFFFD) || (cp >= 0x10000 && cp <= 0xEFFFF);
}

bool IsNameChar(uint32_t cp) {
  return IsNameStart(cp) || cp == '-' || cp == '.' || (cp >= '0' && cp <= '9') || cp == 0xB7 ||
         (cp >= 0x300 && cp <= 0x36F) || cp == 0x203F || cp == 0x2040;
}

// Characters that a version after 1.0 forbids as they stand (C1 controls and DEL) or reads as a
// line end (NEL, LINE SEPARATOR), where 1.0 takes them as ordinary characters.
bool ReadOtherwiseAfter10(uint32_t cp) { return (cp >= 0x7F && cp <= 0x9F) || cp == 0x2028; }

// State shared by all readers: t_ is the text, i_ the read position, depth_ the open elements,
// seenRoot_ and after10_ as set by StartTag and Document.
class Checker {
 public:
  explicit Checker(std::string_view text) : t_(text) {}

  XmlCheckResult Run() {
    // A result left untouched means ok, with an empty reason.
    XmlCheckResult result;
    try {
      Document();
    } catch (const Fault& fault) {
      result.ok = false;
      result.reason = fault.reason;
      result.offset = fault.offset;
    }
    return result;
  }

 private:
  [[noreturn]] void Fail(const char* reason, std::size_t at) const { throw Fault{reason, at}; }

  // substr clamps at the end of the text, so a pattern that would run past it compares unequal
  // instead of reading out of range.
  bool At(std::string_view s) const { return t_.substr(i_, s.size()) == s; }

  // The code point at i_ and its length in bytes; a broken sequence is a fault.
  uint32_t Peek(std::size_t& length) const {
    // Callers ensure i_ is inside the text. Example: E4 B8 AD takes the 0xE0 branch with n 2 and
    // cp 0x4; the continuations give (0x4<<6)|0x38 = 0x138, then (0x138<<6)|0x2D = 0x4E2D, with
    // length 3.
    const auto b = static_cast<unsigned char>(t_[i_]);
    int n = 0;
    uint32_t cp = 0;
    if (b < 0x80) {
      length = 1;
      return b;
    } else if ((b & 0xE0) == 0xC0) {
      n = 1;
      cp = b & 0x1F;
    } else if ((b & 0xF0) == 0xE0) {
      n = 2;
      cp = b & 0x0F;
    } else if ((b & 0xF8) == 0xF0) {
      n = 3;
      cp = b & 0x07;
    } else {
      Fail("Invalid UTF-8 byte", i_);
    }
    // i_ + n is the index of the last continuation byte, so it must lie inside the text.
    if (i_ + n >= t_.size()) Fail("Invalid UTF-8 byte", i_);
    for (int k = 1; k <= n; ++k) {
      const auto c = static_cast<unsigned char>(t_[i_ + k]);
      if ((c & 0xC0) != 0x80) Fail("Invalid UTF-8 byte", i_);
      cp = (cp << 6) | (c & 0x3F);
    }
    length = static_cast<std::size_t>(n) + 1;
    return cp;
  }

  // One character that must be an XML character; returns it.
  uint32_t Char() {
    std::size_t length = 0;
    const uint32_t cp = Peek(length);
    // Surrogates and values decoded above U+10FFFF from F5..F7 lead bytes are refused here.
    if (!IsXmlChar(cp)) Fail("Character not allowed in XML", i_);
    // Only when the declaration named another version, so in a 1.0 document NEL and DEL pass as
    // ordinary characters.
    if (after10_ && ReadOtherwiseAfter10(cp))
      Fail("Character that XML versions after 1.0 read otherwise or forbid as it stands", i_);
    i_ += length;
    return cp;
  }

  // Characters up to `end` (not consumed past it); `end` must follow.
  void CharsUntil(std::string_view end, const char* unterminated, std::size_t start) {
    // Running out of text reports the offset where the construct began, not where the text ended.
    for (;;) {
      if (i_ >= t_.size()) Fail(unterminated, start);
      if (At(end)) return;
      Char();
    }
  }

  void SkipSpace() {
    while (i_ < t_.size() && IsSpace(t_[i_])) ++i_;
  }

  std::string_view Name() {
    const std::size_t start = i_;
    // Returns a view into the text; the view stays valid only as long as the checked text does.
    if (i_ >= t_.size()) Fail("Name expected", i_);
    std::size_t length = 0;
    if (!IsNameStart(Peek(length))) Fail("Name expected", i_);
    i_ += length;
    while (i_ < t_.size() && IsNameChar(Peek(length))) i_ += length;
    return t_.substr(start, i_ - start);
  }

  // "&" at i_: one of the five predefined entities or a character reference to an XML character.
  void Reference() {
    // The fault offset for any bad reference is the "&" itself.
    const std::size_t start = i_;
    ++i_;
    if (At("#")) {
      ++i_;
      const bool hex = At("x");
      if (hex) ++i_;
      // Example: "&#x110000;" reaches 0x110000 at its sixth digit and fails at once, which also
      // keeps value from overflowing: it is at most 0x10FFFF before each multiply.
      uint32_t value = 0;
      std::size_t digits = 0;
      for (; i_ < t_.size() && t_[i_] != ';'; ++i_, ++digits) {
        const char c = t_[i_];
        int d = -1;
        if (c >= '0' && c <= '9') d = c - '0';
        if (hex && c >= 'a' && c <= 'f') d = c - 'a' + 10;
        if (hex && c >= 'A' && c <= 'F') d = c - 'A' + 10;
        if (d < 0) Fail("Invalid character reference", start);
        value = value * (hex ? 16 : 10) + static_cast<uint32_t>(d);
        if (value > 0x10FFFF) Fail("Character reference to no XML character", start);
      }
      // Covers "&#;", "&#x;" and a reference cut off by the end of the text before ";".
      if (i_ >= t_.size() || digits == 0) Fail("Invalid character reference", start);
      if (!IsXmlChar(value)) Fail("Character reference to no XML character", start);
      ++i_;
      return;
    }
    std::size_t length = 0;
    // "& " or "&1" fails here, before Name would report a bare "Name expected".
    if (i_ >= t_.size() || !IsNameStart(Peek(length))) Fail("'&' must start an entity or character reference", start);
    const std::string_view name = Name();
    if (i_ >= t_.size() || t_[i_] != ';') Fail("'&' must start an entity or character reference", start);
    ++i_;
    if (name != "lt" && name != "gt" && name != "amp" && name != "apos" && name != "quot")
      Fail("Reference to undefined entity", start);
  }

  // Stops at "<" and leaves it to Document.
  void Text() {
    while (i_ < t_.size() && t_[i_] != '<') {
      // Only blanks may stand outside the root: in "<a/>x" the "x" fails, and so does text before
      // the root.
      if (depth_ == 0 && !IsSpace(t_[i_])) Fail("Text outside the root element", i_);
      if (t_[i_] == '&') {
        Reference();
        continue;
      }
      // "]]>" is refused even where it could not end a CDATA section.
      if (At("]]>")) Fail("']]>' not allowed in character data", i_);
      Char();
    }
  }

  void StartTag() {
    const std::size_t start = i_;
    ++i_;  // "<"
    // seenRoot_ is set for an empty-element root as well, so "<a/><b/>" fails at "<b".
    if (depth_ == 0 && seenRoot_) Fail("Only one top level element is allowed in an XML document", start);
    seenRoot_ = true;
    Name();
    // Views into the text, compared pairwise; fine for the few attributes a tag carries.
    std::vector<std::string_view> names;
    for (;;) {
      // Used to require white space before each attribute: in <a x="1"y="2"> nothing is skipped
      // before y, so it fails.
      const std::size_t before = i_;
      SkipSpace();
      if (i_ >= t_.size()) Fail("Error parsing start element tag", start);
      // An empty element closes here and leaves depth_ as it was.
      if (At("/>")) {
        i_ += 2;
        return;
      }
      if (t_[i_] == '>') {
        ++i_;
        ++depth_;
        return;
      }
      if (i_ == before) Fail("Attributes must be separated by white space", i_);
      const std::size_t at = i_;
      const std::string_view name = Name();
      for (const std::string_view& seen : names)
        if (seen == name) Fail("Attribute given more than once", at);
      names.push_back(name);
      SkipSpace();
      if (!At("=")) Fail("Error parsing element attribute", i_);
      ++i_;
      SkipSpace();
      if (i_ >= t_.size() || (t_[i_] != '"' && t_[i_] != '\'')) Fail("Error parsing element attribute", i_);
      // The value runs to the same quote, so the other quote may appear inside it.
      const char quote = t_[i_++];
      for (;;) {
        if (i_ >= t_.size()) Fail("Error parsing element attribute", at);
        const char c = t_[i_];
        if (c == quote) break;
        if (c == '<') Fail("'<' not allowed in attribute value", i_);
        if (c == '&') {
          Reference();
        } else {
          Char();
        }
      }
      // Steps over the closing quote.
      ++i_;
    }
  }

  void EndTag() {
    const std::size_t start = i_;
    // Document checked "</" before calling.
    i_ += 2;  // "</"
    // A surplus end tag fails here; a mismatched name is left to the parser.
    if (depth_ == 0) Fail("End tag without start tag", start);
    Name();
    SkipSpace();
    if (!At(">")) Fail("Error parsing end element tag", i_);
    ++i_;
    --depth_;
  }

  void Document() {
    // The byte-order mark is skipped; ReadXmlDeclaration skips it the same way, so decl->end
    // counts from the start of the text.
    if (t_.substr(0, 3) == "\xEF\xBB\xBF") i_ = 3;
    if (const std::optional<XmlDeclaration> decl = ReadXmlDeclaration(t_)) {
      if (!decl->WellFormed()) Fail("The XML declaration is malformed", i_);
      // Any value other than exactly "1.0" counts, for example "1.1".
      after10_ = decl->Value("version") != "1.0";
      i_ = decl->end;  // in its form the declaration is all ASCII: nothing more to check in it
    }
    while (i_ < t_.size()) {
      const std::size_t start = i_;
      if (t_[i_] != '<') {
        Text();
      } else if (At("<?")) {
        i_ += 2;
        const std::string_view target = Name();
        // A leading declaration was already stepped over, so any "xml" target here is misplaced; "
        // <?xml version=\"1.0\"?>" with a leading blank fails here.
        if (target.size() == 3 && (target[0] | 0x20) == 'x' && (target[1] | 0x20) == 'm' && (target[2] | 0x20) == 'l')
          Fail("The XML declaration is not at the start of the document", start);
        // "<?pi?>" is accepted; a target followed by anything but white space or "?>" is not.
        if (!At("?>") && (i_ >= t_.size() || !IsSpace(t_[i_])))
          Fail("White space expected after the processing instruction target", i_);
        CharsUntil("?>", "Error parsing document declaration/processing instruction", start);
        i_ += 2;
      } else if (At("<!--")) {
        i_ += 4;
        for (;;) {
          if (i_ >= t_.size()) Fail("Error parsing comment", start);
          // "--" may appear only as the start of "-->"; "<!-- a--b -->" and "<!-- a --->" both
          // fail.
          if (At("--")) {
            if (!At("-->")) Fail("'--' not allowed in a comment", i_);
            break;
          }
          Char();
        }
        i_ += 3;
      } else if (At("<![CDATA[")) {
        // CDATA is only allowed inside the root element.
        if (depth_ == 0) Fail("CDATA section outside the root element", start);
        i_ += 9;
        CharsUntil("]]>", "Error parsing CDATA section", start);
        i_ += 3;
      } else if (At("<!DOCTYPE")) {
        // Refused outright, so entities a DTD might declare never reach the reference check.
        Fail("Document type declarations are not accepted", start);
      } else if (At("<!")) {
        Fail("Could not determine tag type", start);
      } else if (At("</")) {
        EndTag();
      } else {
        StartTag();
      }
    }
  }

  // A view: the checked text must outlive the Checker.
  std::string_view t_;
  std::size_t i_ = 0;
  int depth_ = 0;
  bool seenRoot_ = false;
  bool after10_ = false;  // the declaration names a version after 1.0
};

}  // namespace

XmlCheckResult CheckXmlWellFormed(std::string_view utf8) { return Checker(utf8).Run(); }

// With a repeated name, the first attribute's value is returned.
std::string_view XmlDeclaration::Value(std::string_view name) const {
  for (const XmlDeclarationAttribute& a : attributes) {
    if (a.name == name) return a.value;
  }
  return {};
}

bool XmlDeclaration::WellFormed() const {
  if (!closed) return false;
  const auto version = [](std::string_view v) {
    // "1." followed by at least one digit; "1." alone fails.
    return v.size() > 2 && v.substr(0, 2) == "1." && std::all_of(v.begin() + 2, v.end(), IsAsciiDigit);
  };
  const auto encName = [](std::string_view v) {
    return !v.empty() && IsAsciiAlpha(v[0]) && std::all_of(v.begin(), v.end(), [](char c) {
      return IsAsciiAlpha(c) || IsAsciiDigit(c) || c == '.' || c == '_' || c == '-';
    });
  };
  const auto yesNo = [](std::string_view v) { return v == "yes" || v == "no"; };
  std::size_t n = 0;
  // Advances n only when the next unread attribute has this name, a blank before it and a valid
  // value, and returns the running count.
  const auto take = [&](std::string_view name, auto valid) {
    if (n < attributes.size() && attributes[n].name == name && attributes[n].blankBefore && valid(attributes[n].value))
      ++n;
    return n;
  };
  // The version must come first: <?xml encoding="UTF-8"?> fails.
  if (take("version", version) != 1) return false;
  take("encoding", encName);
  take("standalone", yesNo);
  // Anything left over was out of order or unknown: version, standalone, encoding takes version
  // and standalone, leaves n at 2 of 3 and fails.
  return n == attributes.size();
}

std::optional<XmlDeclaration> ReadXmlDeclaration(std::string_view text) {
  std::size_t i = 0;
  if (text.substr(0, 3) == "\xEF\xBB\xBF") i = 3;
  if (!StartsWithDeclaration(text.substr(i))) return std::nullopt;
  XmlDeclaration decl;
  // Skips "<?xml"; the blank after it counts as blankBefore for the first attribute.
  i += 5;
  const auto blanks = [&] {
    const std::size_t from = i;
    while (i < text.size() && IsSpace(text[i])) ++i;
    return i > from;
  };
  for (;;) {
    const bool blankBefore = blanks();
    // Text ended inside the declaration: closed stays false.
    if (i >= text.size()) return decl;
    if (text[i] == '?') {
      decl.closed = text.substr(i, 2) == "?>";
      if (decl.closed) decl.end = i + 2;
      return decl;
    }
    const std::size_t nameStart = i;
    while (i < text.size() && !IsSpace(text[i]) && text[i] != '=' && text[i] != '?') ++i;
    const std::string_view name = text.substr(nameStart, i - nameStart);
    blanks();
    // A name not followed by "=" ends the reading with what was read so far, unclosed.
    if (i >= text.size() || text[i] != '=') return decl;
    ++i;
    blanks();
    if (i >= text.size() || (text[i] != '"' && text[i] != '\'')) return decl;
    // Values are cut at the next matching quote, so a "?>" inside a quoted value does not end the
    // declaration.
    const std::size_t close = text.find(text[i], i + 1);
    if (close == std::string_view::npos) return decl;
    decl.attributes.push_back({name, text.substr(i + 1, close - i - 1), blankBefore});
    i = close + 1;
  }
}
