// The update server stand-in as a program, for the demo:
//   update_server [--host H] [--port N] [--root DIR] [--base /fp_upgrade/tollvane/]
//                 [--release DIR --version V [--exename X] [--content TEXT] [--must 0|1]]
// --root serves a folder as it is; --release packs every file below DIR (sub-folders become the
// listed paths) and publishes Version.xml, upgradeinfo.xml, FileList.xml and the packages.
// Files are also served under --base (the folder the installed Upgrade.xml names). Runs until
// interrupted.
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <thread>

#include "UpdateServer.h"

namespace {
volatile std::sig_atomic_t g_stop = 0;
void OnSignal(int) { g_stop = 1; }
}  // namespace

int main(int argc, char** argv) {
  std::string host = "127.0.0.1", root, releaseDir, base = "/fp_upgrade/tollvane/";
  int port = 18090;
  sim::UpdateServer::Release release;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::cerr << "missing value for " << arg << "\n";
        std::exit(2);
      }
      return argv[++i];
    };
    if (arg == "--host") host = next();
    else if (arg == "--port") port = std::atoi(next().c_str());
    else if (arg == "--root") root = next();
    else if (arg == "--base") base = next();
    else if (arg == "--release") releaseDir = next();
    else if (arg == "--version") release.version = next();
    else if (arg == "--exename") release.exename = next();
    else if (arg == "--content") release.content = next();
    else if (arg == "--must") release.must = next();
    else {
      std::cerr << "unknown option " << arg << "\n";
      return 2;
    }
  }
  sim::UpdateServer server;
  if (!root.empty()) server.ServeFolder(root);
  server.SetBasePath(base);
  if (!releaseDir.empty()) {
    namespace fs = std::filesystem;
    for (const auto& entry : fs::recursive_directory_iterator(releaseDir)) {
      if (!entry.is_regular_file()) continue;
      fs::path rel = fs::relative(entry.path(), releaseDir);
      std::string folder;
      for (const auto& part : rel.parent_path()) folder += part.string() + "\\";
      std::ifstream in(entry.path(), std::ios::binary);
      release.files.push_back({rel.filename().string(), folder,
                               std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()),
                               std::nullopt});
    }
    server.Publish(release);
  }
  if (server.Start(host, port) < 0) {
    std::cerr << "cannot listen on " << host << ":" << port << "\n";
    return 1;
  }
  std::signal(SIGINT, OnSignal);
  std::signal(SIGTERM, OnSignal);
  std::cout << "update server on http://" << host << ":" << server.Port() << "/" << std::endl;
  while (!g_stop) std::this_thread::sleep_for(std::chrono::milliseconds(200));
  server.Stop();
  return 0;
}
