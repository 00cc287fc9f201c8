// The push client's message journal through the library's persistence interface, as the library
// calls it: entries survive a close and a crash, a record cut short is dropped, nothing is read or
// written through a link.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <set>
#include <vector>

#include "FndTestUtil.h"
#include "MqttJournal.h"

namespace fs = std::filesystem;

namespace {

class MqttJournalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    context_.folder = (dir_.path() / "mqtt").string();
    p_ = MqttJournalPersistence(context_);
  }
  void* Open() {
    void* handle = nullptr;
    EXPECT_EQ(p_.popen(&handle, "clientid_K", "tcp://127.0.0.1:1883", p_.context), 0);
    return handle;
  }
  int Put(void* h, const std::string& key, const std::string& a, const std::string& b = "") {
    char* buffers[] = {const_cast<char*>(a.data()), const_cast<char*>(b.data())};
    int lengths[] = {static_cast<int>(a.size()), static_cast<int>(b.size())};
    return p_.pput(h, const_cast<char*>(key.c_str()), 2, buffers, lengths);
  }
  std::string Get(void* h, const std::string& key) {
    char* buffer = nullptr;
    int length = 0;
    if (p_.pget(h, const_cast<char*>(key.c_str()), &buffer, &length) != 0) return "<none>";
    std::string value(buffer, static_cast<std::size_t>(length));
    std::free(buffer);
    return value;
  }
  std::set<std::string> Keys(void* h) {
    char** keys = nullptr;
    int n = 0;
    EXPECT_EQ(p_.pkeys(h, &keys, &n), 0);
    std::set<std::string> out;
    for (int i = 0; i < n; ++i) {
      out.insert(keys[i]);
      std::free(keys[i]);
    }
    std::free(keys);
    return out;
  }
  // A crash in the middle of writing the record that holds `marker`: the record keeps only `keep`
  // bytes from the marker on; with `zeros`, the file keeps its length and the rest of the record
  // reads as the zeros written ahead of the records, else the file ends there.
  static void TearRecord(const fs::path& file, const std::string& marker, std::size_t keep, bool zeros) {
    std::string bytes = fndtest::ReadFile(file);
    const std::size_t at = bytes.rfind(marker);
    ASSERT_NE(at, std::string::npos);
    if (zeros) {
      std::fill(bytes.begin() + static_cast<std::ptrdiff_t>(at + keep),
                bytes.begin() + static_cast<std::ptrdiff_t>(at + marker.size()), '\0');
      fndtest::WriteFile(file, bytes);
    } else {
      fs::resize_file(file, at + keep);
    }
  }
  fs::path File() const {
    for (const auto& e : fs::directory_iterator(context_.folder))
      if (e.path().extension() == ".journal") return e.path();
    return {};
  }

  fndtest::ScratchDir dir_;
  MqttJournalContext context_;
  MQTTClient_persistence p_{};
};

