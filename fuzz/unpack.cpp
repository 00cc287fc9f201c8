// The update package (4 bytes unpacked length, little-endian, then one zlib stream): a package
// either unpacks to exactly the bytes its stream holds or is refused; nothing is written but the
// one output file; what the updater packs unpacks back.
//
// Input: a package as the server would send it.
#include <zlib.h>

#include <string>

#include "FuzzSupport.h"
#include "UpdateFiles.h"

namespace {

// The largest unpacked length compared against an own decoding (larger ones only run).
constexpr uLong kCompareLimit = 1u << 20;
// deflate expands at most 1032:1; a package declaring more than its bytes can give is refused
// before anything is written.
constexpr uLong kMaxRatio = 1032;

// One deflate and one inflate stream for the whole run, reset for each input: setting one up
// allocates a few hundred KiB, far more than most inputs cost.
z_stream& Deflater() {
  static z_stream z = [] {
    z_stream s{};
    if (deflateInit(&s, Z_DEFAULT_COMPRESSION) != Z_OK) fuzz::Fail("deflateInit failed", __FILE__, __LINE__);
    return s;
  }();
  deflateReset(&z);
  return z;
}

z_stream& Inflater() {
  static z_stream z = [] {
    z_stream s{};
    if (inflateInit(&s) != Z_OK) fuzz::Fail("inflateInit failed", __FILE__, __LINE__);
    return s;
  }();
  inflateReset(&z);
  return z;
}

std::string Pack(std::string_view bytes) {
  z_stream& z = Deflater();
  std::string out(4 + deflateBound(&z, static_cast<uLong>(bytes.size())), '\0');
  const auto n = static_cast<uint32_t>(bytes.size());
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((n >> (8 * i)) & 0xFF);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  z.avail_in = static_cast<uInt>(bytes.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data() + 4);
  z.avail_out = static_cast<uInt>(out.size() - 4);
  if (deflate(&z, Z_FINISH) != Z_STREAM_END) fuzz::Fail("deflate failed", __FILE__, __LINE__);
  out.resize(4 + z.total_out);
  return out;
}

// What zlib's uncompress() gives for a buffer of `limit` bytes, without allocating the buffer:
// the whole stream's bytes when it ends and fits, nothing otherwise.
bool Unpack(const uint8_t* data, std::size_t size, uLong limit, std::string& out) {
  z_stream& z = Inflater();
  z.next_in = const_cast<Bytef*>(data);
  z.avail_in = static_cast<uInt>(size);
  Bytef chunk[16384];
  for (;;) {
    z.next_out = chunk;
    z.avail_out = sizeof chunk;
    const int rc = inflate(&z, Z_NO_FLUSH);
    out.append(reinterpret_cast<const char*>(chunk), sizeof chunk - z.avail_out);
    if (out.size() > limit) return false;
    if (rc == Z_STREAM_END) return true;
    if (rc != Z_OK) return false;  // a broken or cut off stream
  }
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
      std::string own;
      const bool possible = declared <= (size - 4) * kMaxRatio + 64;
      // A stream that gives no bytes is refused like a declared length of 0: empty files are not
      // delivered.
      const bool ok = possible && Unpack(data + 4, size - 4, declared, own) && !own.empty();
      FUZZ_CHECK(rc == (ok ? 1 : 0));
      if (rc == 1) FUZZ_CHECK(fuzz::ReadBytes(unpacked) == own);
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
