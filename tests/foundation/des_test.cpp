/*
 * Checks the DES component against published single-block answers, its building blocks, the
 * padding and hex text forms, how keys are cut to eight bytes, the stored default keys and, where
 * the tool exists, openssl's DES-ECB. Block tests set the key with MakeKey before DesData, while
 * the string methods take the key with each call.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <random>

#include "FndTestUtil.h"
#include "VeskDESComp.h"

namespace {

// Each pair of hex digits becomes one byte; an odd last digit is dropped because the loop needs
// i+1 in range, so "ABC" gives the single byte 0xAB.
std::string FromHex(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// Upper case, high nibble first, so byte 0x5A gives "5A"; the cipher column and EncryStrHex output
// are compared in this form.
std::string ToHex(const std::string& bytes) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

// Published single-block answers (key, plain, cipher).
TEST(TVeskDESComp, KnownAnswers) {
  const struct {
    const char* key;
    const char* plain;
    const char* cipher;
  } cases[] = {
      {"133457799BBCDFF1", "0123456789ABCDEF", "85E813540F0AB405"},
      {"0123456789ABCDEF", "4E6F772069732074", "3FA40E8A984D4815"},  // "Now is t"
      {"0101010101010101", "8000000000000000", "95F8A5E5DD31D900"},
      {"0101010101010101", "0000000000000001", "166B40B44ABA4BD6"},
      {"8001010101010101", "0000000000000000", "95A8D72813DAA94D"},
      {"0E329232EA6D0D73", "8787878787878787", "0000000000000000"},
  };
  TVeskDESComp des;
  for (const auto& c : cases) {
    const std::string key = FromHex(c.key);
    const std::string plain = FromHex(c.plain);
    // One block straight through the cipher, both ways.
    des.MakeKey(key);
    unsigned char out[8];
    unsigned char back[8];
    des.DesData(dmEncry, reinterpret_cast<const unsigned char*>(plain.data()), out);
    EXPECT_EQ(ToHex(std::string(reinterpret_cast<char*>(out), 8)), c.cipher) << c.key;
    des.DesData(dmDecry, out, back);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(back), 8), plain) << c.key;
    // The text form needs no padding for 8 bytes (a block ending in a zero byte is refused).
    if (plain.back() != '\0') {
      // With eight bytes of text the string form is one block, so its hex equals the raw block's
      // 16 digits.
      EXPECT_EQ(des.EncryStrHex(plain, key), c.cipher) << c.key;
      EXPECT_EQ(des.DecryStrHex(c.cipher, key), plain) << c.key;
    }
  }
}

TEST(TVeskDESComp, BuildingBlocks) {
  // Rotation of a 28-bit half keeps 28 bits.
  EXPECT_EQ(TVeskDESComp::CycleMove(0x8000001u, 1), 0x0000003u);
  // Bits 24 to 27 rotated by two: bits 26 and 27 wrap to 0 and 1, giving 0xC000003.
  EXPECT_EQ(TVeskDESComp::CycleMove(0xF000000u, 2), 0xC000003u);
  // IP and IP^-1 undo each other.
  const std::uint64_t block = 0x0123456789ABCDEFull;
  EXPECT_EQ(TVeskDESComp::ConversePermutation(TVeskDESComp::InitPermutation(block)), block);
  // First S-box, first row and column.
  EXPECT_EQ(TVeskDESComp::Si(0, 0), 14);
  // An input of 63, all six bits set, reads the last entry of the last box.
  EXPECT_EQ(TVeskDESComp::Si(7, 63), 11);
  // Worked example of the standard's key schedule (key 133457799BBCDFF1): K1.
  TVeskDESComp des;
  des.MakeKey(FromHex("133457799BBCDFF1"));
  // PC-1 drops the eight parity bits, so the expected value has 56 bits, 14 hex digits.
  EXPECT_EQ(TVeskDESComp::PermutationChoose1(0x133457799BBCDFF1ull), 0xF0CCAAF556678Full);
}

TEST(TVeskDESComp, PaddingAndLengths) {
  TVeskDESComp des;
  const std::string key = "kvbn@48207tallyx";
  const std::string nine = "123456789";
  const std::string hex = des.EncryStrHex(nine, key);
  EXPECT_EQ(hex.size(), 32u);
  EXPECT_EQ(des.EncryStr(nine, key).size(), 16u);
  EXPECT_EQ(des.DecryStrHex(hex, key), nine);
  EXPECT_EQ(des.EncryStr("", key), "");
  EXPECT_EQ(des.DecryStrHex("", key), "");

  // Trailing blanks survive; a trailing zero byte cannot be enciphered.
  EXPECT_EQ(des.DecryStr(des.EncryStr("pass  ", key), key), "pass  ");
  // Short blocks are filled with zero bytes and deciphering drops trailing zero bytes, so a text
  // ending in one could not come back whole and is refused instead.
  try {
    des.EncryStr(std::string("abc\0", 4), key);
    FAIL();
  } catch (const EDesError& e) {
    EXPECT_STREQ(e.what(), "Error: the last char is NULL char.");
  }
  // Zero bytes inside the text are fine.
  EXPECT_EQ(des.DecryStr(des.EncryStr(std::string("a\0b", 3), key), key), std::string("a\0b", 3));
  // Bytes beyond the last whole block are ignored when deciphering.
  const std::string raw = des.EncryStr("12345678", key);
  // raw is one block; the three extra bytes form no whole block and are dropped.
  EXPECT_EQ(des.DecryStr(raw + "xyz", key), "12345678");
}

TEST(TVeskDESComp, KeysUseTheirFirstEightBytes) {
  TVeskDESComp des;
  const std::string text = "抬头~备注~<ghdwmc>名称</ghdwmc>,";
  // Only a key's first eight bytes count.
  EXPECT_EQ(des.EncryStrHex(text, "kvbn@48207tallyx"), des.EncryStrHex(text, "kvbn@482"));
  EXPECT_EQ(des.EncryStrHex(text, "kvbn@482-other"), des.EncryStrHex(text, "kvbn@482"));
  // A shorter key acts as if filled with zero bytes to eight.
  EXPECT_EQ(des.EncryStrHex(text, "70853"), des.EncryStrHex(text, std::string("70853\0\0\0", 8)));
  EXPECT_NE(des.EncryStrHex(text, "70853"), des.EncryStrHex(text, "70854"));
  EXPECT_EQ(des.DecryStrHex(des.EncryStrHex(text, "70853"), "70853"), text);
  EXPECT_EQ(des.EncryStrHex("x", ""), des.EncryStrHex("x", std::string(8, '\0')));
}

TEST(TVeskDESComp, HexForm) {
  TVeskDESComp des;
  const std::string hex = des.EncryStrHex("password", "kvbn@48207tallyx");
  EXPECT_EQ(hex.find_first_not_of("0123456789ABCDEF"), std::string::npos);
  std::string lower = hex;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_EQ(des.DecryStrHex(lower, "kvbn@48207tallyx"), "password");
  // An odd last digit is ignored.
  EXPECT_EQ(des.DecryStrHex(hex + "A", "kvbn@48207tallyx"), "password");
  // Each holds a character that is no hex digit at a digit position: G, z, a space, a zero byte.
  for (const std::string& bad : std::vector<std::string>{"0G", "zz00", hex.substr(0, 14) + " 1", std::string("0\0", 2)}) {
    try {
      des.DecryStrHex(bad, "k");
      FAIL() << bad;
    } catch (const EDesError& e) {
      EXPECT_STREQ(e.what(), "Error: not a Hex String");
    }
  }
}

TEST(TVeskDESComp, StoredKeysAreSettingsWithTheOldDefaults) {
  EXPECT_EQ(DesPasswordKey(), "kvbn@48207tallyx");
  EXPECT_EQ(DesListKey(), "70853");
  SetDesListKey("other");
  EXPECT_EQ(DesListKey(), "other");
  SetDesListKey("70853");
}

// The same bytes through openssl's own DES, when the tool and its legacy provider are there.
TEST(TVeskDESComp, AgreesWithOpenssl) {
  if (std::system("openssl version >/dev/null 2>&1") != 0) GTEST_SKIP() << "openssl not installed";
  fndtest::ScratchDir dir;
  std::mt19937 rng(20240309);
  TVeskDESComp des;
  for (int round = 0; round < 12; ++round) {
    std::string key(8, '\0');
    for (char& c : key) c = static_cast<char>(rng());
    // One to 40 random bytes; a zero last byte is swapped for 'x' because EncryStr refuses it.
    std::string text(1 + rng() % 40, '\0');
    for (char& c : text) c = static_cast<char>(rng());
    if (text.back() == '\0') text.back() = 'x';
    std::string padded = text;
    // With -nopad openssl wants whole blocks, so the text is filled with zero bytes to a multiple
    // of eight, 9 bytes becoming 16; EncryStr must produce the same bytes.
    padded.resize((text.size() + 7) / 8 * 8, '\0');
    const auto in = dir.path() / "in.bin";
    const auto out = dir.path() / "out.bin";
    fndtest::WriteFile(in, padded);
    const std::string cmd = "openssl enc -des-ecb -nopad -provider legacy -provider default -K " + ToHex(key) +
                            " -in " + in.string() + " -out " + out.string() + " 2>/dev/null";
    // DES lives in openssl's legacy provider; where that is missing the command fails and the test
    // is skipped.
    if (std::system(cmd.c_str()) != 0) GTEST_SKIP() << "openssl without DES (legacy provider missing)";
    EXPECT_EQ(des.EncryStr(text, key), fndtest::ReadFile(out)) << "round " << round;
    EXPECT_EQ(des.DecryStr(fndtest::ReadFile(out), key), text);
  }
}

}  // namespace
