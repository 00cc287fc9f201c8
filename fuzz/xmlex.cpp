// XmlEX over outside bytes: a text either loads into a document with exactly one root element or is
// refused with an error text and an empty document; a loaded document written to a file and read
// again is the same document; the same text in UTF-16 (either byte order) or GBK is loaded or
// refused as it is in UTF-8, and loads as the same document.
#include <sstream>

#include "FuzzSupport.h"
#include "Gbk.h"
#include "XmlEX.h"

namespace {

// Text as the reader sees it: pieces of text that stood apart (around an instruction, which the
// reader skips) are written as one; line ends are read as line feeds, as XML has it (a carriage
// return given as a character reference is written as itself and comes back as a line feed); and
// text that is only blanks is not content (it is dropped on loading: that is how indentation goes).
void AsRead(pugi::xml_node node) {
  for (pugi::xml_node child = node.first_child(); child;) {
    if (child.type() == pugi::node_pcdata) {
      std::string text = child.value();
      while (child.next_sibling().type() == pugi::node_pcdata) {
        text += child.next_sibling().value();
        node.remove_child(child.next_sibling());
      }
      child.set_value(text.c_str());
    }
    const pugi::xml_node next = child.next_sibling();
    if (child.type() == pugi::node_pcdata) {
      const std::string text = child.value();
      std::string lf;
      for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r') {
          lf.push_back('\n');
          if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
        } else {
          lf.push_back(text[i]);
        }
      }
      if (lf.find_first_not_of(" \t\n") == std::string::npos) {
        node.remove_child(child);
      } else {
        child.set_value(lf.c_str());
      }
    } else {
      AsRead(child);
    }
    child = next;
  }
}

std::string Print(const pugi::xml_document& doc) {
  pugi::xml_document copy;
  copy.reset(doc);
  AsRead(copy);
  std::ostringstream out;
  copy.save(out, "", pugi::format_raw, pugi::encoding_utf8);
  return out.str();
}

void CheckLoaded(XmlEX& x, bool ok, bool emptyInput) {
  FUZZ_CHECK(x.IsActive());
  FUZZ_CHECK(ok == x.GetErrorMsg().empty());
  if (!ok) {
    FUZZ_CHECK(x.Document().first_child().empty());
    return;
  }
  if (emptyInput) return;
  int roots = 0;
  for (pugi::xml_node n = x.Document().first_child(); n; n = n.next_sibling())
    if (n.type() == pugi::node_element) ++roots;
  FUZZ_CHECK(roots == 1);
  FUZZ_CHECK(!x.DocumentElement().empty());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  fuzz::Begin();
  const std::string_view input = fuzz::AsText(data, size);

  XmlEX bytes;
  const bool ok = bytes.LoadFromBytes(input);
  CheckLoaded(bytes, ok, input.empty());

  if (ok && !input.empty()) {
    const std::filesystem::path file = fuzz::FreshFolder("xml") / "d.xml";
    if (bytes.SaveToFile(file)) {
      XmlEX again;
      FUZZ_CHECK(again.LoadFromFile(file));
      FUZZ_CHECK(Print(again.Document()) == Print(bytes.Document()));
    } else {
      FUZZ_CHECK(!bytes.GetErrorMsg().empty());
    }
  }

  // The same text in the other encodings: one form first, then the same rules. Only texts that
  // name no encoding of their own (UTF-8 without a declaration or its mark); GBK needs its
  // declaration, so that form is compared with the UTF-8 text that carries the same one.
  if (!input.empty() && plat::IsValidUtf8(input) && input.substr(0, 5) != "<?xml" && input.substr(0, 3) != "\xEF\xBB\xBF") {
    for (const bool bigEndian : {false, true}) {
      std::string utf16;
      FUZZ_CHECK(plat::Utf8ToUtf16(input, bigEndian, utf16));
      XmlEX other;
      const bool otherOk = other.LoadFromBytes((bigEndian ? std::string("\xFE\xFF") : std::string("\xFF\xFE")) + utf16);
      FUZZ_CHECK(otherOk == ok);
      if (ok && otherOk) FUZZ_CHECK(Print(other.Document()) == Print(bytes.Document()));
    }
    const std::string declared = "<?xml version=\"1.0\" encoding=\"GBK\"?>" + std::string(input);
    std::string gbk;
    std::string back;
    if (plat::Utf8ToGbk(declared, gbk) && plat::GbkToUtf8(gbk, back) && back == declared) {
      XmlEX utf8(declared);
      XmlEX other;
      const bool otherOk = other.LoadFromBytes(gbk);
      FUZZ_CHECK(otherOk == utf8.GetErrorMsg().empty());
      if (otherOk && utf8.GetErrorMsg().empty()) FUZZ_CHECK(Print(other.Document()) == Print(utf8.Document()));
    }
  }

  // Program text (UTF-8 whatever its declaration says; "0" stays inactive).
  XmlEX text(input);
  if (input == "0") {
    FUZZ_CHECK(!text.IsActive());
  } else {
    CheckLoaded(text, text.GetErrorMsg().empty(), input.empty());
  }
  return 0;
}
