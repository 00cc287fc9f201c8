#pragma once
// Base64 with the standard alphabet and "=" padding. Encoding is exact; decoding is lenient and
// never fails: peers send us malformed Base64 and the system reads it the same way every time
// (see Base64.cpp for what a malformed text decodes to).
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

// Text form: any bytes in, Base64 text out (no line breaks).
std::string Base64Encode(std::string_view bytes);
// Buffer form.
std::string Base64Encode(const void* data, std::size_t length);

// Text form: the decoded bytes.
std::string Base64Decode(std::string_view text);
// Buffer form: a new buffer holding the decoded bytes followed by one zero byte; `length` receives
// the number of decoded bytes (the zero byte is not counted).
std::unique_ptr<unsigned char[]> Base64Decode(std::string_view text, std::size_t& length);
