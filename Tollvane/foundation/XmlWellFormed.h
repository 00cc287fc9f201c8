#pragma once
// The well-formedness rules that the XML parser (pugixml) lets pass, checked on the text itself:
// characters outside the XML character range, "&" that starts no reference, entity references
// other than the five predefined ones, character references to no XML character, duplicate
// attributes, attributes not separated by white space, "<" inside an attribute value, "]]>" in
// character data, "--" inside a comment, text outside the root element, more than one root, and
// unterminated comments, processing instructions and CDATA sections. Document type declarations
// are refused: no DTD is processed, so the entities one may declare would be left unexpanded.
//
// The parser still checks the structure (tags, nesting, names of end tags); a text is well-formed
// when both accept it. Texts are UTF-8 (a leading byte-order mark is skipped).
#include <cstddef>
#include <string>
#include <string_view>

struct XmlCheckResult {
  bool ok = true;
  std::string reason;      // what is wrong, in the parser's style of words
  std::size_t offset = 0;  // byte offset of the fault in the text
};

XmlCheckResult CheckXmlWellFormed(std::string_view utf8);
