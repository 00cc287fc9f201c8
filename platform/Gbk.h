#pragma once
// The one place where text crosses between UTF-8 (inside the programs) and GBK / code page 936
// (INI files, logs, job files, the ERP socket, the vendors' libraries, XML files that declare GBK).
#include <string>
#include <string_view>

namespace plat {

// Both return false and leave `out` empty when the input is not valid in its encoding;
// callers log and refuse such text instead of writing an empty or garbled result.
bool GbkToUtf8(std::string_view gbk, std::string& out);
bool Utf8ToGbk(std::string_view utf8, std::string& out);

// Convenience forms for text already known to be good: invalid input gives "".
std::string GbkToUtf8(std::string_view gbk);
std::string Utf8ToGbk(std::string_view utf8);

bool IsValidUtf8(std::string_view text);

// UTF-16 in either byte order (no byte-order mark; the caller has taken it off or adds it) and
// ISO-8859-1, for XML files that come in those encodings. Same contract as above: false and an
// empty `out` for input that is not valid in its encoding (an odd byte count, a surrogate without
// its pair, malformed UTF-8) or a character that has no form in the target encoding.
bool Utf16ToUtf8(std::string_view utf16, bool bigEndian, std::string& out);
bool Utf8ToUtf16(std::string_view utf8, bool bigEndian, std::string& out);
bool Latin1ToUtf8(std::string_view latin1, std::string& out);
bool Utf8ToLatin1(std::string_view utf8, std::string& out);

}  // namespace plat
