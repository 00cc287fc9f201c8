// A file a reader is handed by name: read once through a checked descriptor, deleted only while its
// name still leads to the file that was read. The races are made to happen between the two steps.
#include <gtest/gtest.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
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

// An access control list as the system stores it: (tag, rights, id) entries after the version.
struct AclEntry {
  uint16_t tag, perm;
  uint32_t id;
};
std::string Acl(const std::vector<AclEntry>& entries) {
  std::string bytes;
  auto put = [&](uint32_t v, int n) {
    for (int i = 0; i < n; ++i) bytes.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  };
  put(2, 4);
  for (const AclEntry& e : entries) {
    put(e.tag, 2);
    put(e.perm, 2);
    put(e.id, 4);
  }
  return bytes;
}
constexpr uint16_t kUserObj = 0x01, kUser = 0x02, kGroupObj = 0x04, kMask = 0x10, kOtherAcl = 0x20;
constexpr uint32_t kNoId = 0xffffffffu;

// What the kernel lets `account` do with `file`, asked in a child process that becomes it: bit 1
// it may read the file, bit 2 its delete failed (tried only with `tryDelete`).
int KernelSays(const Account& account, const std::filesystem::path& file, bool tryDelete) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgroups(account.groups.size(), account.groups.data()) != 0 ||
        ::setresgid(account.groups.empty() ? account.uid : account.groups.front(), account.uid, account.uid) != 0 ||
        ::setresuid(account.uid, account.uid, account.uid) != 0)
      ::_exit(64);
    int says = ::access(file.c_str(), R_OK) == 0 ? 1 : 0;
    if (tryDelete && ::unlink(file.c_str()) != 0) says |= 2;
    ::_exit(says);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 64;
}

