// The result files (".sk") and result documents the upload steps of Tollvane and Quellon read back:
// any file reads without harm, its coded elements decode to UTF-8 text or to nothing, and the
// documents built from what was read (upload document, invoice lines, FPKJ result) are made
// without failing.
#include <string>

#include "AppContext.h"
#include "FuzzSupport.h"
#include "Gbk.h"
#include "InvoiceDocs.h"
#include "SKUploadThread.h"
#include "XmlEX.h"

namespace {

AppContext& Context() {
  static AppContext ctx;
  static const bool filled = [] {
    ctx.m_nsrsbh = std::string("91110000MA00FUZZ01");
    ctx.m_nsrmc = std::string("测试公司");
    ctx.m_keyno = std::string("499000000001");
    return true;
  }();
  (void)filled;
  return ctx;
}

bool Utf8OrEmpty(const std::string& s) { return s.empty() || plat::IsValidUtf8(s); }

// A request that is "0" gives an inactive document, which refuses to be read (EXmlInactive); the
// callers in the upload and job-file steps catch it. Any other exception is a finding.
template <class Build>
void BuildOrRefuse(Build build) {
  try {
    (void)build();
  } catch (const EXmlInactive&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  fuzz::Begin();
  const std::filesystem::path file = fuzz::FreshFolder("sk") / "S1.sk";
  fuzz::WriteBytes(file, fuzz::AsText(data, size));

  SkResultFile sk;
  const bool loaded = sk.Load(file.string());
  FUZZ_CHECK(loaded == !sk.text.empty());
  if (!loaded) return 0;
  FUZZ_CHECK(plat::IsValidUtf8(sk.text));
  FUZZ_CHECK(Utf8OrEmpty(sk.answer) && Utf8OrEmpty(sk.ski) && Utf8OrEmpty(sk.inc));

  AppContext& ctx = Context();
  BuildOrRefuse([&] { return GetDataItem_DZFP_UpLoad(ctx, sk.inc); });
  BuildOrRefuse([&] { return GetDataItem_DZFP_UpLoad(ctx, sk.ski); });
  BuildOrRefuse([&] { return GetData_DZFPUpLoad(ctx, sk.ski, sk.answer, sk.inc); });
  const std::string result = MakeFPKJResult(ctx, sk.serial, sk.answer, "", "");
  FUZZ_CHECK(plat::IsValidUtf8(result));
  (void)MakeFPKJShortResult(sk.answer, "", "", "");
  return 0;
}
