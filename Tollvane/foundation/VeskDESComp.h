#pragma once
// Single DES (the Data Encryption Standard) in ECB mode over byte strings, with zero-byte padding
// and an upper-case hexadecimal text form. It protects the stored cloud password and the saved
// pending-title list; both sides of each stored text use the same key.
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>

enum TDesMode { dmEncry = 0, dmDecry = 1 };

// Raised for a text that ends in a zero byte ("Error: the last char is NULL char.") and for a hex
// text with a character outside the hex digits ("Error: not a Hex String").
class EDesError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The keys of the two stored texts. They are settings: the defaults are the values every
// installation has used, and a program may set others at start-up (both programs must agree).
std::string DesPasswordKey();  // the cloud password in the program INI
void SetDesPasswordKey(const std::string& key);
std::string DesListKey();  // the pending-title save file
void SetDesListKey(const std::string& key);

class TVeskDESComp {
 public:
  // A key text shorter than 8 bytes is padded with zero bytes; only its first 8 bytes are used.
  std::string EncryStr(std::string_view text, std::string_view key);
  std::string DecryStr(std::string_view cipher, std::string_view key);  // trailing zero bytes removed
  std::string EncryStrHex(std::string_view text, std::string_view key);
  std::string DecryStrHex(std::string_view hex, std::string_view key);  // an odd last digit is ignored

  // The standard's steps. Blocks are 64-bit numbers whose most significant bit is bit 1 of the
  // standard (the high bit of the first byte).
  static std::uint64_t InitPermutation(std::uint64_t block);      // IP
  static std::uint64_t ConversePermutation(std::uint64_t block);  // IP^-1
  static std::uint64_t Expand(std::uint32_t half);                // E: 32 -> 48 bits
  static std::uint32_t Permutation(std::uint32_t value);          // P
  static int Si(int box, int six);                                // S-box `box` (0..7), 6 bits -> 4 bits
  static std::uint64_t PermutationChoose1(std::uint64_t key);     // PC-1: 64 -> 56 bits
  static std::uint64_t PermutationChoose2(std::uint64_t cd);      // PC-2: 56 -> 48 bits
  static std::uint32_t CycleMove(std::uint32_t half28, int count);  // left rotation of 28 bits
  void MakeKey(std::string_view key);                             // the 16 round keys
  std::uint32_t Encry(std::uint32_t right, int round) const;      // f(R, K[round]), round 0..15
  void DesData(TDesMode mode, const unsigned char in[8], unsigned char out[8]) const;

 private:
  std::string Crypt(TDesMode mode, std::string_view data, std::string_view key);

  std::mutex mutex_;                // one call at a time shares the key schedule
  unsigned char subKeys_[16][6]{};  // 48-bit round keys, 6 bytes each
};
