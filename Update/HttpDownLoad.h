#pragma once
// Fetches one file from the update server over plain HTTP into a local file.
#include <filesystem>
#include <string>

#include "UpdateProgress.h"

namespace upd {

class CHttpDownLoad {
 public:
  CHttpDownLoad() = default;
  virtual ~CHttpDownLoad() = default;

  // True when the whole body was stored at `localPath` (replacing a file there); false with the
  // error text set. A 404 reply creates no file; any other status stores its body as it came.
  // With a progress bar and a known length, the bar shows the whole percentage received. Waiting
  // window messages are handled after every block through `pump` (the bar's when none is given).
  bool Download(const std::string& url, const std::filesystem::path& localPath, IUpdateProgress* progress,
                IUpdateProgress* pump = nullptr);
  std::string GetError() const { return m_error; }

  // Connect time-out of every download (ms).
  static constexpr long kConnectTimeoutMs = 5000;

 private:
  std::string m_error;
};

}  // namespace upd