TEST_F(MqttJournalTest, EntriesOutliveTheHandleAndACutRecordIsDropped) {
  void* h = Open();
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(Put(h, "q-1", "first ", "message"), 0);
  EXPECT_EQ(Put(h, "q-2", std::string("bin\0ary", 7)), 0);
  EXPECT_EQ(Put(h, "s-3", "sent"), 0);
  EXPECT_EQ(p_.premove(h, const_cast<char*>("q-1")), 0);
  EXPECT_NE(p_.premove(h, const_cast<char*>("q-1")), 0);  // gone already
  EXPECT_EQ(Get(h, "q-2"), std::string("bin\0ary", 7));
  EXPECT_EQ(p_.pcontainskey(h, const_cast<char*>("s-3")), 0);
  EXPECT_NE(p_.pcontainskey(h, const_cast<char*>("q-1")), 0);
  EXPECT_EQ(Keys(h), (std::set<std::string>{"q-2", "s-3"}));

  // A crash: the handle is never closed, and the last record is torn.
  EXPECT_EQ(Put(h, "q-4", "cut short"), 0);
  const fs::path file = File();
  ASSERT_FALSE(file.empty());
  TearRecord(file, "cut short", 6, true);
  struct stat st {};
  ASSERT_EQ(::stat(context_.folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0077, 0u);

  void* again = Open();
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(Keys(again), (std::set<std::string>{"q-2", "s-3"}));
  EXPECT_EQ(Get(again, "s-3"), "sent");
  EXPECT_EQ(Get(again, "q-4"), "<none>");
  // Written anew with the live entries only; the next change is kept as well.
  EXPECT_EQ(Put(again, "q-5", "after"), 0);
  EXPECT_EQ(p_.pclose(again), 0);
  p_.pclose(h);
  void* third = Open();
  EXPECT_EQ(Keys(third), (std::set<std::string>{"q-2", "q-5", "s-3"}));
  EXPECT_EQ(p_.pclear(third), 0);
  EXPECT_TRUE(Keys(third).empty());
  p_.pclose(third);
  void* fourth = Open();
  EXPECT_TRUE(Keys(fourth).empty());
  p_.pclose(fourth);
}

TEST_F(MqttJournalTest, ALinkPlantedAsTheJournalIsReplacedNeverFollowed) {
  void* h = Open();
  const fs::path file = File();
  p_.pclose(h);
  const fs::path victim = dir_.path() / "victim";
  fndtest::WriteFile(victim, "untouched");
  fs::remove(file);
  fs::create_symlink(victim, file);
  void* again = Open();
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(Put(again, "q-1", "x"), 0);
  p_.pclose(again);
  EXPECT_EQ(fndtest::ReadFile(victim), "untouched");
  EXPECT_FALSE(fs::is_symlink(file));
}

// While it lives, files of this process cannot grow beyond `bytes` (writes past it fail with
// EFBIG instead of raising SIGXFSZ): a disk that fills up in the middle of a record.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &old_);
    oldSignal_ = ::signal(SIGXFSZ, SIG_IGN);
    rlimit limit = old_;
    limit.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    ::signal(SIGXFSZ, oldSignal_);
  }

 private:
  rlimit old_{};
  sighandler_t oldSignal_{};
};

// A record that does not fit is cut off again: the records after it stay readable. An incoming
// message that could not be recorded is reported, and so is the next one that was.
TEST_F(MqttJournalTest, ARecordThatDoesNotFitIsCutOffAndReported) {
  std::vector<std::string> refused;
  int recordedAgain = 0;
  context_.incomingNotRecorded = [&](const std::string& reason) { refused.push_back(reason); };
  context_.incomingRecordedAgain = [&] { ++recordedAgain; };
  void* h = Open();
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(Put(h, "q-1", "first"), 0);
  EXPECT_EQ(context_.pendingIncoming.load(), 1);
  // The file is grown ahead of its records; these do not fit in what it has.
  const auto size = fs::file_size(File());
  {
    FileSizeLimit limit(size + 10);
    EXPECT_NE(Put(h, "q-2", std::string(size, 'x')), 0);
    EXPECT_NE(Put(h, "s-3", std::string(size, 'y')), 0);  // outgoing: not reported
  }
  EXPECT_EQ(fs::file_size(File()), size);
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_NE(refused[0].find("文件超过允许的大小（系统错误码27）"), std::string::npos) << refused[0];  // EFBIG, in Chinese
  EXPECT_EQ(recordedAgain, 0);
  EXPECT_EQ(Put(h, "q-4", "after"), 0);
  EXPECT_EQ(recordedAgain, 1);
  EXPECT_EQ(context_.pendingIncoming.load(), 2);
  EXPECT_EQ(Keys(h), (std::set<std::string>{"q-1", "q-4"}));
  p_.pclose(h);

  void* again = Open();
  EXPECT_EQ(Keys(again), (std::set<std::string>{"q-1", "q-4"}));
  EXPECT_EQ(Get(again, "q-4"), "after");
  EXPECT_EQ(context_.pendingIncoming.load(), 2);
  EXPECT_EQ(p_.premove(again, const_cast<char*>("q-1")), 0);
  EXPECT_EQ(context_.pendingIncoming.load(), 1);
  p_.pclose(again);
}

