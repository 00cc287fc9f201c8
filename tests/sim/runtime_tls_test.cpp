// The libraries the programs load with dlopen keep no thread-local data that is allocated on first
// use. Such blocks are made by the C library on the side, and the leak checker of the sanitizer
// builds guesses their extent from a layout the C library no longer writes: a block that lands at
// a certain address is read as a wild range and the checker dies at the end of the process. Static
// thread-local data (the initial-exec model) is part of each thread's static block, which it scans.
#include <elf.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct TlsUse {
  bool readable = false;
  bool hasTls = false;
  bool staticTls = false;
};

TlsUse ReadTlsUse(const fs::path& file) {
  TlsUse use;
  std::ifstream in(file, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (bytes.size() < sizeof(Elf64_Ehdr) || bytes.compare(0, SELFMAG, ELFMAG) != 0 || bytes[EI_CLASS] != ELFCLASS64)
    return use;
  const auto* eh = reinterpret_cast<const Elf64_Ehdr*>(bytes.data());
  if (eh->e_phoff + static_cast<std::size_t>(eh->e_phnum) * sizeof(Elf64_Phdr) > bytes.size()) return use;
  const auto* ph = reinterpret_cast<const Elf64_Phdr*>(bytes.data() + eh->e_phoff);
  for (int i = 0; i < eh->e_phnum; ++i) {
    if (ph[i].p_type == PT_TLS && ph[i].p_memsz > 0) use.hasTls = true;
    if (ph[i].p_type != PT_DYNAMIC || ph[i].p_offset + ph[i].p_filesz > bytes.size()) continue;
    const auto* dyn = reinterpret_cast<const Elf64_Dyn*>(bytes.data() + ph[i].p_offset);
    for (std::size_t k = 0; k < ph[i].p_filesz / sizeof(Elf64_Dyn) && dyn[k].d_tag != DT_NULL; ++k)
      if (dyn[k].d_tag == DT_FLAGS && (dyn[k].d_un.d_val & DF_STATIC_TLS)) use.staticTls = true;
  }
  use.readable = true;
  return use;
}

TEST(RuntimeLibraries, KeepNoThreadLocalDataAllocatedOnFirstUse) {
  const fs::path app(TV_STAGE_APP);
  const std::vector<fs::path> libraries = {
      app / "SKPLib" / "libKorrand_SKPC.so", app / "CALib" / "libVarnock.so", app / "CALib" / "libCRYP_API.so",
      app / "CALib" / "libdecodecert.so",   app / "libWistrel.so",
  };
  for (const fs::path& lib : libraries) {
    SCOPED_TRACE(lib.string());
    const TlsUse use = ReadTlsUse(lib);
    ASSERT_TRUE(use.readable);
    EXPECT_TRUE(!use.hasTls || use.staticTls) << "thread-local data allocated on first use";
  }
}

}  // namespace
