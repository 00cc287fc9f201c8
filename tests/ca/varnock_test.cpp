// Varnock loaded the way Tollvane loads it: dlopen of the real libVarnock.so in a CALib folder, with
// the simulated certificate device's libraries beside it, driven by a per-test state file.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "CertDevice.h"
#include "Gbk.h"
#include "Varnock.h"

namespace fs = std::filesystem;

namespace {

// The staged CALib folder under TV_STAGE_APP holds libVarnock.so and the simulated device
// libraries. Load uses it by default, and the settings tests copy their three libraries out of it.
const fs::path kStagedCaLib = fs::path(TV_STAGE_APP) / "CALib";

// Base64 of the built-in access constant.
const char* const kGoodKey = "Vm5DQQ==";

// This is the certificate text WriteState appends unless a test gives its own. Item 71 comes back
// as nsrsbh and item 69 as keyno, as SuccessReplyAndDeviceSession checks.
const char* const kDemoCert =
    "[cert]\n"
    "71=91440300MA5TEST01X\n"
    "69=661234567890\n"
    "1=CN=DEMO\n";

// Varnock's replies and its standard-output lines are compared as GBK bytes, so every expected
// text written here in UTF-8 goes through this.
std::string G(const std::string& utf8) { return plat::Utf8ToGbk(utf8); }

// Every rejected call must match this reply byte for byte: retcode 001, the message in retmsg, and
// both number elements still present but empty.
std::string FailureReply(const std::string& utf8Message) {
  return G("<resp><retcode>001</retcode><retmsg>" + utf8Message + "</retmsg><nsrsbh></nsrsbh><keyno></keyno></resp>");
}

// Reads the whole file as bytes. A file that was never written gives an empty string, so Journal
// then returns no lines.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Splits on line feeds. A last line without a line feed is still kept, and a trailing line feed
// adds no empty entry.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The certificate length from the journal line of a successful Crypt_ReadCert.
std::string CertLength(const std::string& readLine) {
  // Takes everything after "len=" to the end of the line, so the GetCertInfo lines can be checked
  // against the length the read reported. "?" makes that comparison fail instead of indexing past
  // the text.
  const auto at = readLine.find("len=");
  return at == std::string::npos ? "?" : readLine.substr(at + 4);
}

// Each test gets its own temporary folder. CERTDEVICE_STATE names the CertDevice.ini in it to the
// simulated device, which journals every call to the state path plus ".journal". The library is
// opened lazily on the first Call and closed in TearDown.
class VarnockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* base = getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/varnock-test-XXXXXX";
    // mkdtemp replaces the XXXXXX in place in tmpl's buffer, so tmpl then holds the created
    // folder's name.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    state_ = dir_ / "CertDevice.ini";
    setenv("CERTDEVICE_STATE", state_.c_str(), 1);
  }

  // The library is closed before the state variable is cleared and the folder removed. The
  // error_code overload keeps a failed removal from throwing out of TearDown.
  void TearDown() override {
    if (lib_) dlclose(lib_);
    unsetenv("CERTDEVICE_STATE");
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Overwrites the whole state file: the device section first, then the certificate text. An empty
  // cert leaves the device with no certificate section at all.
  void WriteState(const std::string& device, const std::string& cert = kDemoCert) {
    std::ofstream(state_, std::ios::binary) << "[device]\n" << device << "\n" << cert;
  }

  void Load(const fs::path& caLib = kStagedCaLib) {
    const fs::path file = caLib / "libVarnock.so";
    // RTLD_NOW resolves every symbol at load time, so a missing device library shows up here with
    // dlerror's text. RTLD_LOCAL keeps the library's symbols out of the global scope.
    lib_ = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib_, nullptr) << dlerror();
    get_ = reinterpret_cast<Get_CAInfoProc>(dlsym(lib_, "Get_CAInfo"));
    ASSERT_NE(get_, nullptr);
  }

  // The reply is copied at once, so the test owns its text whatever the library later does with
  // its own buffer.
  std::string Call(const char* key) {
    if (!lib_) Load();
    const char* reply = get_(key);
    EXPECT_NE(reply, nullptr);
    return reply ? std::string(reply) : std::string();
  }

  std::vector<std::string> Journal() const { return Lines(ReadFile(state_.string() + ".journal")); }

  fs::path dir_;
  fs::path state_;
  void* lib_ = nullptr;
  Get_CAInfoProc get_ = nullptr;
};

