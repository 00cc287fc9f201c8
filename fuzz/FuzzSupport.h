#pragma once
// What every fuzz target shares. A target is one LLVMFuzzerTestOneInput over one parser of outside
// text; it is built twice: by scripts/fuzz as a libFuzzer program (clang, ASan, UBSan) and by the
// normal build with ReplayMain.cpp, which feeds it every file of its corpus as a ctest test.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// A property that must hold for every input. A broken one prints what broke and aborts: libFuzzer
// records the input as a finding, the corpus replay fails its test.
#define FUZZ_CHECK(cond) ((cond) ? (void)0 : ::fuzz::Fail(#cond, __FILE__, __LINE__))

namespace fuzz {

[[noreturn]] void Fail(const char* what, const char* file, int line);

// Called first by every input. The first call makes this process's scratch folder and points
// TMPDIR at it, so the day logs of the code under test land there; later calls now and then empty
// the log folders, so that millions of inputs do not fill the disk.
void Begin();

// This process's scratch folder (removed at exit).
const std::filesystem::path& Scratch();

// An empty folder Scratch()/work/<name>; <name> may hold several levels ("a/b"), each made once
// and kept. Every call first removes whatever appeared below Scratch()/work since the last one.
std::filesystem::path FreshFolder(const std::string& name);

// A file Scratch()/input/<name> for a target's own input files, out of the watched tree.
std::filesystem::path InputFile(const std::string& name);

// What the folder holds (names joined to `folder`), in no particular order.
std::vector<std::filesystem::path> ListFolder(const std::filesystem::path& folder);

// True when everything made below `root` since the last FreshFolder lies in `folder`: what the code
// under test wrote stayed in the folder it was given. For root Scratch()/work the watch tells (also
// what was made and removed again); for any other root the entries are looked at.
bool OnlyInside(const std::filesystem::path& root, const std::filesystem::path& folder);

std::string_view AsText(const uint8_t* data, std::size_t size);
void WriteBytes(const std::filesystem::path& file, std::string_view bytes);
// The whole file; "" when it cannot be read.
std::string ReadBytes(const std::filesystem::path& file);

// Splits the input at the first byte `separator`: the part before it and the rest (all of it and
// "" when there is none). Lets one input carry two texts.
std::pair<std::string_view, std::string_view> SplitInput(std::string_view input, char separator);

}  // namespace fuzz
