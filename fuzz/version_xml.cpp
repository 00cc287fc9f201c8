// The updater's Version.xml and Upgrade.xml, and the main program's reading of Version.xml and
// upgradeinfo.xml: any file gives a result, a server version only when the file names one, a
// program to restart that is a plain file name, and an offer only of a newer version.
//
// Input: the Version.xml bytes, then after a zero byte upgradeinfo.xml (also read as Upgrade.xml).
#include <string>

#include "FuzzSupport.h"
#include "UpdateCheck.h"
#include "UpdateEngine.h"

namespace {
constexpr char kProgramVersion[] = "1.0.3.27";
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  fuzz::Begin();
  const auto [version, info] = fuzz::SplitInput(fuzz::AsText(data, size), '\0');
  const std::filesystem::path app = fuzz::FreshFolder("version/UP_TEMP").parent_path();
  fuzz::WriteBytes(app / "UP_TEMP" / "Version.xml", version);
  fuzz::WriteBytes(app / "Upgrade.xml", info);

  upd::CUpdateEngine engine(app, "Upgrade");
  const int local = engine.LoadLocalConfig();
  FUZZ_CHECK(local == 0 || local == 1);
  const int rc = engine.ParseServerVersion();
  FUZZ_CHECK(rc == 1 || rc == 0 || rc == -8);
  FUZZ_CHECK(rc == 1 || !engine.GetMessage().empty());
  // A program to restart named by the server is a plain file name (the local Upgrade.xml is ours).
  FUZZ_CHECK(engine.RestartProgram() == engine.ProgramName() || upd::IsSafeFileName(engine.RestartProgram()));
  if (rc == 1) {
    FUZZ_CHECK(!engine.ServerVersion().empty());
    FUZZ_CHECK(engine.VersionComparison() >= 1 && engine.VersionComparison() <= 3);
    FUZZ_CHECK(!engine.BaseUrl().empty() && engine.BaseUrl().back() == '/');
  }

  const shell::UpdateDecision decision =
      shell::DecideUpdate(kProgramVersion, shell::UpdateFiles{std::string(version), std::string(info)});
  if (decision.offer) {
    FUZZ_CHECK(shell::CompareVersionText(decision.serverVersion, kProgramVersion) > 0);
    FUZZ_CHECK(version.find("<version>" + decision.serverVersion + "</version>") != std::string_view::npos);
  } else {
    FUZZ_CHECK(decision.must.empty() && decision.content.empty());
  }
  FUZZ_CHECK(fuzz::OnlyInside(fuzz::Scratch() / "work", app));
  return 0;
}