// A journal that cannot be written anew (the disk has no room for the copy) is opened as it is,
// after its last whole record: its entries are kept and later records follow them.
TEST_F(MqttJournalTest, AJournalThatCannotBeCopiedIsOpenedAsItIs) {
  void* h = Open();
  EXPECT_EQ(Put(h, "q-1", std::string(300, 'a')), 0);
  EXPECT_EQ(Put(h, "q-2", std::string(300, 'b')), 0);
  EXPECT_EQ(p_.premove(h, const_cast<char*>("q-1")), 0);
  EXPECT_EQ(Put(h, "q-3", "cut short"), 0);
  p_.pclose(h);
  const fs::path file = File();
  TearRecord(file, "cut short", 7, false);
  const auto size = fs::file_size(file);

  void* again = nullptr;
  {
    FileSizeLimit limit(100);  // the live entries alone take more
    ASSERT_EQ(p_.popen(&again, "clientid_K", "tcp://127.0.0.1:1883", p_.context), 0);
  }
  EXPECT_EQ(Keys(again), (std::set<std::string>{"q-2"}));
  EXPECT_LT(fs::file_size(file), size);  // the cut record is gone
  EXPECT_FALSE(fs::exists(file.string() + ".new"));
  EXPECT_EQ(Put(again, "q-4", "next"), 0);
  p_.pclose(again);
  void* third = Open();
  EXPECT_EQ(Keys(third), (std::set<std::string>{"q-2", "q-4"}));
  EXPECT_EQ(Get(third, "q-2"), std::string(300, 'b'));
  p_.pclose(third);
}

// The removal that follows the hand-over of a held message leaves its entry in the journal until
// the program releases it, whichever of removal and release comes first; a journal closed before
// (a stop, a crash) still holds it.
TEST_F(MqttJournalTest, AHeldRemovalKeepsTheEntryUntilItIsReleased) {
  void* h = Open();
  ASSERT_EQ(Put(h, "q-1", "first"), 0);
  ASSERT_EQ(Put(h, "q-2", "second"), 0);
  ASSERT_EQ(Put(h, "q-3", "third"), 0);
  EXPECT_EQ(context_.pendingIncoming.load(), 3);

  MqttJournalHoldNextRemoval(context_, 11);
  EXPECT_EQ(p_.premove(h, const_cast<char*>("q-1")), 0);
  EXPECT_EQ(context_.pendingIncoming.load(), 2);  // the library is done with it
  MqttJournalHoldNextRemoval(context_, 12);
  MqttJournalRelease(context_, 12);  // released before the library's removal came
  EXPECT_EQ(p_.premove(h, const_cast<char*>("q-2")), 0);
  MqttJournalHoldNextRemoval(context_, 13);
  EXPECT_EQ(p_.premove(h, const_cast<char*>("q-3")), 0);
  MqttJournalRelease(context_, 13);
  p_.pclose(h);  // q-1 never released

  void* again = Open();
  EXPECT_EQ(Keys(again), (std::set<std::string>{"q-1"}));
  EXPECT_EQ(context_.pendingIncoming.load(), 1);
  MqttJournalRelease(context_, 11);  // of the journal closed before: nothing happens
  EXPECT_EQ(Keys(again), (std::set<std::string>{"q-1"}));
  // A removal without a hold is done at once.
  EXPECT_EQ(p_.premove(again, const_cast<char*>("q-1")), 0);
  p_.pclose(again);
  void* third = Open();
  EXPECT_TRUE(Keys(third).empty());
  p_.pclose(third);
}

// Once every entry is gone the journal is written again from its start over its old records; a
// reopening (after a crash, before or after the first new record) never brings back what was
// removed, nor loses what came after.
TEST_F(MqttJournalTest, AJournalWrittenAgainFromItsStartBringsNothingBack) {
  void* h = Open();
  const std::string body(1500, 'm');
  for (int i = 0; i < 800; ++i) {
    const std::string key = "q-" + std::to_string(i);
    ASSERT_EQ(Put(h, key, body, std::to_string(i)), 0);
    ASSERT_EQ(p_.premove(h, const_cast<char*>(key.c_str())), 0);
  }
  ASSERT_GT(fs::file_size(File()), 1u << 20);
  // The crash before anything new was written: what the old records say.
  fs::copy_file(File(), dir_.path() / "before.journal");
  ASSERT_EQ(Put(h, "q-new", "short"), 0);
  ASSERT_EQ(Put(h, "q-next", std::string(1400, 'n')), 0);
  const fs::path file = File();
  fs::copy_file(file, dir_.path() / "after.journal");  // a crash now: the handle is never closed

  for (const char* copy : {"before.journal", "after.journal"}) {
    SCOPED_TRACE(copy);
    fs::copy_file(dir_.path() / copy, file, fs::copy_options::overwrite_existing);
    void* again = Open();
    const std::set<std::string> expected =
        std::string(copy) == "before.journal" ? std::set<std::string>{} : std::set<std::string>{"q-new", "q-next"};
    EXPECT_EQ(Keys(again), expected);
    p_.pclose(again);
  }
  p_.pclose(h);
}

