/*
 * Tests plat::Registry, which keeps its values under the folder named by TV_REGISTRY_ROOT, and
 * plat::DynLib. The registry fixture makes a fresh temporary folder with mkdtemp, points the
 * variable at a "registry" subfolder that the writes must create, and removes everything
 * afterwards. The registry tests check case-insensitive lookups, separate hives, values that
 * round-trip exactly, and refusal of keys that would leave the root. The DynLib tests load a
 * fixture library by Linux or Windows-style names, bind its exports, report failures through
 * LastError and unload only once across a move.
 */
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "DynLib.h"
#include "Registry.h"

namespace fs = std::filesystem;

namespace {

const std::string kPmkpKey = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\pmkp.exe";
const std::string kHelpDirKey = "SOFTWARE\\Classes\\TypeLib\\{44F5310A-036D-489C-8B79-E432A4A8A550}\\1.0\\HELPDIR";

class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "plat-reg-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place, so the writable buffer from data() receives the real
    // name; nullptr means no folder was made.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    base_ = tmpl;
    root_ = base_ / "registry";
    ::setenv("TV_REGISTRY_ROOT", root_.c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("TV_REGISTRY_ROOT");
    std::error_code ec;
    // The error_code overload keeps a failed cleanup from throwing out of TearDown.
    fs::remove_all(base_, ec);
  }
  fs::path base_;
  fs::path root_;
};

TEST_F(RegistryTest, ValuesAreFoundWithoutRegardToCase) {
  using plat::RegRoot;
  EXPECT_EQ(plat::Registry::Root(), root_);
  ASSERT_TRUE(plat::Registry::WriteString(RegRoot::LocalMachine, kPmkpKey, "Path", "/opt/金税盘/bin"));
  ASSERT_TRUE(plat::Registry::WriteString(RegRoot::LocalMachine, kHelpDirKey, "", "/opt/maker soft"));

  std::string upper = kPmkpKey;
  // The cast to unsigned char keeps toupper defined for bytes above 127.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(plat::Registry::ReadString(RegRoot::LocalMachine, upper, "PATH"), "/opt/金税盘/bin");
  // A leading and a trailing backslash on the key are ignored when reading.
  EXPECT_EQ(plat::Registry::ReadString(RegRoot::LocalMachine, "\\" + kPmkpKey + "\\", "path"), "/opt/金税盘/bin");
  EXPECT_EQ(plat::Registry::ReadString(RegRoot::LocalMachine, kHelpDirKey, ""), "/opt/maker soft");
  // An intermediate key counts as existing although only deeper keys were written.
  EXPECT_TRUE(plat::Registry::KeyExists(RegRoot::LocalMachine, "software\\classes\\typelib"));

  // Missing values and keys, and the other hive.
  EXPECT_EQ(plat::Registry::ReadString(RegRoot::LocalMachine, kPmkpKey, ""), std::nullopt);
  EXPECT_EQ(plat::Registry::ReadString(RegRoot::LocalMachine, kHelpDirKey, "Other"), std::nullopt);
  EXPECT_EQ(plat::Registry::ReadString(RegRoot::LocalMachine, kPmkpKey + "\\sub", "Path"), std::nullopt);
  EXPECT_EQ(plat::Registry::ReadString(RegRoot::CurrentUser, kPmkpKey, "Path"), std::nullopt);
  EXPECT_FALSE(plat::Registry::KeyExists(RegRoot::CurrentUser, kPmkpKey));
  EXPECT_FALSE(plat::Registry::KeyExists(RegRoot::LocalMachine, "SOFTWARE\\Nothing"));

  // Values come back exactly: blanks, quotes and an empty text included; a rewrite replaces.
  for (const std::string v : {"  spaced  ", "\"C:\\quoted path\"", "'single'", "", "a=b;c"}) {
    ASSERT_TRUE(plat::Registry::WriteString(RegRoot::CurrentUser, "Software\\Test", "v", v));
    EXPECT_EQ(plat::Registry::ReadString(RegRoot::CurrentUser, "software\\test", "V"), v);
  }
}

TEST_F(RegistryTest, KeysCannotLeaveTheRoot) {
  using plat::RegRoot;
  ASSERT_TRUE(plat::Registry::WriteString(RegRoot::LocalMachine, "SOFTWARE\\Inside", "x", "1"));
  // Any "." or ".." part is refused, even one that would stay inside the root, as are forward
  // slashes, an empty key and a key made only of separators.
  const std::string bad[] = {"..\\..\\escape", "SOFTWARE\\..\\..\\..\\escape", "SOFTWARE\\.\\x",
                             "SOFTWARE/../../escape", "", "\\\\"};
  for (const auto& key : bad) {
    EXPECT_FALSE(plat::Registry::WriteString(RegRoot::LocalMachine, key, "x", "1")) << key;
    EXPECT_EQ(plat::Registry::ReadString(RegRoot::LocalMachine, key, "x"), std::nullopt) << key;
    EXPECT_FALSE(plat::Registry::KeyExists(RegRoot::LocalMachine, key)) << key;
  }
  EXPECT_FALSE(fs::exists(base_ / "escape"));
  // Nothing may appear beside the temporary folder either, two levels above the root.
  EXPECT_FALSE(fs::exists(root_.parent_path().parent_path() / "escape"));
  // Value names an INI key cannot hold, and line breaks in a value.
  EXPECT_FALSE(plat::Registry::WriteString(RegRoot::LocalMachine, "SOFTWARE\\Inside", "a=b", "1"));
  EXPECT_FALSE(plat::Registry::WriteString(RegRoot::LocalMachine, "SOFTWARE\\Inside", "@", "1"));
  EXPECT_FALSE(plat::Registry::WriteString(RegRoot::LocalMachine, "SOFTWARE\\Inside", "x", "1\r\n@=2"));
  // A value with a line break is refused whole, so no default value was slipped in and "x" keeps
  // "1".
  EXPECT_EQ(plat::Registry::ReadString(RegRoot::LocalMachine, "SOFTWARE\\Inside", ""), std::nullopt);
  EXPECT_EQ(plat::Registry::ReadString(RegRoot::LocalMachine, "SOFTWARE\\Inside", "x"), "1");
}

