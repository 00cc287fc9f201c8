// The update package (4 bytes unpacked length, little-endian, then one zlib stream): a package
// either unpacks to exactly the bytes its stream holds or is refused; nothing is written but the
// one output file; what the updater packs unpacks back.
//
// Input: a package as the server would send it.
#include <zlib.h>

#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "UpdateFiles.h"

namespace {

// The largest unpacked length compared against an own decoding (larger ones only run).
constexpr uLong kCompareLimit = 1u << 20;

std::string Pack(std::string_view bytes) {
  uLongf length = compressBound(static_cast<uLong>(bytes.size()));
  std::string out(4 + length, '\0');
  const auto n = static_cast<uint32_t>(bytes.size());
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((n >> (8 * i)) & 0xFF);
  if (compress(reinterpret_cast<Bytef*>(out.data() + 4), &length, reinterpret_cast<const Bytef*>(bytes.data()),
               static_cast<uLong>(bytes.size())) != Z_OK)
    fuzz::Fail("compress failed", __FILE__, __LINE__);
  out.resize(4 + length);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  fuzz::Begin();
  const std::string_view package = fuzz::AsText(data, size);
  const std::filesystem::path folder = fuzz::FreshFolder("unpack");
  const std::filesystem::path packed = folder / "Tollvane.zip";
  const std::filesystem::path unpacked = folder / "Tollvane";
  fuzz::WriteBytes(packed, package);

  const int rc = upd::UnpackZip(packed, unpacked);
  FUZZ_CHECK(rc == 0 || rc == 1);
  FUZZ_CHECK(fuzz::OnlyInside(fuzz::Scratch() / "work", folder));
  if (size >= 4) {
    const uLong declared = uLong(data[0]) | uLong(data[1]) << 8 | uLong(data[2]) << 16 | uLong(data[3]) << 24;
    if (declared > 0 && declared <= kCompareLimit) {
      std::vector<Bytef> own(declared);
      uLongf ownLength = declared;
      const int z = uncompress(own.data(), &ownLength, data + 4, static_cast<uLong>(size - 4));
      FUZZ_CHECK(rc == (z == Z_OK ? 1 : 0));
      if (rc == 1)
        FUZZ_CHECK(fuzz::ReadBytes(unpacked) == std::string(reinterpret_cast<const char*>(own.data()), ownLength));
    }
  } else {
    FUZZ_CHECK(rc == 0);
  }

  // What the updater's packer makes unpacks to the same bytes (empty files are not delivered).
  if (size > 0) {
    fuzz::WriteBytes(packed, Pack(package));
    FUZZ_CHECK(upd::UnpackZip(packed, unpacked) == 1);
    FUZZ_CHECK(fuzz::ReadBytes(unpacked) == package);
  }
  return 0;
}
