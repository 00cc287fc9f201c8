#pragma once
// An XML document loaded from text that keeps the parse error text instead of throwing.
// Callers make one per text, test GetErrorMsg() (empty means success), walk Document() and
// delete the object.
//
// Text handed in by the program is UTF-8, whatever its declaration says (the programs prefix
// their UTF-8 texts with a GBK declaration). Bytes that come from outside - a file, a peer - are
// read in the encoding their byte-order mark or else their declaration names: UTF-8 (also with
// its mark), UTF-16 in either byte order (always with its mark), GBK (gbk, gb2312, cp936, ...),
// US-ASCII and ISO-8859-1. They are converted to UTF-8 at this edge, and only then checked and
// parsed, so the same rules hold whatever the encoding. Bytes that are not valid in their
// encoding, a declaration that contradicts the byte-order mark, and an encoding name not in that
// list are refused with an error text.
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

#include <pugixml.hpp>

// Raised by Document() when no text was loaded (the text "0", or the empty constructor).
class EXmlInactive : public std::logic_error {
 public:
  EXmlInactive() : std::logic_error("No active document") {}
};

class XmlEX {
 public:
  // An inactive, empty document; load it with LoadFromFile or LoadFromBytes.
  XmlEX();
  // Program text. "0" leaves the document inactive; "" gives an active, empty document.
  explicit XmlEX(std::string_view text);
  XmlEX(const XmlEX&) = delete;
  XmlEX& operator=(const XmlEX&) = delete;

  // Outside bytes (the declaration decides the encoding) and files. Replace whatever the document
  // held; the result is GetErrorMsg().empty(). The document is active afterwards.
  bool LoadFromBytes(std::string_view bytes);
  bool LoadFromFile(const std::filesystem::path& file);
  // Writes the document in the encoding its declaration names (UTF-8 when none; UTF-16 with its
  // byte-order mark), so that it reads again; false with the error text set when the file cannot
  // be written, a text has no form in that encoding or the name is none of those read.
  bool SaveToFile(const std::filesystem::path& file);

  std::string GetErrorMsg() const { return error_; }
  bool IsActive() const { return active_; }

  // The document; its children are the prolog (declaration) and the root element.
  pugi::xml_document& Document();
  const pugi::xml_document& Document() const;
  // The root element (an empty node when there is none).
  pugi::xml_node DocumentElement() const;

 private:
  void Parse(std::string_view utf8);

  pugi::xml_document doc_;
  std::string error_;
  bool active_ = false;
};
