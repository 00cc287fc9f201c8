/*
 * Encodes bytes to standard padded Base64 and decodes Base64 leniently. The encoder packs each
 * three bytes into 24 bits and emits four 6-bit alphabet indices, padding a last group of one or
 * two bytes with "==" or "=". The decoder looks every character up in a 256-entry table, never
 * rejects input, and stops at the first "=" in a group's third or fourth place.
 */
#include "Base64.h"

#include <array>
#include <cstring>

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Every byte outside the alphabet (the pad character, blanks, line breaks, bytes from 128 up)
// maps to -1; the decoder uses that value as it is, which is what makes it lenient.
constexpr std::array<int, 256> MakeDecodeTable() {
  std::array<int, 256> table{};
  for (int& v : table) v = -1;
  for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(kAlphabet[i])] = i;
  return table;
}
constexpr std::array<int, 256> kDecode = MakeDecodeTable();

// The unsigned cast keeps bytes from 128 up inside the table's 0 to 255 range.
int V(char c) { return kDecode[static_cast<unsigned char>(c)]; }

template <typename Out>
void Decode(std::string_view text, Out append) {
  const std::size_t n = text.size();
  std::size_t i = 0;
  // Worked example "TWFu": T=19, W=22, F=5 and u=46 give the bytes 77 ('M'), 97 ('a') and 110
  // ('n').
  while (i < n) {
    const int a = V(text[i]);
    // With one character left, b is -1 and (b >> 4) & 3 is 3, so a lone trailing character gives
    // one byte with its two low bits set.
    const int b = (i + 1 < n) ? V(text[i + 1]) : -1;
    append(static_cast<unsigned char>((a << 2) | ((b >> 4) & 3)));
    i += 2;
    if (i < n) {
      if (text[i] == '=') return;
      const int c = V(text[i]);
      append(static_cast<unsigned char>(((b << 4) & 0xF0) | ((c >> 2) & 0x0F)));
      i += 1;
      if (i < n) {
        if (text[i] == '=') return;
        const int d = V(text[i]);
        // d is deliberately not masked: a character outside the alphabet here gives 0xFF.
        append(static_cast<unsigned char>(((c << 6) & 0xC0) | d));
      }
      // This step runs whether or not a fourth character existed, so each full group advances the
      // index by four.
      i += 1;
    }
  }
}

}  // namespace

std::string Base64Encode(const void* data, std::size_t length) {
  const auto* p = static_cast<const unsigned char*>(data);
  std::string out;
  // Four characters for each started group of three bytes: a length of 4 reserves 8.
  out.reserve((length + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= length; i += 3) {
    const unsigned v = (p[i] << 16) | (p[i + 1] << 8) | p[i + 2];
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  const std::size_t rest = length - i;
  if (rest == 1) {
    const unsigned v = p[i] << 16;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.append("==");
  } else if (rest == 2) {
    const unsigned v = (p[i] << 16) | (p[i + 1] << 8);
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back('=');
  }
  return out;
}

std::string Base64Encode(std::string_view bytes) { return Base64Encode(bytes.data(), bytes.size()); }

std::string Base64Decode(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3 + 3);
  Decode(text, [&out](unsigned char b) { out.push_back(static_cast<char>(b)); });
  return out;
}

std::unique_ptr<unsigned char[]> Base64Decode(std::string_view text, std::size_t& length) {
  const std::string bytes = Base64Decode(text);
  length = bytes.size();
  // One extra byte holds the terminating zero, so an empty result still gets a one-byte buffer.
  auto buffer = std::make_unique<unsigned char[]>(length + 1);
  if (length > 0) std::memcpy(buffer.get(), bytes.data(), length);
  buffer[length] = 0;
  return buffer;
}