using EchoFn = const char* (*)(const char*);
using AddFn = int (*)(int, int);

const fs::path kFixtureDir = PLAT_FIXTURE_DIR;

TEST(DynLib, LoadsByWindowsOrLinuxNameAndBindsExports) {
  struct Case {
    const char* what;
    fs::path library;
  };
  // All four names must reach the same libPlatFixture.so: a "lib" prefix and ".so" suffix replace
  // ".dll" in any case, backslashes act as separators, and a bare name is looked for in the
  // program folder.
  const Case cases[] = {
      {"full Linux path", kFixtureDir / "libPlatFixture.so"},
      {"Windows name in a folder", kFixtureDir / "PlatFixture.DLL"},
      {"Windows separators", fs::path(kFixtureDir.string() + "\\PlatFixture.dll")},
      {"plain name from the program folder", "PlatFixture.dll"},
  };
  for (const auto& c : cases) {
    plat::DynLib lib(c.library);
    ASSERT_TRUE(lib.IsLoaded()) << c.what << ": " << lib.LastError();
    EXPECT_EQ(fs::canonical(lib.Path()), fs::canonical(kFixtureDir / "libPlatFixture.so")) << c.what;
    auto echo = lib.Bind<EchoFn>("FixtureEcho");
    auto add = lib.Bind<AddFn>("FixtureAdd");
    ASSERT_NE(echo, nullptr) << c.what;
    ASSERT_NE(add, nullptr) << c.what;
    // The bytes must come back unchanged after the "echo:" prefix, so exports receive raw byte
    // strings.
    EXPECT_STREQ(echo("\xBF\xAA\xC6\xB1"), "echo:\xBF\xAA\xC6\xB1");
    EXPECT_EQ(add(40, 2), 42);
  }
}

TEST(DynLib, MissingExportLeavesTheLibraryLoaded) {
  plat::DynLib lib(kFixtureDir / "PlatFixture.dll");
  ASSERT_TRUE(lib.IsLoaded());
  // A failed Bind returns nullptr but leaves the library loaded, names the symbol in LastError,
  // and other exports stay reachable through Symbol.
  EXPECT_EQ(lib.Bind<EchoFn>("HttpSend"), nullptr);
  EXPECT_TRUE(lib.IsLoaded());
  EXPECT_NE(lib.LastError().find("HttpSend"), std::string::npos) << lib.LastError();
  EXPECT_NE(lib.Symbol("FixtureAdd"), nullptr);
}

TEST(DynLib, MissingLibraryIsReportedNotFatal) {
  // A missing full path, a missing bare name and an empty path each leave the object unloaded with
  // a message, and Symbol on it gives nullptr.
  for (const fs::path& missing : {kFixtureDir / "NoSuchLib.dll", fs::path("NoSuchLib.dll"), fs::path()}) {
    plat::DynLib lib(missing);
    EXPECT_FALSE(lib.IsLoaded()) << missing;
    EXPECT_FALSE(lib.LastError().empty()) << missing;
    EXPECT_EQ(lib.Symbol("FixtureAdd"), nullptr);
  }
  plat::DynLib lib(kFixtureDir / "NoSuchLib.dll");
  // The message names the mapped Linux file name, not the Windows one asked for.
  EXPECT_NE(lib.LastError().find("libNoSuchLib.so"), std::string::npos) << lib.LastError();
}

TEST(DynLib, DestructorAndMoveUnloadExactlyOnce) {
  const fs::path file = kFixtureDir / "libPlatFixture.so";
  auto resident = [&] {
    // RTLD_NOLOAD only returns a handle if the library is already loaded, and the dlclose drops
    // the reference this check took.
    void* h = ::dlopen(file.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (h) ::dlclose(h);
    return h != nullptr;
  };
  // This check depends on no other test still holding the library.
  ASSERT_FALSE(resident()) << "another test left the library loaded";
  {
    plat::DynLib first(file);
    ASSERT_TRUE(first.IsLoaded());
    plat::DynLib second(std::move(first));
    EXPECT_FALSE(first.IsLoaded());
    EXPECT_TRUE(second.IsLoaded());
    EXPECT_TRUE(resident());
  }
  // Once both objects are gone the library is unloaded, so the moved-from object kept no reference
  // of its own.
  EXPECT_FALSE(resident());
}

}  // namespace
