// A pushed MQTT message: stored as at most one job file, inside the folder yun_file only, named
// after the message's serial (or, for a serial that cannot name its files, by the name kept for
// refused serials), holding "<data>" + Base64 of the body + "</data>" whose body decodes back to
// what was pushed; anything else (not UTF-8, no serial, another type) stores nothing.
#include <string>

#include "AppContext.h"
#include "Base64.h"
#include "Common.h"
#include "FuzzSupport.h"
#include "Gbk.h"
#include "MqttClient.h"
#include "Publicfunc.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  fuzz::Begin();
  const std::string message(fuzz::AsText(data, size));
  const std::filesystem::path folder = fuzz::FreshFolder("mqtt/yun_file");
  AppContext ctx;
  ctx.m_yunFilePath = folder.string() + "/";

  SavePushMessage(ctx, message);

  FUZZ_CHECK(fuzz::OnlyInside(fuzz::Scratch() / "work", folder));
  const std::vector<std::filesystem::path> files = fuzz::ListFolder(folder);
  FUZZ_CHECK(files.size() <= 1);
  if (files.empty()) return 0;

  FUZZ_CHECK(plat::IsValidUtf8(message) && message.rfind("01", 0) == 0);
  const std::string body = message.substr(2);
  const std::string serial = GetTagValue(body, "FPQQLSH");
  FUZZ_CHECK(!serial.empty());
  const bool ownName = IsSafeFileName(serial + ".txt") && serial.size() <= kMaxSerialNameBytes;
  FUZZ_CHECK(files[0].filename().string() == (ownName ? serial : RefusedSerialJobName(serial)) + ".txt");
  FUZZ_CHECK(files[0].parent_path() == folder);
  std::string stored = fuzz::ReadBytes(files[0]);
  if (stored.size() >= 2 && stored.compare(stored.size() - 2, 2, "\r\n") == 0) stored.resize(stored.size() - 2);
  FUZZ_CHECK(stored == "<data>" + Base64Encode(body) + "</data>");
  FUZZ_CHECK(Base64Decode(GetTagValue(stored, "data")) == body);
  return 0;
}
