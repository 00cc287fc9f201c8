#pragma once
// Documents that are not well-formed, after the kinds the W3C XML conformance suite holds, each with
// a well-formed counterpart that differs only where the fault is. Every document's root is written
// "<r>" ... "</r>" exactly once, so that a reader with a fixed root (the cloud reply) can put its
// own in their place.
#include <string>
#include <vector>

#include "Gbk.h"

namespace xmlcases {

struct Pair {
  const char* name;
  std::string bad;
  std::string good;
  // The fault is refused by this reader's choice, not by XML: a document type declaration, which
  // XML allows and other readers expand.
  bool byChoice = false;
};

inline const std::vector<Pair>& NotWellFormed() {
  static const std::vector<Pair> cases = {
      // references
      {"bare ampersand", "<r>AT&T</r>", "<r>AT&amp;T</r>"},
      {"bare ampersand in an attribute", "<r><e a=\"AT&T\"/></r>", "<r><e a=\"AT&amp;T\"/></r>"},
      {"undefined entity", "<r>&nbsp;</r>", "<r>&#160;</r>"},
      {"entity reference without semicolon", "<r>&amp</r>", "<r>&amp;</r>"},
      {"blank inside a reference", "<r>& amp;</r>", "<r>&amp;</r>"},
      {"character reference to NUL", "<r>&#0;</r>", "<r>&#48;</r>"},
      {"character reference to a surrogate", "<r>&#xD800;</r>", "<r>&#x10000;</r>"},
      {"character reference to U+FFFE", "<r>&#xFFFE;</r>", "<r>&#xFFFD;</r>"},
      {"character reference past U+10FFFF", "<r>&#x110000;</r>", "<r>&#x10FFFF;</r>"},
      {"character reference without digits", "<r>&#;</r>", "<r>&#59;</r>"},
      // characters
      {"control character", "<r>a\x01z</r>", "<r>a&#x9;z</r>"},
      {"']]>' in text", "<r>a]]>b</r>", "<r>a]]&gt;b</r>"},
      {"'<' in text", "<r>a < b</r>", "<r>a &lt; b</r>"},
      // attributes
      {"'<' in an attribute", "<r><e a=\"x<y\"/></r>", "<r><e a=\"x&lt;y\"/></r>"},
      {"duplicate attribute", "<r><e a=\"1\" a=\"2\"/></r>", "<r><e a=\"1\" b=\"2\"/></r>"},
      {"attributes without a blank between", "<r><e a=\"1\"b=\"2\"/></r>", "<r><e a=\"1\" b=\"2\"/></r>"},
      {"unquoted attribute value", "<r><e a=1/></r>", "<r><e a=\"1\"/></r>"},
      // names
      {"name starting with a digit", "<r><1a/></r>", "<r><a1/></r>"},
      {"ideographic space in a name", "<r><a\u3000b/></r>", "<r><a\u3001b/></r>"},
      {"arrow in a name", "<r><a\u2190/></r>", "<r><a\u00B7/></r>"},
      {"zero-width space in a name", "<r><a\u200B/></r>", "<r><a\u200C/></r>"},
      {"private-use character in a name", "<r><a\uE000/></r>", "<r><a\uF900/></r>"},
      {"non-character U+FDD0 in a name", "<r><a\uFDD0/></r>", "<r><a\uFDF0/></r>"},
      {"combining mark starting a name", "<r><\u0300a/></r>", "<r><a\u0300/></r>"},
      // comments, instructions, sections
      {"'--' in a comment", "<r><!-- a -- b --></r>", "<r><!-- a - b --></r>"},
      {"comment ending in '--->'", "<r><!-- a ---></r>", "<r><!-- a - --></r>"},
      {"unterminated comment", "<r></r><!-- a", "<r></r><!-- a -->"},
      {"instruction without a blank after its target", "<r><?pitarget+++?></r>", "<r><?pitarget +++?></r>"},
      {"instruction target that is no name", "<r><?+target?></r>", "<r><?target?></r>"},
      {"instruction target 'xml'", "<r><?xml x?></r>", "<r><?xml-stylesheet x?></r>"},
      {"instruction target 'XmL'", "<r><?XmL x?></r>", "<r><?XmLa x?></r>"},
      {"declaration after the root", "<r></r><?xml version=\"1.0\"?>", "<r></r><?pi version=\"1.0\"?>"},
      {"unterminated instruction", "<r></r><?pi x", "<r></r><?pi x?>"},
      {"CDATA section outside the root", "<![CDATA[x]]><r></r>", "<r><![CDATA[x]]></r>"},
      {"unterminated CDATA section", "<r><![CDATA[x</r>", "<r><![CDATA[x]]></r>"},
      // structure
      {"text after the root", "<r></r>junk", "<r></r>\n"},
      {"text before the root", "junk<r></r>", "\n<r></r>"},
      {"second root", "<r></r><e/>", "<r><e/></r>"},
      {"end tag that does not match", "<r><a></b></r>", "<r><a></a></r>"},
      {"unclosed element", "<r><a></r>", "<r><a/></r>"},
      // what a document type declaration would allow
      {"entity declared in a DTD", "<!DOCTYPE r [<!ENTITY e \"x\">]><r>&e;</r>", "<r>x</r>", true},
  };
  return cases;
}

// The UTF-8 text in UTF-16 with its byte-order mark.
inline std::string Utf16WithMark(const std::string& utf8, bool bigEndian) {
  std::string out;
  if (!plat::Utf8ToUtf16(utf8, bigEndian, out)) return {};
  return (bigEndian ? std::string("\xFE\xFF") : std::string("\xFF\xFE")) + out;
}

}  // namespace xmlcases
