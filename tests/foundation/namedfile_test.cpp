// A file a reader is handed by name: read once through a checked descriptor, deleted only while its
// name still leads to the file that was read. The races are made to happen between the two steps.
#include <gtest/gtest.h>
#include <unistd.h>

#include "FndTestUtil.h"
#include "NamedFile.h"

namespace fs = std::filesystem;

namespace {

void Write(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

std::string Read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(NamedFile, AFileSwappedAfterItWasReadIsNeverDeleted) {
  fndtest::ScratchDir dir;
  const fs::path job = dir.path() / "job.txt";
  const fs::path precious = dir.path() / "precious.db";

  struct Swap {
    const char* name;
    void (*swap)(const fs::path& job, const fs::path& precious);
  };
  const std::vector<Swap> swaps = {
      // Another file renamed into the name: a different inode.
      {"renamed over", [](const fs::path& j, const fs::path&) {
         Write(j.string() + ".new", "another request");
         fs::rename(j.string() + ".new", j);
       }},
      // A link to the program's own record put in its place.
      {"link", [](const fs::path& j, const fs::path& p) {
         fs::remove(j);
         fs::create_symlink(p, j);
       }},
      // Its folder swapped for a link to another folder holding a file of the same name.
      {"folder", [](const fs::path& j, const fs::path& p) {
         const fs::path sub = j.parent_path();
         fs::rename(sub, sub.string() + ".gone");
         fs::create_directories(p.parent_path() / "elsewhere");
         Write(p.parent_path() / "elsewhere" / j.filename(), "not the file read");
         fs::create_symlink(p.parent_path() / "elsewhere", sub);
       }},
  };
  for (const auto& s : swaps) {
    SCOPED_TRACE(s.name);
    const fs::path sub = dir.path() / (std::string("in-") + s.name);
    fs::create_directories(sub);
    const fs::path named = sub / job.filename();
    Write(named, "the request");
    Write(precious, "records");
    NamedFile file;
    std::string why;
    ASSERT_EQ(ReadNamedFile(named.string(), file, why), NamedFileResult::Read) << why;
    EXPECT_EQ(file.bytes, "the request");
    s.swap(named, precious);
    EXPECT_FALSE(RemoveNamedFile(file));
    EXPECT_EQ(Read(precious), "records");
    EXPECT_TRUE(fs::exists(fs::symlink_status(named)));
  }

  // Unswapped, the file read is deleted; one already gone counts as deleted.
  Write(job, "the request");
  NamedFile file;
  std::string why;
  ASSERT_EQ(ReadNamedFile(job.string(), file, why), NamedFileResult::Read);
  EXPECT_TRUE(RemoveNamedFile(file));
  EXPECT_FALSE(fs::exists(job));
  EXPECT_TRUE(RemoveNamedFile(file));
}

TEST(NamedFile, WhatIsNoPlainFileOfBoundedSizeIsRefusedUnreadAndTheCheckSeesTheRealPlace) {
  fndtest::ScratchDir dir;
  const fs::path plain = dir.path() / "plain.txt";
  Write(plain, "x");
  fs::create_symlink(plain, dir.path() / "link.txt");
  fs::create_hard_link(plain, dir.path() / "second.txt");
  ASSERT_EQ(::mkfifo((dir.path() / "fifo").c_str(), 0600), 0);
  fs::create_directories(dir.path() / "folder");
  Write(dir.path() / "big.txt", std::string(1000, 'x'));

  struct Case {
    fs::path path;
    NamedFileResult result;
  };
  const std::vector<Case> cases = {
      {dir.path() / "link.txt", NamedFileResult::Refused},
      {dir.path() / "second.txt", NamedFileResult::Refused},  // and so plain.txt, its other name
      {dir.path() / "fifo", NamedFileResult::Refused},         // opened without waiting for a writer
      {dir.path() / "folder", NamedFileResult::Refused},
      {"/dev/zero", NamedFileResult::Refused},
      {dir.path() / "big.txt", NamedFileResult::Refused},
      {dir.path() / "missing", NamedFileResult::Missing},
      {"", NamedFileResult::Missing},
  };
  for (const auto& c : cases) {
    NamedFile file;
    std::string why;
    EXPECT_EQ(ReadNamedFile(c.path.string(), file, why, {}, 999), c.result) << c.path;
    EXPECT_FALSE(file.opened);
    EXPECT_TRUE(file.bytes.empty());
  }

  // The check is given where the descriptor really leads, through links in the folders.
  fs::remove(dir.path() / "second.txt");
  fs::create_directory_symlink(dir.path(), dir.path() / "via");
  std::string seen;
  NamedFile file;
  std::string why;
  EXPECT_EQ(ReadNamedFile((dir.path() / "via" / "plain.txt").string(), file, why,
                          [&](const NamedFile& f) {
                            seen = f.realPath;
                            return std::string("refused here");
                          }),
            NamedFileResult::Refused);
  EXPECT_EQ(why, "refused here");
  EXPECT_EQ(fs::path(seen), fs::canonical(plain));
  EXPECT_EQ(Read(plain), "x");
}

}  // namespace
