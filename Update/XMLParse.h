#pragma once
// The updater's wrapper of one XML document: load a file and find its root, create a new document,
// save, read and write element texts and attributes. Failures never throw: the operations give
// nothing (a null node, 0 or an empty text) and keep an error text.
//
// A file is read in the encoding it declares (UTF-8, UTF-16 with or without byte-order mark, or GBK)
// and saved back in that same encoding; texts inside are UTF-8.
#include <pugixml.hpp>

#include <filesystem>
#include <memory>
#include <string>

namespace upd {

class CXMLParse {
 public:
  enum class Encoding { Utf8, Utf8Bom, Utf16Le, Utf16Be, Gbk };

  CXMLParse();
  virtual ~CXMLParse();
  CXMLParse(const CXMLParse&) = delete;
  CXMLParse& operator=(const CXMLParse&) = delete;

  // Releases the document; 1, or 0 with the error text.
  int Close();
  // The root element when the file loads and its root has that name; a null node otherwise.
  pugi::xml_node Load(const std::filesystem::path& file, const std::string& root);
  // A new document holding the UTF-8 declaration and an empty root element.
  pugi::xml_node Create(const std::string& root);
  // Writes the document (in its encoding) through a temporary file beside it (the file's name with
  // ".tmp" and the process id appended), flushed and renamed over the file; 1 saved, 0 not.
  int Save(const std::filesystem::path& file);
  // Removes the temporary files that saves of `file` left when their process was killed (those of
  // a process that still runs stay). Returns how many were removed.
  static int RemoveSaveLeftovers(const std::filesystem::path& file);

  // The attribute's text, or with an empty name the node's own text; empty when missing.
  std::string GetAttribute(pugi::xml_node node, const std::string& name);
  // Text of the first child element of that name; empty when there is none.
  std::string GetChildText(pugi::xml_node node, const std::string& name);
  pugi::xml_node AddChild(pugi::xml_node parent, const std::string& name, const std::string& text);
  int SetText(pugi::xml_node node, const std::string& text);

  std::string GetError() const { return m_error; }
  Encoding GetEncoding() const { return m_encoding; }
  bool HasDocument() const { return m_doc != nullptr; }

  // The concatenated character data of the node and all its descendants.
  static std::string NodeText(pugi::xml_node node);

 protected:
  std::string m_error;
  std::unique_ptr<pugi::xml_document> m_doc;
  Encoding m_encoding = Encoding::Utf8;
};

}  // namespace upd