// Where the framed record of `key` holding `body` starts: before the frame's 17 bytes, the
// change's 'P', key length, key and data length.
std::size_t RecordAt(const std::string& bytes, const std::string& key, const std::string& body) {
  const std::size_t at = bytes.find(body);
  EXPECT_NE(at, std::string::npos) << body;
  return at - (17 + 1 + 4 + key.size() + 4);
}

// A damaged record costs only its own change, wherever it is and whatever part of it is hit: the
// records after it are read, what was passed over is told, the damaged journal is kept beside,
// and the journal goes on after the last record read; opened once more, nothing is lost and
// nothing is told again.
TEST_F(MqttJournalTest, ADamagedRecordCostsOnlyItselfAndIsTold) {
  enum Part { kBody, kMark, kLength, kSequence, kTorn };
  struct Row {
    const char* name;
    std::vector<std::string> damaged;  // the records hit (keys; "-q-3" is q-3's removal)
    Part part;
    std::set<std::string> expected;
    bool keptAside;  // a damaged stretch was passed over (not only the last record)
  };
  const std::vector<Row> rows = {
      {"first record's change", {"q-1"}, kBody, {"q-2", "q-4", "q-5", "q-6"}, true},
      {"first record's mark", {"q-1"}, kMark, {"q-2", "q-4", "q-5", "q-6"}, true},
      {"first record's length", {"q-1"}, kLength, {"q-2", "q-4", "q-5", "q-6"}, true},
      {"first record's number", {"q-1"}, kSequence, {"q-2", "q-4", "q-5", "q-6"}, true},
      {"middle record's change", {"q-2"}, kBody, {"q-1", "q-4", "q-5", "q-6"}, true},
      {"middle record's length", {"q-4"}, kLength, {"q-1", "q-2", "q-5", "q-6"}, true},
      {"two records in a row", {"q-1", "q-2"}, kLength, {"q-4", "q-5", "q-6"}, true},
      // A removal lost: its message is handed over once more, nothing is lost.
      {"a removal", {"-q-3"}, kBody, {"q-1", "q-2", "q-3", "q-4", "q-5", "q-6"}, true},
      // q-6 keeps the body of its first record.
      {"last record torn", {"q-6"}, kTorn, {"q-1", "q-2", "q-4", "q-5", "q-6"}, false},
      {"last record's length", {"q-6"}, kLength, {"q-1", "q-2", "q-4", "q-5", "q-6"}, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(context_.folder);
    std::vector<std::string> told;
    context_.recordsUnread = [&](const std::string& what) { told.push_back(what); };
    void* h = Open();
    for (const char* key : {"q-1", "q-2", "q-3", "q-4", "q-5", "q-6"})
      ASSERT_EQ(Put(h, key, std::string("body of ") + key), 0);
    ASSERT_EQ(p_.premove(h, const_cast<char*>("q-3")), 0);
    ASSERT_EQ(Put(h, "q-6", "body of q-6 again"), 0);  // q-6's second record is the last one
    p_.pclose(h);
    const fs::path file = File();
    std::string bytes = fndtest::ReadFile(file);
    for (const std::string& key : row.damaged) {
      std::size_t at = 0;
      if (key[0] == '-') {
        const std::string removal = std::string("R") + '\x03' + std::string(3, '\0') + key.substr(1);
        at = bytes.find(removal) - 17;
      } else {
        at = RecordAt(bytes, key, key == "q-6" ? "body of q-6 again" : "body of " + key);
      }
      switch (row.part) {
        case kBody: bytes[at + 17 + 1 + 4 + 1] ^= 0x20; break;  // in the key
        case kMark: bytes[at] = 'P'; break;
        case kLength: bytes[at + 3] = '\x7f'; break;
        case kSequence: bytes[at + 5] ^= 0x01; break;
        case kTorn: std::fill(bytes.begin() + static_cast<std::ptrdiff_t>(at + 20), bytes.end(), '\0'); break;
      }
    }
    fndtest::WriteFile(file, bytes);

    void* again = Open();
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(Keys(again), row.expected);
    EXPECT_EQ(Get(again, "q-5"), "body of q-5");
    if (row.expected.count("q-6")) EXPECT_EQ(Get(again, "q-6"), row.damaged.back() == "q-6" ? "body of q-6" : "body of q-6 again");
    ASSERT_FALSE(told.empty());
    EXPECT_NE(told[0].find(row.keptAside ? "damaged bytes" : "last record"), std::string::npos) << told[0];
    EXPECT_EQ(fs::exists(file.string() + ".damaged"), row.keptAside);
    if (row.keptAside) EXPECT_TRUE(fndtest::ReadFile(file.string() + ".damaged") == bytes);
    EXPECT_EQ(Put(again, "q-7", "later"), 0);
    p_.pclose(again);

    told.clear();
    std::set<std::string> later = row.expected;
    later.insert("q-7");
    void* third = Open();
    EXPECT_EQ(Keys(third), later);
    EXPECT_TRUE(told.empty()) << told[0];
    p_.pclose(third);
  }
}

// A damaged journal that cannot be written anew (the disk is full): its records after the damage
// are read all the same, and it is appended to as it is, the damaged bytes left in it; once there
// is room, it is written anew.
TEST_F(MqttJournalTest, ADamagedJournalOnAFullDiskIsReadAndAppendedToAsItIs) {
  void* h = Open();
  for (const char* key : {"q-1", "q-2", "q-3"}) ASSERT_EQ(Put(h, key, std::string(300, key[2])), 0);
  p_.pclose(h);
  const fs::path file = File();
  std::string bytes = fndtest::ReadFile(file);
  bytes[30] ^= 0x20;  // the first record's change
  fndtest::WriteFile(file, bytes);

  std::vector<std::string> told;
  context_.recordsUnread = [&](const std::string& what) { told.push_back(what); };
  void* again = nullptr;
  {
    FileSizeLimit limit(100);
    ASSERT_EQ(p_.popen(&again, "clientid_K", "tcp://127.0.0.1:1883", p_.context), 0);
  }
  EXPECT_EQ(Keys(again), (std::set<std::string>{"q-2", "q-3"}));
  EXPECT_EQ(told.size(), 1u);
  EXPECT_FALSE(fs::exists(file.string() + ".damaged"));
  EXPECT_EQ(Put(again, "q-4", "next"), 0);
  p_.pclose(again);

  told.clear();
  void* third = Open();
  EXPECT_EQ(Keys(third), (std::set<std::string>{"q-2", "q-3", "q-4"}));
  EXPECT_EQ(Get(third, "q-3"), std::string(300, '3'));
  EXPECT_EQ(told.size(), 1u);  // still in the file until now
  EXPECT_TRUE(fs::exists(file.string() + ".damaged"));
  p_.pclose(third);
  told.clear();
  void* fourth = Open();
  EXPECT_EQ(Keys(fourth), (std::set<std::string>{"q-2", "q-3", "q-4"}));
  EXPECT_TRUE(told.empty());
  p_.pclose(fourth);
}

// A damaged first record of a journal written again from its start: the records of the new round
// after it are read, those left from the round before are not, and should the damaged one be the
// only record of the new round, the leftovers bring back nothing.
TEST_F(MqttJournalTest, ADamagedFirstRecordOfANewRoundBringsNothingOldBack) {
  for (const bool second : {true, false}) {
    SCOPED_TRACE(second ? "a second record follows" : "the only record");
    fs::remove_all(context_.folder);
    void* h = Open();
    const std::string body(1500, 'm');
    // Up to the removal after which the journal, empty and past 1 MiB, starts again from its start.
    for (std::size_t i = 0, size = 0; size <= (1u << 20); ++i) {
      const std::string key = "q-" + std::to_string(i);
      ASSERT_EQ(Put(h, key, body, std::to_string(i)), 0);
      ASSERT_EQ(p_.premove(h, const_cast<char*>(key.c_str())), 0);
      size += (17 + 1 + 4 + key.size() + 4 + body.size() + std::to_string(i).size()) + (17 + 1 + 4 + key.size());
    }
    ASSERT_EQ(Put(h, "q-new", "first of the new round"), 0);
    if (second) ASSERT_EQ(Put(h, "q-next", "second of the new round"), 0);
    const fs::path file = File();
    std::string bytes = fndtest::ReadFile(file);
    ASSERT_EQ(RecordAt(bytes, "q-new", "first of the new round"), 0u);
    bytes[40] ^= 0x20;
    fndtest::WriteFile(file, bytes);  // a crash: the handle is never closed

    void* again = Open();
    EXPECT_EQ(Keys(again), second ? std::set<std::string>{"q-next"} : std::set<std::string>{});
    p_.pclose(again);
    p_.pclose(h);
  }
}

}  // namespace
