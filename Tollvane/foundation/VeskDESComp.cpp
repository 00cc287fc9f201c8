/*
 * Implements single DES over byte strings. Every public string method runs through Crypt, which
 * locks the object, rebuilds the round keys with MakeKey and feeds each 8-byte block to DesData.
 * DesData runs sixteen Feistel rounds, each calling Encry, which combines Expand, the S-boxes (Si)
 * and Permutation. Every permutation step is Permute over one of the standard's tables, and the
 * hex methods wrap EncryStr and DecryStr.
 */
#include "VeskDESComp.h"

#include <mutex>

namespace {

// Tables of the standard, positions counted from 1 at the most significant input bit.
constexpr int kIP[64] = {58, 50, 42, 34, 26, 18, 10, 2, 60, 52, 44, 36, 28, 20, 12, 4,
                         62, 54, 46, 38, 30, 22, 14, 6, 64, 56, 48, 40, 32, 24, 16, 8,
                         57, 49, 41, 33, 25, 17, 9,  1, 59, 51, 43, 35, 27, 19, 11, 3,
                         61, 53, 45, 37, 29, 21, 13, 5, 63, 55, 47, 39, 31, 23, 15, 7};
constexpr int kIPInv[64] = {40, 8, 48, 16, 56, 24, 64, 32, 39, 7, 47, 15, 55, 23, 63, 31,
                            38, 6, 46, 14, 54, 22, 62, 30, 37, 5, 45, 13, 53, 21, 61, 29,
                            36, 4, 44, 12, 52, 20, 60, 28, 35, 3, 43, 11, 51, 19, 59, 27,
                            34, 2, 42, 10, 50, 18, 58, 26, 33, 1, 41, 9,  49, 17, 57, 25};
constexpr int kE[48] = {32, 1,  2,  3,  4,  5,  4,  5,  6,  7,  8,  9,  8,  9,  10, 11,
                        12, 13, 12, 13, 14, 15, 16, 17, 16, 17, 18, 19, 20, 21, 20, 21,
                        22, 23, 24, 25, 24, 25, 26, 27, 28, 29, 28, 29, 30, 31, 32, 1};
constexpr int kP[32] = {16, 7, 20, 21, 29, 12, 28, 17, 1,  15, 23, 26, 5,  18, 31, 10,
                        2,  8, 24, 14, 32, 27, 3,  9,  19, 13, 30, 6,  22, 11, 4,  25};
constexpr int kPC1[56] = {57, 49, 41, 33, 25, 17, 9,  1,  58, 50, 42, 34, 26, 18,
                          10, 2,  59, 51, 43, 35, 27, 19, 11, 3,  60, 52, 44, 36,
                          63, 55, 47, 39, 31, 23, 15, 7,  62, 54, 46, 38, 30, 22,
                          14, 6,  61, 53, 45, 37, 29, 21, 13, 5,  28, 20, 12, 4};
constexpr int kPC2[48] = {14, 17, 11, 24, 1,  5,  3,  28, 15, 6,  21, 10, 23, 19, 12, 4,
                          26, 8,  16, 7,  27, 20, 13, 2,  41, 52, 31, 37, 47, 55, 30, 40,
                          51, 45, 33, 48, 44, 49, 39, 56, 34, 53, 46, 42, 50, 36, 29, 32};
constexpr int kShifts[16] = {1, 1, 2, 2, 2, 2, 2, 2, 1, 2, 2, 2, 2, 2, 2, 1};
constexpr int kS[8][64] = {
    {14, 4,  13, 1, 2,  15, 11, 8,  3,  10, 6,  12, 5,  9,  0, 7,  0, 15, 7,  4,  14, 2,
     13, 1,  10, 6, 12, 11, 9,  5,  3,  8,  4,  1,  14, 8,  13, 6, 2, 11, 15, 12, 9,  7,
     3,  10, 5,  0, 15, 12, 8,  2,  4,  9,  1,  7,  5,  11, 3,  14, 10, 0, 6,  13},
    {15, 1,  8,  14, 6,  11, 3,  4,  9,  7, 2,  13, 12, 0, 5,  10, 3, 13, 4,  7,  15, 2,
     8,  14, 12, 0,  1,  10, 6,  9,  11, 5, 0,  14, 7,  11, 10, 4, 13, 1, 5,  8,  12, 6,
     9,  3,  2,  15, 13, 8,  10, 1,  3,  15, 4,  2,  11, 6,  7,  12, 0,  5, 14, 9},
    {10, 0,  9,  14, 6,  3,  15, 5,  1,  13, 12, 7,  11, 4,  2,  8,  13, 7,  0,  9,  3,  4,
     6,  10, 2,  8,  5,  14, 12, 11, 15, 1,  13, 6,  4,  9,  8,  15, 3,  0,  11, 1,  2,  12,
     5,  10, 14, 7,  1,  10, 13, 0,  6,  9,  8,  7,  4,  15, 14, 3,  11, 5,  2,  12},
    {7,  13, 14, 3,  0,  6,  9,  10, 1,  2,  8,  5,  11, 12, 4,  15, 13, 8,  11, 5,  6,  15,
     0,  3,  4,  7,  2,  12, 1,  10, 14, 9,  10, 6,  9,  0,  12, 11, 7,  13, 15, 1,  3,  14,
     5,  2,  8,  4,  3,  15, 0,  6,  10, 1,  13, 8,  9,  4,  5,  11, 12, 7,  2,  14},
    {2,  12, 4,  1,  7,  10, 11, 6,  8,  5,  3,  15, 13, 0,  14, 9,  14, 11, 2,  12, 4,  7,
     13, 1,  5,  0,  15, 10, 3,  9,  8,  6,  4,  2,  1,  11, 10, 13, 7,  8,  15, 9,  12, 5,
     6,  3,  0,  14, 11, 8,  12, 7,  1,  14, 2,  13, 6,  15, 0,  9,  10, 4,  5,  3},
    {12, 1,  10, 15, 9, 2,  6,  8,  0,  13, 3,  4,  14, 7,  5,  11, 10, 15, 4,  2,  7,  12,
     9,  5,  6,  1,  13, 14, 0,  11, 3,  8,  9,  14, 15, 5,  2,  8,  12, 3,  7,  0,  4,  10,
     1,  13, 11, 6,  4,  3,  2,  12, 9,  5,  15, 10, 11, 14, 1,  7,  6,  0,  8,  13},
    {4,  11, 2,  14, 15, 0,  8,  13, 3,  12, 9,  7,  5,  10, 6,  1,  13, 0,  11, 7,  4,  9,
     1,  10, 14, 3,  5,  12, 2,  15, 8,  6,  1,  4,  11, 13, 12, 3,  7,  14, 10, 15, 6,  8,
     0,  5,  9,  2,  6,  11, 13, 8,  1,  4,  10, 7,  9,  5,  0,  15, 14, 2,  3,  12},
    {13, 2,  8,  4,  6,  15, 11, 1,  10, 9,  3,  14, 5,  0,  12, 7,  1,  15, 13, 8,  10, 3,
     7,  4,  12, 5,  6,  11, 0,  14, 9,  2,  7,  11, 4,  1,  9,  12, 14, 2,  0,  6,  10, 13,
     15, 3,  5,  8,  2,  1,  14, 7,  4,  10, 8,  13, 15, 12, 9,  0,  3,  5,  6,  11}};

// Output bit k (from the top of an `outBits` wide result) is input bit table[k] of an `inBits`
// wide value, both counted from 1 at the most significant bit.
template <std::size_t N>
std::uint64_t Permute(std::uint64_t in, int inBits, const int (&table)[N]) {
  // Bits are appended from the top down, so the first table entry ends in the most significant of
  // N output bits; an entry of 1 picks in >> (inBits - 1), the input's top bit.
  std::uint64_t out = 0;
  for (std::size_t k = 0; k < N; ++k) {
    out = (out << 1) | ((in >> (inBits - table[k])) & 1u);
  }
  return out;
}

// One mutex guards both stored keys; the getters return copies, so a caller keeps a consistent key
// even if a setter runs afterwards.
std::mutex g_keyMutex;
std::string g_passwordKey = "kvbn@48207tallyx";
std::string g_listKey = "70853";

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

std::string DesPasswordKey() {
  std::lock_guard<std::mutex> lock(g_keyMutex);
  return g_passwordKey;
}
void SetDesPasswordKey(const std::string& key) {
  std::lock_guard<std::mutex> lock(g_keyMutex);
  g_passwordKey = key;
}
std::string DesListKey() {
  std::lock_guard<std::mutex> lock(g_keyMutex);
  return g_listKey;
}
void SetDesListKey(const std::string& key) {
  std::lock_guard<std::mutex> lock(g_keyMutex);
  g_listKey = key;
}

std::uint64_t TVeskDESComp::InitPermutation(std::uint64_t block) { return Permute(block, 64, kIP); }
std::uint64_t TVeskDESComp::ConversePermutation(std::uint64_t block) { return Permute(block, 64, kIPInv); }
std::uint64_t TVeskDESComp::Expand(std::uint32_t half) { return Permute(half, 32, kE); }
std::uint32_t TVeskDESComp::Permutation(std::uint32_t value) {
  return static_cast<std::uint32_t>(Permute(value, 32, kP));
}

int TVeskDESComp::Si(int box, int six) {
  // Row from the outer bits, column from the inner four.
  const int row = ((six & 0x20) >> 4) | (six & 1);
  // Example: six = 33 (binary 100001) gives row 3 and column 0, so entry 48 of the box.
  const int col = (six >> 1) & 0x0F;
  // box & 7 keeps the index inside the eight boxes, so box 9 reads box 1.
  return kS[box & 7][row * 16 + col];
}

std::uint64_t TVeskDESComp::PermutationChoose1(std::uint64_t key) { return Permute(key, 64, kPC1); }
std::uint64_t TVeskDESComp::PermutationChoose2(std::uint64_t cd) { return Permute(cd, 56, kPC2); }

std::uint32_t TVeskDESComp::CycleMove(std::uint32_t half28, int count) {
  half28 &= 0x0FFFFFFFu;
  // Counts of 28 or more wrap, and the final mask drops bits shifted past bit 27: rotating
  // 0x8000001 by 1 gives 0x0000003, the top bit moving to the bottom.
  count %= 28;
  return ((half28 << count) | (half28 >> (28 - count))) & 0x0FFFFFFFu;
}

void TVeskDESComp::MakeKey(std::string_view key) {
  std::uint64_t k = 0;
  for (int i = 0; i < 8; ++i) {
    // Key bytes fill the 64-bit value from the top and missing bytes are zero, so key "ab" gives
    // 0x6162000000000000; bytes past the eighth are ignored.
    const unsigned char b = i < static_cast<int>(key.size()) ? static_cast<unsigned char>(key[i]) : 0;
    k = (k << 8) | b;
  }
  const std::uint64_t cd = PermutationChoose1(k);
  std::uint32_t c = static_cast<std::uint32_t>(cd >> 28) & 0x0FFFFFFFu;
  std::uint32_t d = static_cast<std::uint32_t>(cd) & 0x0FFFFFFFu;
  for (int round = 0; round < 16; ++round) {
    c = CycleMove(c, kShifts[round]);
    d = CycleMove(d, kShifts[round]);
    const std::uint64_t sub = PermutationChoose2((static_cast<std::uint64_t>(c) << 28) | d);
    // Each 48-bit round key is stored as six bytes, most significant first: b = 0 takes bits
    // 47..40.
    for (int b = 0; b < 6; ++b) subKeys_[round][b] = static_cast<unsigned char>(sub >> (40 - 8 * b));
  }
}

std::uint32_t TVeskDESComp::Encry(std::uint32_t right, int round) const {
  std::uint64_t sub = 0;
  // Reassembles the six stored bytes into the 48-bit round key MakeKey split; without a prior
  // MakeKey every round key is zero.
  for (int b = 0; b < 6; ++b) sub = (sub << 8) | subKeys_[round][b];
  const std::uint64_t x = Expand(right) ^ sub;
  std::uint32_t s = 0;
  for (int box = 0; box < 8; ++box) {
    // Box 0 reads the top six bits (x >> 42) and each later box the next six down; their 4-bit
    // results are joined in the same order into 32 bits before P.
    const int six = static_cast<int>((x >> (42 - 6 * box)) & 0x3F);
    s = (s << 4) | static_cast<std::uint32_t>(Si(box, six));
  }
  return Permutation(s);
}

void TVeskDESComp::DesData(TDesMode mode, const unsigned char in[8], unsigned char out[8]) const {
  std::uint64_t block = 0;
  // The first input byte becomes the most significant byte of the block, matching the standard's
  // bit 1.
  for (int i = 0; i < 8; ++i) block = (block << 8) | in[i];
  block = InitPermutation(block);
  std::uint32_t l = static_cast<std::uint32_t>(block >> 32);
  std::uint32_t r = static_cast<std::uint32_t>(block);
  for (int i = 0; i < 16; ++i) {
    // Decryption is the same network with the round keys taken in reverse order, 15 down to 0.
    const int round = mode == dmEncry ? i : 15 - i;
    // Feistel step: the new right half is the old left XOR f(right, key), and the old right
    // becomes the left.
    const std::uint32_t next = l ^ Encry(r, round);
    l = r;
    r = next;
  }
  // The halves are swapped once more before the final permutation.
  block = ConversePermutation((static_cast<std::uint64_t>(r) << 32) | l);
  for (int i = 7; i >= 0; --i) {
    out[i] = static_cast<unsigned char>(block);
    block >>= 8;
  }
}

std::string TVeskDESComp::Crypt(TDesMode mode, std::string_view data, std::string_view key) {
  // The lock covers the key schedule and all blocks, since subKeys_ is a member that a concurrent
  // call would overwrite mid-run.
  std::lock_guard<std::mutex> lock(mutex_);
  MakeKey(key);
  std::string out;
  out.reserve(data.size() + 8);
  unsigned char in[8];
  unsigned char res[8];
  // A 10-byte input runs two blocks, the second with six zero bytes, giving 16 bytes; empty data
  // gives an empty result.
  for (std::size_t pos = 0; pos < data.size(); pos += 8) {
    // Encryption pads the last block with zero bytes; decryption only sees whole blocks.
    for (int i = 0; i < 8; ++i) {
      in[i] = pos + i < data.size() ? static_cast<unsigned char>(data[pos + i]) : 0;
    }
    DesData(mode, in, res);
    out.append(reinterpret_cast<const char*>(res), 8);
  }
  return out;
}

std::string TVeskDESComp::EncryStr(std::string_view text, std::string_view key) {
  // A trailing zero byte could not be told from the padding when deciphering.
  if (!text.empty() && text.back() == '\0') throw EDesError("Error: the last char is NULL char.");
  return Crypt(dmEncry, text, key);
}

std::string TVeskDESComp::DecryStr(std::string_view cipher, std::string_view key) {
  // Bytes past whole blocks are dropped, so a 17-byte cipher deciphers only its first 16; every
  // trailing zero byte is then stripped, which is why EncryStr refuses texts ending in one.
  std::string plain = Crypt(dmDecry, cipher.substr(0, cipher.size() / 8 * 8), key);
  while (!plain.empty() && plain.back() == '\0') plain.pop_back();
  return plain;
}

std::string TVeskDESComp::EncryStrHex(std::string_view text, std::string_view key) {
  static const char kHex[] = "0123456789ABCDEF";
  const std::string raw = EncryStr(text, key);
  std::string hex;
  hex.reserve(raw.size() * 2);
  // Each cipher byte becomes two upper-case digits, high nibble first: 0x3A gives "3A", so 16
  // cipher bytes make 32 characters.
  for (unsigned char b : raw) {
    hex.push_back(kHex[b >> 4]);
    hex.push_back(kHex[b & 15]);
  }
  return hex;
}

std::string TVeskDESComp::DecryStrHex(std::string_view hex, std::string_view key) {
  std::string raw;
  raw.reserve(hex.size() / 2);
  // Pairs are read while two digits remain, so an odd last digit is skipped; lower-case and
  // upper-case digits both count.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    const int hi = HexDigit(hex[i]);
    const int lo = HexDigit(hex[i + 1]);
    // A bad digit throws before any deciphering, so no partial text is returned.
    if (hi < 0 || lo < 0) throw EDesError("Error: not a Hex String");
    raw.push_back(static_cast<char>((hi << 4) | lo));
  }
  return DecryStr(raw, key);
}