// The journal must list exactly seven calls in this order: open, read, the two item lookups (71
// then 69) using the length the read reported, logout, the logout message lookup, and close.
// Standard output is captured because the logout message is printed there.
TEST_F(VarnockTest, SuccessReplyAndDeviceSession) {
  WriteState("present=1");
  testing::internal::CaptureStdout();
  const std::string reply = Call(kGoodKey);
  const std::string out = testing::internal::GetCapturedStdout();

  EXPECT_EQ(reply, G("<resp><retcode>000</retcode><retmsg>成功</retmsg><nsrsbh>91440300MA5TEST01X</nsrsbh>"
                     "<keyno>661234567890</keyno></resp>"));
  EXPECT_EQ(out, G("Crypt_Logout--成功\n"));

  const auto j = Journal();
  ASSERT_EQ(j.size(), 7u) << ReadFile(state_.string() + ".journal");
  EXPECT_EQ(j[0], "Crypt_OpenDevice(\"\",\"\",1,0) = 0");
  EXPECT_EQ(j[1].rfind("Crypt_ReadCert(2,4096) = 0 len=", 0), 0u) << j[1];
  const std::string len = CertLength(j[1]);
  EXPECT_EQ(j[2], "GetCertInfo(" + len + ",71,0,2000) = 0");
  EXPECT_EQ(j[3], "GetCertInfo(" + len + ",69,0,2000) = 0");
  EXPECT_EQ(j[4], "Crypt_Logout() = 0");
  EXPECT_EQ(j[5], "Crypt_GetErrorMsg(0,200) = 0");
  EXPECT_EQ(j[6], "Crypt_CloseDevice()");
}

TEST_F(VarnockTest, ItemsAreReturnedExactlyAsDecoded) {
  // Leading and trailing blanks, a tab and GBK text inside the items must all survive unchanged
  // into the reply.
  WriteState("present=1", "[cert]\n71= 9144 0300\t\n69=" + G("盘号") + "12 \n");
  const std::string reply = Call(kGoodKey);
  EXPECT_EQ(reply, G("<resp><retcode>000</retcode><retmsg>成功</retmsg><nsrsbh> 9144 0300\t</nsrsbh>"
                     "<keyno>盘号12 </keyno></resp>"));
}

// A rejected key between two accepted calls shows that the reply is rebuilt on each call and the
// earlier success is not handed back.
TEST_F(VarnockTest, EachCallRebuildsTheReply) {
  WriteState("present=1");
  const std::string first = Call(kGoodKey);
  EXPECT_EQ(Call("WFhYWA=="), FailureReply("Key ERROR"));
  EXPECT_EQ(Call(kGoodKey), first);
}

TEST_F(VarnockTest, AccessKeyVariants) {
  struct Case {
    const char* name;
    const char* key;
    bool accepted;
  };
  const Case cases[] = {
      {"null", nullptr, false},
      {"empty", "", false},
      {"other bytes", "WFhYWA==", false},                // "XXXX"
      {"other case", "dm5jYQ==", false},                 // "vnca"
      {"constant plus a character", "Vm5DQXg=", false},  // "VnCAx"
      {"first three characters", "Vm5D", false},         // "VnC"
      {"not Base64 at all", "!!!!", false},
      {"the constant itself, not encoded", "VnCA", false},
      {"blank inside the text", "Vm5D QQ==", false},
      {"padded", "Vm5DQQ==", true},
      {"without padding", "Vm5DQQ", true},
      {"zero byte ends the compared text", "Vm5DQQB6eg==", true},  // "VnCA\0zz"
  };
  WriteState("present=1");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The journal is removed before each case, so its mere existence afterwards shows whether the
    // device was touched.
    fs::remove(state_.string() + ".journal");
    const std::string reply = Call(c.key);
    if (c.accepted) {
      // The three accepted cases show that padding is optional and that decoded bytes after a zero
      // byte are not compared.
      EXPECT_NE(reply.find("<retcode>000</retcode>"), std::string::npos) << reply;
    } else {
      EXPECT_EQ(reply, FailureReply("Key ERROR"));
      EXPECT_EQ(reply.find(VARNOCK_DEFAULT_ACCESS_CONSTANT), std::string::npos);
      EXPECT_FALSE(fs::exists(state_.string() + ".journal")) << "a rejected key must not reach the device";
    }
  }
}

