// The GBK codec: a text converts whole or not at all (nothing half-converted), what converts is
// valid in the target encoding, and converting back gives the original.
#include "FuzzSupport.h"
#include "Gbk.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  fuzz::Begin();
  const std::string_view input = fuzz::AsText(data, size);

  std::string utf8;
  if (plat::GbkToUtf8(input, utf8)) {
    FUZZ_CHECK(plat::IsValidUtf8(utf8));
    std::string back;
    FUZZ_CHECK(plat::Utf8ToGbk(utf8, back));
    FUZZ_CHECK(back == input);
  } else {
    FUZZ_CHECK(utf8.empty());
    FUZZ_CHECK(plat::GbkToUtf8(input).empty());
  }

  std::string gbk;
  if (plat::Utf8ToGbk(input, gbk)) {
    FUZZ_CHECK(plat::IsValidUtf8(input));
    std::string back;
    FUZZ_CHECK(plat::GbkToUtf8(gbk, back));
    FUZZ_CHECK(back == input);
  } else {
    FUZZ_CHECK(gbk.empty());
    FUZZ_CHECK(plat::Utf8ToGbk(input).empty() || input.empty());
  }
  return 0;
}