// What another account could do itself with a file, judged from the file and every folder above
// it, for the account's own user and groups: read (search all the way, read the file) and delete
// (search all the way, write and search its folder, own the file or folder where the folder is
// sticky). A delete made for that account is judged again on the folder it is made in.
TEST(NamedFile, WhatAnAccountMayDoIsJudgedFromTheFileAndEachFolderAbove) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files to other accounts";
  constexpr uid_t kOther = 65534;
  const Account other = AccountOf(kOther);
  const gid_t otherGroup = other.groups.empty() ? kOther : other.groups.front();
  fndtest::ScratchDir dir;
  // The scratch folder and what lies above it must be searchable to all for any case to be.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  for (fs::path up = dir.path().parent_path(); up != up.root_path(); up = up.parent_path()) {
    struct stat st {};
    if (::stat(up.c_str(), &st) != 0 || (st.st_mode & S_IXOTH) == 0) GTEST_SKIP() << up << " is closed to others";
  }

  struct Case {
    const char* name;
    uid_t folderOwner;
    gid_t folderGroup;
    mode_t folderMode;
    uid_t fileOwner;
    gid_t fileGroup;
    mode_t fileMode;
    bool read, remove;
    std::string folderAcl = {}, fileAcl = {};
  };
  // Everybody may read, but the list names the other account and gives it nothing; a folder closed
  // to all but the other account, by name.
  const std::string deniedByName = Acl({{kUserObj, 6, kNoId}, {kUser, 0, kOther}, {kGroupObj, 4, kNoId},
                                        {kMask, 4, kNoId}, {kOtherAcl, 4, kNoId}});
  const std::string openedByName = Acl({{kUserObj, 7, kNoId}, {kUser, 7, kOther}, {kGroupObj, 0, kNoId},
                                        {kMask, 7, kNoId}, {kOtherAcl, 0, kNoId}});
  const std::vector<Case> cases = {
      {"private file of root", 0, 0, 0755, 0, 0, 0600, false, false},
      {"readable file of root", 0, 0, 0755, 0, 0, 0644, true, false},
      {"own file in own folder", kOther, otherGroup, 0700, kOther, otherGroup, 0600, true, true},
      {"root's file in a shared sticky folder", 0, 0, 01777, 0, 0, 0644, true, false},
      {"own file in a shared sticky folder", 0, 0, 01777, kOther, otherGroup, 0600, true, true},
      {"root's file in a folder open to all", 0, 0, 0777, 0, 0, 0644, true, true},
      {"folder only searchable", 0, 0, 0711, 0, 0, 0600, false, false},
      {"through the group", 0, otherGroup, 0770, 0, otherGroup, 0640, true, true},
      {"the owner's own bits count, not the others'", kOther, otherGroup, 0755, kOther, otherGroup, 0044, false, true},
      {"a folder it cannot search", 0, 0, 0700, kOther, otherGroup, 0666, false, false},
      {"a list that names it for nothing", 0, 0, 0777, 0, 0, 0644, false, true, {}, deniedByName},
      {"a list that opens the folder to it", 0, 0, 0700, 0, 0, 0644, true, true, openedByName, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path folder = dir.path() / c.name;
    fs::create_directories(folder);
    const fs::path file = folder / "job.txt";
    Write(file, "the request");
    ASSERT_EQ(::chown(file.c_str(), c.fileOwner, c.fileGroup), 0);
    ASSERT_EQ(::chmod(file.c_str(), c.fileMode), 0);
    ASSERT_EQ(::chown(folder.c_str(), c.folderOwner, c.folderGroup), 0);
    ASSERT_EQ(::chmod(folder.c_str(), c.folderMode), 0);
    bool listsHeld = true;
    for (const auto& [path, acl] : {std::pair{file, c.fileAcl}, std::pair{folder, c.folderAcl}})
      if (!acl.empty() && ::setxattr(path.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0) != 0)
        listsHeld = false;
    if (!listsHeld) {
      std::cerr << "no access control lists here: " << c.name << " left out\n";
      continue;
    }
    // The table says what the kernel says.
    ASSERT_EQ(KernelSays(other, file, !c.remove), (c.read ? 1 : 0) | (c.remove ? 0 : 2));
    NamedFile named;
    std::string why;
    ASSERT_EQ(ReadNamedFile(file.string(), named, why), NamedFileResult::Read) << why;
    EXPECT_EQ(MayRead(named, other), c.read);
    EXPECT_EQ(MayDelete(named, other), c.remove);
    // Root may do anything; this is also what the program's own user is judged as here.
    EXPECT_TRUE(MayRead(named, AccountOf(0)));
    EXPECT_TRUE(MayDelete(named, AccountOf(0)));
    // A delete for the other account happens only where it could delete the file itself.
    named.actor = other;
    EXPECT_EQ(RemoveNamedFile(named), c.remove);
    EXPECT_EQ(fs::exists(file), !c.remove);
  }

  // The folder closed after the file was read: the delete for the account is judged on the folder
  // as it is now, and the file stays.
  const fs::path shared = dir.path() / "closed later";
  fs::create_directories(shared);
  ASSERT_EQ(::chown(shared.c_str(), kOther, otherGroup), 0);
  const fs::path job = shared / "job.txt";
  Write(job, "the request");
  NamedFile named;
  std::string why;
  ASSERT_EQ(ReadNamedFile(job.string(), named, why), NamedFileResult::Read) << why;
  named.actor = other;
  ASSERT_TRUE(MayDelete(named, other));
  ASSERT_EQ(::chown(shared.c_str(), 0, 0), 0);
  EXPECT_FALSE(RemoveNamedFile(named));
  EXPECT_EQ(Read(job), "the request");
}

// What the system says of a name it cannot open reaches replies and the day log in the program's
// own words, never in the system's English.
TEST(NamedFile, ASystemFailureIsToldInTheProgramsWords) {
  fndtest::ScratchDir dir;
  NamedFile file;
  std::string why;
  EXPECT_EQ(ReadNamedFile((dir.path() / std::string(300, 'a')).string(), file, why), NamedFileResult::Unreadable);
  EXPECT_EQ(why, "文件名过长");
}

}  // namespace
