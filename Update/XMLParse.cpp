/*
 * Loads a file into a pugixml document after working out its encoding from the byte-order mark,
 * the first bytes or the declaration. That encoding is kept in m_encoding, so Save writes the file
 * back the same way, through a temporary file that is then renamed over the target. Create starts
 * a fresh UTF-8 document. The read and write helpers act on nodes of the document held in m_doc,
 * and the writing ones refuse when no document is held. Failures are reported by return values and
 * the text in m_error.
 */
#include "XMLParse.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

#include "Gbk.h"
#include "Paths.h"
#include "Process.h"

namespace upd {
namespace {

namespace fs = std::filesystem;

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// The encoding named in an 8-bit declaration (<?xml ... encoding="..."?>), lower case; "" when none.
std::string DeclaredEncoding(const std::string& bytes) {
  // A declaration counts only when "<?xml" is at the very first byte. Leading blanks or a mark
  // give "" here.
  if (bytes.compare(0, 5, "<?xml") != 0) return {};
  auto end = bytes.find("?>");
  if (end == std::string::npos) return {};
  std::string decl = bytes.substr(0, end);
  // The value may use either quote character. For example, encoding='GB2312' gives "gb2312".
  auto pos = decl.find("encoding");
  if (pos == std::string::npos) return {};
  pos = decl.find('=', pos);
  if (pos == std::string::npos) return {};
  pos = decl.find_first_of("\"'", pos);
  if (pos == std::string::npos) return {};
  char quote = decl[pos];
  auto close = decl.find(quote, pos + 1);
  if (close == std::string::npos) return {};
  return Lower(decl.substr(pos + 1, close - pos - 1));
}

bool IsGbkName(const std::string& enc) {
  return enc == "gbk" || enc == "gb2312" || enc == "gb18030" || enc == "cp936" || enc == "x-gbk" ||
         enc == "windows-936";
}

struct StringWriter : pugi::xml_writer {
  std::string out;
  void write(const void* data, size_t size) override { out.append(static_cast<const char*>(data), size); }
};

// Walks depth first and collects only text and CDATA. Comments and declaration nodes add nothing.
void AppendText(pugi::xml_node node, std::string& out) {
  for (pugi::xml_node child : node.children()) {
    if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) {
      out += child.value();
    } else if (child.type() == pugi::node_element) {
      AppendText(child, out);
    }
  }
}

}  // namespace

CXMLParse::CXMLParse() = default;
CXMLParse::~CXMLParse() = default;

int CXMLParse::Close() {
  m_doc.reset();
  return 1;
}

std::string CXMLParse::NodeText(pugi::xml_node node) {
  std::string out;
  if (!node) return out;
  if (node.type() == pugi::node_pcdata || node.type() == pugi::node_cdata) return node.value();
  AppendText(node, out);
  return out;
}

pugi::xml_node CXMLParse::Load(const fs::path& file, const std::string& root) {
  if (file.empty()) return {};
  // The previous document is dropped before reading. After any failed load, HasDocument is false.
  m_doc.reset();
  auto fail = [&]() {
    m_doc.reset();
    m_error = "Can't load xml file " + file.string() + "!";
    return pugi::xml_node();
  };
  std::ifstream in(file, std::ios::binary);
  if (!in) return fail();
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return fail();

  auto doc = std::make_unique<pugi::xml_document>();
  const unsigned options = pugi::parse_default | pugi::parse_declaration | pugi::parse_comments;
  pugi::xml_parse_result result;
  auto starts = [&](const char* sig, size_t n) { return bytes.size() >= n && std::memcmp(bytes.data(), sig, n) == 0; };
  if (starts("\xEF\xBB\xBF", 3)) {
    m_encoding = Encoding::Utf8Bom;
    result = doc->load_buffer(bytes.data() + 3, bytes.size() - 3, options, pugi::encoding_utf8);
  } else if (starts("\xFF\xFE", 2) || starts("<\0?\0", 4)) {
    m_encoding = Encoding::Utf16Le;
    result = doc->load_buffer(bytes.data(), bytes.size(), options, pugi::encoding_utf16_le);
  } else if (starts("\xFE\xFF", 2) || starts("\0<\0?", 4)) {
    m_encoding = Encoding::Utf16Be;
    result = doc->load_buffer(bytes.data(), bytes.size(), options, pugi::encoding_utf16_be);
  } else if (IsGbkName(DeclaredEncoding(bytes))) {
    m_encoding = Encoding::Gbk;
    std::string utf8;
    if (!plat::GbkToUtf8(bytes, utf8)) return fail();
    result = doc->load_buffer(utf8.data(), utf8.size(), options, pugi::encoding_utf8);
  } else {
    m_encoding = Encoding::Utf8;
    result = doc->load_buffer(bytes.data(), bytes.size(), options, pugi::encoding_utf8);
  }
  // A parse error, or a document with no element at all, clears the document and sets the error
  // text.
  if (!result || !doc->document_element()) return fail();
  m_doc = std::move(doc);
  pugi::xml_node element = m_doc->document_element();
  // When the root name differs, the document stays loaded but a null node is returned. HasDocument
  // is then true, and m_error is left as it was.
  if (root != element.name()) return {};
  return element;
}

pugi::xml_node CXMLParse::Create(const std::string& root) {
  m_doc.reset();
  m_encoding = Encoding::Utf8;
  std::string text = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<" + root + "></" + root + ">";
  auto doc = std::make_unique<pugi::xml_document>();
  auto result = doc->load_string(text.c_str(), pugi::parse_default | pugi::parse_declaration);
  if (!result || !doc->document_element() || root.empty()) {
    m_error = "Can't create xml string " + root + "!";
    return {};
  }
  m_doc = std::move(doc);
  return m_doc->document_element();
}

