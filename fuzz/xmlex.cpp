// XmlEX over outside bytes: a text either loads into a document with exactly one root element or is
// refused with an error text and an empty document; a loaded document written to a file and read
// again is the same document.
#include <sstream>

#include "FuzzSupport.h"
#include "XmlEX.h"

namespace {

std::string Print(const pugi::xml_document& doc) {
  std::ostringstream out;
  doc.save(out, "", pugi::format_raw, pugi::encoding_utf8);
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

  // Program text (UTF-8 whatever its declaration says; "0" stays inactive).
  XmlEX text(input);
  if (input == "0") {
    FUZZ_CHECK(!text.IsActive());
  } else {
    CheckLoaded(text, text.GetErrorMsg().empty(), input.empty());
  }
  return 0;
}
