// FileList.xml: a list is taken whole or refused whole (with a message); every entry taken names a
// file that lands inside the program folder and inside UP_TEMP.
#include <string>

#include "FuzzSupport.h"
#include "UpdateEngine.h"

namespace {

bool Below(const std::filesystem::path& path, const std::filesystem::path& folder) {
  const std::string p = path.lexically_normal().string();
  const std::string f = folder.lexically_normal().string() + "/";
  return p.size() > f.size() && p.compare(0, f.size(), f) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  fuzz::Begin();
  const std::filesystem::path app = fuzz::FreshFolder("filelist/UP_TEMP").parent_path();
  fuzz::WriteBytes(app / "UP_TEMP" / "FileList.xml", fuzz::AsText(data, size));

  upd::CUpdateEngine engine(app, "Upgrade");
  const int rc = engine.ReadFileList();
  FUZZ_CHECK(rc == 0 || rc == 1);
  if (rc == 0) {
    FUZZ_CHECK(engine.FileList().empty());
    FUZZ_CHECK(!engine.GetMessage().empty());
    return 0;
  }
  for (const upd::TFileInfo& entry : engine.FileList()) {
    FUZZ_CHECK(upd::IsSafeFileName(entry.name) && upd::IsSafeFolderPath(entry.path));
    const std::string local = entry.LocalName();
    FUZZ_CHECK(upd::IsSafeFileName(local));
    FUZZ_CHECK(Below(engine.InstalledPath(entry), app));
    FUZZ_CHECK(Below(engine.TempPath(entry), app / "UP_TEMP"));
  }
  return 0;
}