int CXMLParse::Save(const fs::path& file) {
  if (!m_doc) return 0;
  StringWriter writer;
  // format_no_declaration stops pugixml from adding its own declaration. A declaration that was
  // loaded (parse_declaration) or created is still a node and is written once.
  const unsigned flags = pugi::format_indent | pugi::format_no_declaration;
  switch (m_encoding) {
    case Encoding::Utf8:
      m_doc->save(writer, "\t", flags, pugi::encoding_utf8);
      break;
    case Encoding::Utf8Bom:
      m_doc->save(writer, "\t", flags | pugi::format_write_bom, pugi::encoding_utf8);
      break;
    case Encoding::Utf16Le:
      m_doc->save(writer, "\t", flags | pugi::format_write_bom, pugi::encoding_utf16_le);
      break;
    case Encoding::Utf16Be:
      m_doc->save(writer, "\t", flags | pugi::format_write_bom, pugi::encoding_utf16_be);
      break;
    // The GBK case serializes to UTF-8 and then converts. Any character that GBK cannot hold fails
    // the save before anything is written.
    case Encoding::Gbk: {
      StringWriter utf8;
      m_doc->save(utf8, "\t", flags, pugi::encoding_utf8);
      if (!plat::Utf8ToGbk(utf8.out, writer.out)) {
        m_error = "无法保存XML文件" + file.string() + "（内容不能转换为GBK）";
        return 0;
      }
      break;
    }
  }
  // Written beside the target, flushed and renamed over it, so neither a failed write nor a crash
  // ever leaves a cut file. A kill before the rename leaves the temporary file; the next start of
  // the updater removes it (RemoveSaveLeftovers).
  fs::path tmp = file;
  // For example, "Upgrade.xml" saved by process 4321 goes through "Upgrade.xml.tmp4321".
  tmp += ".tmp" + std::to_string(::getpid());
  std::error_code ec;
  fs::remove(tmp, ec);  // a leftover of an earlier process that had this id
  bool ok = false;
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd >= 0) {
    ok = true;
    for (size_t done = 0; ok && done < writer.out.size();) {
      ssize_t w = ::write(fd, writer.out.data() + done, writer.out.size() - done);
      // An interrupted write is retried. A write returning 0 counts as a failure, so the loop
      // cannot spin forever.
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) ok = false; else done += static_cast<size_t>(w);
    }
    // The data is flushed before the rename, so the name never points at content that is not yet
    // on disk.
    if (ok) ok = ::fsync(fd) == 0;
    if (::close(fd) != 0) ok = false;
  }
  if (ok) fs::rename(tmp, file, ec);
  if (!ok || ec) {
    // The reason is taken before remove reuses ec. Failures of open, write or fsync carry no
    // reason text.
    const std::string why = ec ? "：" + plat::SystemErrorWords(ec.value()) : std::string();
    fs::remove(tmp, ec);
    m_error = "无法保存XML文件" + file.string() + why;
    return 0;
  }
  fs::path folder = file.parent_path();
  if (folder.empty()) folder = ".";
  // Flushing the folder makes the rename itself durable. A failure here is ignored, and the save
  // still returns 1.
  fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
  return 1;
}

int CXMLParse::RemoveSaveLeftovers(const fs::path& file) {
  fs::path folder = file.parent_path();
  if (folder.empty()) folder = ".";
  const std::string prefix = file.filename().string() + ".tmp";
  int removed = 0;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // The suffix must be 1 to 9 characters long. So the digits are at most 999999999 and fit stoi
    // without overflow.
    if (name.size() <= prefix.size() || name.size() > prefix.size() + 9 || name.compare(0, prefix.size(), prefix) != 0) {
      continue;
    }
    const std::string digits = name.substr(prefix.size());
    if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    const int pid = std::stoi(digits);
    if (pid != ::getpid() && plat::ProcessExists(pid)) continue;  // a save going on now
    std::error_code rec;
    // Only regular files and symbolic links are removed. A folder with a matching name stays.
    if (!it->is_regular_file(rec) && !it->is_symlink(rec)) continue;
    if (fs::remove(it->path(), rec)) ++removed;
  }
  return removed;
}

std::string CXMLParse::GetAttribute(pugi::xml_node node, const std::string& name) {
  if (!node) return {};
  if (name.empty()) return NodeText(node);
  pugi::xml_attribute attr = node.attribute(name.c_str());
  return attr ? std::string(attr.value()) : std::string();
}

std::string CXMLParse::GetChildText(pugi::xml_node node, const std::string& name) {
  if (!node || name.empty()) return {};
  return NodeText(node.child(name.c_str()));
}

pugi::xml_node CXMLParse::AddChild(pugi::xml_node parent, const std::string& name, const std::string& text) {
  if (!m_doc || !parent || name.empty()) return {};
  pugi::xml_node child = parent.append_child(name.c_str());
  if (!child) return {};
  // An empty text adds no text node, so the element is written empty.
  if (!text.empty()) child.append_child(pugi::node_pcdata).set_value(text.c_str());
  return child;
}

int CXMLParse::SetText(pugi::xml_node node, const std::string& text) {
  if (!m_doc || !node) return 0;
  while (node.first_child()) node.remove_child(node.first_child());
  if (!text.empty()) node.append_child(pugi::node_pcdata).set_value(text.c_str());
  return 1;
}

}  // namespace upd
