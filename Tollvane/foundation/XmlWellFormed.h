#pragma once
// The well-formedness rules that the XML parser (pugixml) lets pass, checked on the text itself:
// characters outside the XML character range, names outside XML 1.0's name characters, "&" that
// starts no reference, entity references other than the five predefined ones, character
// references to no XML character, duplicate attributes, attributes not separated by white space,
// "<" inside an attribute value, "]]>" in character data, "--" inside a comment, a processing
// instruction whose target is "xml" or runs into its data, an XML declaration anywhere but at the
// very start or not in XML's form, text outside the root element, more than one root, and
// unterminated comments, processing instructions and CDATA sections. Document type declarations
// are refused: no DTD is processed, so the entities one may declare would be left unexpanded.
//
// A document that declares a version after 1.0 is read by 1.0's rules, as XML 1.0 asks of its
// readers; characters that such a version would read otherwise (NEL and LINE SEPARATOR end lines
// there) or forbids as they stand (C1 controls) are refused, so what is read is what its writer
// meant.
//
// The parser still checks the structure (tags, nesting, names of end tags); a text is well-formed
// when both accept it. Texts are UTF-8 (a leading byte-order mark is skipped): text in any other
// encoding is converted first.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct XmlCheckResult {
  bool ok = true;
  std::string reason;      // what is wrong, in the parser's style of words
  std::size_t offset = 0;  // byte offset of the fault in the text
};

XmlCheckResult CheckXmlWellFormed(std::string_view utf8);

// The attributes of a leading XML declaration ("<?xml" and a blank at the start, after an
// optional UTF-8 byte-order mark), read one by one as the parser reads them, so that "encoding"
// inside another attribute's value, or a name merely ending in it, is not taken for the encoding.
// Works on any encoding that writes ASCII as ASCII (UTF-8, GBK, ISO-8859-1).
struct XmlDeclarationAttribute {
  std::string_view name;
  std::string_view value;
  bool blankBefore = false;
};
struct XmlDeclaration {
  std::vector<XmlDeclarationAttribute> attributes;
  bool closed = false;  // the reading ended at "?>", not at something that is no attribute
  std::size_t end = 0;  // offset just after "?>" when closed

  // The value of the attribute, "" when there is none.
  std::string_view Value(std::string_view name) const;
  // Version, then optional encoding and standalone, in that order, each after a blank, and "?>".
  bool WellFormed() const;
};
std::optional<XmlDeclaration> ReadXmlDeclaration(std::string_view text);
