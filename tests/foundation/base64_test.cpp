#include <gtest/gtest.h>

#include "Base64.h"

namespace {

TEST(Base64, EncodesTheStandardVectors) {
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [plain, coded] : cases) {
    EXPECT_EQ(Base64Encode(std::string_view(plain)), coded) << plain;
    EXPECT_EQ(Base64Encode(plain, std::char_traits<char>::length(plain)), coded) << plain;
    EXPECT_EQ(Base64Decode(std::string_view(coded)), plain) << coded;
  }
}

TEST(Base64, RoundTripsEveryByteValue) {
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  for (std::size_t n = 0; n <= all.size(); n += 37) {
    const std::string part = all.substr(0, n);
    const std::string coded = Base64Encode(part);
    EXPECT_EQ(coded.size(), (n + 2) / 3 * 4);
    EXPECT_EQ(Base64Decode(coded), part);
  }
}

// The lenient decoding rules, byte for byte.
TEST(Base64, DecodesMalformedTextTheFixedWay) {
  const std::string bytes = "\xF0\x0F\xAA\x55\x12\x34";
  const std::string coded = Base64Encode(bytes);  // "8A+qVRI0"
  ASSERT_EQ(coded, "8A+qVRI0");
  struct Case {
    std::string text;
    std::string bytes;
  };
  const Case cases[] = {
      // Missing padding is harmless.
      {"Zg", "f"},
      {"Zm8", "fo"},
      // A lone last character gives one byte with its two low bits set.
      {"Zm9vZ", std::string("foo") + static_cast<char>((25 << 2) | 3)},
      // "=" in the fourth place ends decoding, whatever follows.
      {"Zm8=Zm9v", "fo"},
      // "=" in the third place ends decoding too.
      {"Zg==Zm9v", "f"},
      // "=" in the first place of a group does not end decoding: 3 + 3 + 1 bytes.
      {"Zm9v=Zm9v", std::string("foo") + "\xFD\x99\xBD\xBF"},
      // Outside the alphabet in the first three places acts as 63 ...
      {"Zm9 ", std::string("f") + "o" + "\xFF"},
      {"!!!!", "\xFF\xFF\xFF"},
      // ... and in the fourth place turns the third byte into 0xFF.
      {"Zm9*", "fo\xFF"},
      // Bytes from 128 up count as outside the alphabet.
      {"Zm9\xC3", "fo\xFF"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Base64Decode(c.text), c.bytes) << c.text;
  }
}

TEST(Base64, LineBreaksAreCharactersNotSkipped) {
  const std::string plain = "0123456789abcdef";
  const std::string coded = Base64Encode(plain);  // 24 characters, 6 groups
  const std::string broken = coded.substr(0, 8) + "\r\n" + coded.substr(8);
  EXPECT_NE(Base64Decode(broken), plain);
  EXPECT_EQ(Base64Decode(coded), plain);
}

TEST(Base64, BufferFormCountsWithoutTheTrailingZero) {
  std::size_t length = 99;
  auto buffer = Base64Decode("Zm9vYg==", length);
  ASSERT_EQ(length, 4u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(buffer.get()), length), "foob");
  EXPECT_EQ(buffer[length], 0);

  auto empty = Base64Decode("", length);
  EXPECT_EQ(length, 0u);
  EXPECT_EQ(empty[0], 0);
}

}  // namespace
