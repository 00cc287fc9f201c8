// An ERP request once framed: the tag search reads any text, a coded element decodes to UTF-8 text
// with a GBK form or is refused with the decoder's own error, and the request as the day log shows
// it never holds the disk passwords inside a coded raw disk request.
#include <stdexcept>
#include <string>

#include "AppContext.h"
#include "Base64.h"
#include "Common.h"
#include "ErpDispatch.h"
#include "FuzzSupport.h"
#include "Gbk.h"

namespace {

constexpr char kPassword[] = "88888888";
constexpr char kKeyPassword[] = "12345678";

AppContext& Context() {
  static AppContext ctx;
  static const bool filled = [] {
    ctx.m_skp_kl = std::string(kPassword);
    ctx.m_skp_keypwd = std::string(kKeyPassword);
    return true;
  }();
  (void)filled;
  return ctx;
}

bool Decodes(const std::string& coded, std::string& text) {
  try {
    text = DecodeErpField(coded);
  } catch (const std::runtime_error&) {
    return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  fuzz::Begin();
  const std::string request(fuzz::AsText(data, size));

  for (const char* tag : {"id", "filename", "filedata", "data"}) {
    const std::string value = GetTagValue(request, tag);
    FUZZ_CHECK(value.size() <= request.size());
    if (!value.empty()) FUZZ_CHECK(request.find(value + "</" + tag + ">") != std::string::npos);
    std::string text;
    if (Decodes(value, text)) {
      std::string gbk;
      FUZZ_CHECK(plat::IsValidUtf8(text) && plat::Utf8ToGbk(text, gbk));
    }
  }

  const std::string logged = MaskErpRequestForLog(Context(), request);
  if (GetTagValue(request, "id") != "opapi") {
    FUZZ_CHECK(logged == request);
    return 0;
  }
  std::string raw;
  if (!Decodes(GetTagValue(request, "filename"), raw)) return 0;
  std::string shown;
  FUZZ_CHECK(Decodes(GetTagValue(logged, "filename"), shown));
  FUZZ_CHECK(shown.find(kPassword) == std::string::npos);
  FUZZ_CHECK(shown.find(kKeyPassword) == std::string::npos);
  return 0;
}
