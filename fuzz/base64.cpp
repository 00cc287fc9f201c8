// Base64: encoding is exact and decodes back; decoding is lenient, never fails, and reads every text
// the same way in both of its forms.
#include <cstring>

#include "Base64.h"
#include "FuzzSupport.h"

namespace {
constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  fuzz::Begin();
  const std::string_view input = fuzz::AsText(data, size);

  const std::string coded = Base64Encode(input);
  FUZZ_CHECK(coded == Base64Encode(data, size));
  FUZZ_CHECK(coded.size() == (size + 2) / 3 * 4);
  const std::size_t body = coded.find_first_not_of(kAlphabet);
  FUZZ_CHECK(body == std::string::npos || coded.find_first_not_of('=', body) == std::string::npos);
  FUZZ_CHECK(Base64Decode(coded) == input);

  const std::string bytes = Base64Decode(input);
  FUZZ_CHECK(bytes.size() <= (size * 3 + 3) / 4);
  std::size_t length = 0;
  const auto buffer = Base64Decode(input, length);
  FUZZ_CHECK(length == bytes.size());
  FUZZ_CHECK(std::memcmp(buffer.get(), bytes.data(), length) == 0 && buffer[length] == 0);

  // A text in the canonical form (alphabet only, whole groups) is exactly what its bytes encode to.
  if (size % 4 == 0 && input.find_first_not_of(kAlphabet) == std::string_view::npos)
    FUZZ_CHECK(Base64Encode(bytes) == input);
  return 0;
}