// Each of the four states must fail at the open itself. The journal must hold only that one line,
// so nothing else is called, not even the close.
TEST_F(VarnockTest, DeviceThatDoesNotOpen) {
  const char* const states[] = {
      nullptr,                     // no state file: nothing attached
      "present=0",                 // device pulled out
      "present=1\npin=123456",     // device refuses the default PIN
      "present=1\nopen_error=17",  // device fault
  };
  for (const char* s : states) {
    SCOPED_TRACE(s ? s : "no state file");
    fs::remove(state_);
    fs::remove(state_.string() + ".journal");
    if (s) WriteState(s);
    EXPECT_EQ(Call(kGoodKey), FailureReply("密码设备打开失败"));
    const auto j = Journal();
    ASSERT_EQ(j.size(), 1u);
    EXPECT_EQ(j[0].rfind("Crypt_OpenDevice(", 0), 0u);
  }
}

// When the read fails, there are no item lookups and no logout, but the device is still closed,
// which gives three journal lines.
TEST_F(VarnockTest, CertificateThatCannotBeReadClosesTheDevice) {
  struct Case {
    const char* name;
    std::string device;
    std::string cert;
  };
  const Case cases[] = {
      {"read fault", "present=1\nread_error=" + std::to_string(CRYP_ERR_READ), kDemoCert},
      {"no certificate on the device", "present=1", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(state_.string() + ".journal");
    WriteState(c.device, c.cert);
    EXPECT_EQ(Call(kGoodKey), FailureReply("证书读取失败"));
    const auto j = Journal();
    ASSERT_EQ(j.size(), 3u);
    EXPECT_EQ(j[0], "Crypt_OpenDevice(\"\",\"\",1,0) = 0");
    EXPECT_EQ(j[1].rfind("Crypt_ReadCert(2,4096) = ", 0), 0u);
    EXPECT_EQ(j[1].find("len="), std::string::npos) << "the read must have failed: " << j[1];
    EXPECT_EQ(j[2], "Crypt_CloseDevice()");
  }
}

// An item the certificate holds empty is a number read as empty: the reply is a success that
// carries it as it is, and the device session runs as for any other certificate.
TEST_F(VarnockTest, EmptyItemsAreReturnedAsRead) {
  // Each pair is a certificate text and the number elements the success reply must carry for it.
  const std::pair<std::string, std::string> certs[] = {
      {"[cert]\n71=91440300MA5TEST01X\n69=\n", "<nsrsbh>91440300MA5TEST01X</nsrsbh><keyno></keyno>"},
      {"[cert]\n71=\n69=661234567890\n", "<nsrsbh></nsrsbh><keyno>661234567890</keyno>"},
      {"[cert]\n71=\n69=\n", "<nsrsbh></nsrsbh><keyno></keyno>"},
  };
  for (const auto& [cert, numbers] : certs) {
    SCOPED_TRACE(cert);
    fs::remove(state_.string() + ".journal");
    WriteState("present=1", cert);
    testing::internal::CaptureStdout();
    EXPECT_EQ(Call(kGoodKey), G("<resp><retcode>000</retcode><retmsg>成功</retmsg>" + numbers + "</resp>"));
    testing::internal::GetCapturedStdout();
    const auto j = Journal();
    // Even with empty items, the full seven-step session runs, including the lookup of item 69 and
    // the close.
    ASSERT_EQ(j.size(), 7u);
    EXPECT_EQ(j[3], "GetCertInfo(" + CertLength(j[1]) + ",69,0,2000) = 0");
    EXPECT_EQ(j[6], "Crypt_CloseDevice()");
  }
}

// A certificate without one of the two items, or whose item is no GBK text, is a failed read;
// the session is still ended and the device closed once.
TEST_F(VarnockTest, MissingOrUndecodableItemIsAReadFailure) {
  const std::pair<const char*, std::string> certs[] = {
      {"no key number", "[cert]\n71=91440300MA5TEST01X\n"},
      {"no taxpayer number", "[cert]\n69=661234567890\n"},
      {"key number not GBK", "[cert]\n71=91440300MA5TEST01X\n69=66\xff\xff\n"},
  };
  for (const auto& [name, cert] : certs) {
    SCOPED_TRACE(name);
    fs::remove(state_.string() + ".journal");
    WriteState("present=1", cert);
    testing::internal::CaptureStdout();
    EXPECT_EQ(Call(kGoodKey), FailureReply("证书读取失败"));
    testing::internal::GetCapturedStdout();
    const auto j = Journal();
    // A missing or undecodable item still walks the whole seven-step session, so logout and close
    // both happen once.
    ASSERT_EQ(j.size(), 7u);
    EXPECT_EQ(j[4], "Crypt_Logout() = 0");
    EXPECT_EQ(j[6], "Crypt_CloseDevice()");
  }

  fs::remove(state_.string() + ".journal");
  WriteState("present=1\ncorrupt=1");
  testing::internal::CaptureStdout();
  EXPECT_EQ(Call(kGoodKey), FailureReply("证书读取失败"));
  testing::internal::GetCapturedStdout();
  const auto j = Journal();
  ASSERT_EQ(j.size(), 7u);
  // With corrupt=1, the lookup of item 71 returns CRYP_ERR_BAD_CERT, yet the journal still has
  // seven lines, so item 69 is still looked up after that failure.
  EXPECT_EQ(j[2], "GetCertInfo(" + CertLength(j[1]) + ",71,0,2000) = " + std::to_string(CRYP_ERR_BAD_CERT));
  EXPECT_EQ(j[6], "Crypt_CloseDevice()");
}

TEST_F(VarnockTest, LogoutMessageGoesToStandardOutput) {
  WriteState("present=1\nlogout_code=" + std::to_string(CRYP_ERR_NOT_LOGGED_IN));
  testing::internal::CaptureStdout();
  const std::string reply = Call(kGoodKey);
  const std::string out = testing::internal::GetCapturedStdout();
  // A non-zero logout code only changes the printed message: the reply stays a success, and the
  // text printed is what the error-message lookup returned.
  EXPECT_NE(reply.find("<retcode>000</retcode>"), std::string::npos) << "a logout code is only reported";
  EXPECT_EQ(out, G("Crypt_Logout--未登录\n"));
}

// The access constant is a setting in Varnock.ini beside the library; a copied CALib folder also
// shows that Varnock finds the device libraries in its own folder.
TEST_F(VarnockTest, AccessConstantFromSettingsFile) {
  const fs::path caLib = dir_ / "CALib";
  fs::create_directory(caLib);
  for (const char* f : {"libVarnock.so", "libCRYP_API.so", "libdecodecert.so"}) {
    fs::copy_file(kStagedCaLib / f, caLib / f);
  }
  // The settings file uses CR LF line ends, a comment line, blanks around the equals sign and a
  // section name in other case, and its value replaces the built-in constant.
  std::ofstream(caLib / "Varnock.ini", std::ios::binary) << "; access\r\n[Setting]\r\nAccessKey = Qz9x\r\n";
  WriteState("present=1");
  Load(caLib);

  EXPECT_EQ(Call(kGoodKey), FailureReply("Key ERROR"));
  EXPECT_NE(Call("UXo5eA==").find("<retcode>000</retcode>"), std::string::npos);  // "Qz9x"
  // Even a rejected key's reply never echoes the configured constant.
  EXPECT_EQ(Call("WFhYWA==").find("Qz9x"), std::string::npos);
}

TEST_F(VarnockTest, EmptySettingKeepsTheBuiltInConstant) {
  const fs::path caLib = dir_ / "CALib";
  fs::create_directory(caLib);
  for (const char* f : {"libVarnock.so", "libCRYP_API.so", "libdecodecert.so"}) {
    fs::copy_file(kStagedCaLib / f, caLib / f);
  }
  // A lower-case section and key with an empty value fall back to the built-in constant, so
  // kGoodKey is still accepted.
  std::ofstream(caLib / "Varnock.ini", std::ios::binary) << "[SETTING]\naccesskey=\n";
  WriteState("present=1");
  Load(caLib);
  EXPECT_NE(Call(kGoodKey).find("<retcode>000</retcode>"), std::string::npos);
}

// Tollvane binds the one export by name; nothing else of the library (its text codec, its Base64
// unit) may take the place of another module's symbols in the process.
TEST_F(VarnockTest, OnlyGetCAInfoIsExported) {
  // nm -D --defined-only lists the dynamic symbols the library defines. The name is the last
  // blank-separated field of each line, and pclose returning non-zero fails the test if nm itself
  // failed.
  const std::string cmd = "nm -D --defined-only " + (kStagedCaLib / "libVarnock.so").string();
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[512];
  while (fgets(buf, sizeof buf, p)) out += buf;
  ASSERT_EQ(pclose(p), 0) << out;
  std::vector<std::string> names;
  for (const auto& line : Lines(out)) {
    const auto blank = line.rfind(' ');
    names.push_back(blank == std::string::npos ? line : line.substr(blank + 1));
  }
  EXPECT_EQ(names, std::vector<std::string>{"Get_CAInfo"}) << out;
}

}  // namespace
