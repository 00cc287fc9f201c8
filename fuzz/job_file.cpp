// Job files. Writing: a name from outside text either gives exactly one file, folder + name, whose
// text reads back, or nothing at all; never a file outside the folder. Reading: any file reads as
// the issuer reads a job (text, its coded data element, the serial inside) without harm.
//
// Input: the bytes of a job file to read; after a zero byte, "name\1text" of one write.
#include <string>

#include "BrInvoice.h"
#include "Common.h"
#include "FuzzSupport.h"
#include "Gbk.h"
#include "JobFiles.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  fuzz::Begin();
  const auto [jobBytes, write] = fuzz::SplitInput(fuzz::AsText(data, size), '\0');
  const auto [name, text] = fuzz::SplitInput(write, '\1');
  const std::filesystem::path folder = fuzz::FreshFolder("job/upload");

  // Reading a job file as the issuer does.
  const std::filesystem::path job = fuzz::InputFile("J1.txt");
  fuzz::WriteBytes(job, jobBytes);
  try {
    const std::string read = LoadTextFile(job.string());
    FUZZ_CHECK(plat::IsValidUtf8(read));
    const std::string request = GetTagValue(read, "data", 0);
    if (!request.empty()) {
      const std::string decoded = DecodeCloudField(request);
      FUZZ_CHECK(decoded.empty() || plat::IsValidUtf8(decoded));
      (void)GetTagValue(decoded, "FPQQLSH");
    }
  } catch (const std::runtime_error&) {
    // Unreadable or not text: the parser's own refusal.
  }

  // Writing one.
  const int rc = WriteFileAtomic(folder.string() + "/", std::string(name), std::string(text), true, false);
  FUZZ_CHECK(fuzz::OnlyInside(fuzz::Scratch() / "work", folder));
  const std::vector<std::filesystem::path> files = fuzz::ListFolder(folder);
  if (rc != 0) {
    FUZZ_CHECK(files.empty());
    return 0;
  }
  FUZZ_CHECK(files.size() == 1 && files[0].filename().string() == std::string(name));
  std::string gbk;
  FUZZ_CHECK(plat::Utf8ToGbk(text, gbk));
  FUZZ_CHECK(fuzz::ReadBytes(files[0]) == (text.empty() ? gbk : gbk + "\r\n"));
  return 0;
}
