#pragma once
// File writing, the temporary folder, the clipboard, the golden-tax-disk program's settings and
// the "wide" Base64 form. Texts are UTF-8 inside the programs; files written here are GBK.
#include <cstddef>
#include <string>
#include <string_view>

// Writes the text as the whole file (created or replaced), GBK on disk, no byte-order mark. When
// the path's folder does not exist, that one folder is made. Text that is not valid UTF-8 or has
// characters without a GBK form is refused (logged, nothing written). 0 written, -1 failed.
int SaveUtf8TextFile(const std::string& text, const std::string& path);

// Creates the folder when missing (one level), creates or truncates folder + name and writes the
// text and CR LF (GBK on disk). An empty text leaves the empty file and gives -1; so does a text
// without a GBK form (the file is then not touched) or a file that cannot be written. 0 written.
// The folder may end in "/" or "\". A name that could leave the folder (see IsSafeFileName) is
// refused with a log line.
int WriteTextFile(const std::string& folder, const std::string& name, const std::string& text);

// True for a plain file name from outside text (a serial number, a name in a request): not empty,
// no "/" or "\", no "..", no zero byte, so that nothing is written outside its folder.
bool IsSafeFileName(std::string_view name);

// The longest serial number (bytes) that names the files of its request: the temporary names
// made from it (the attempt record's, the result file's upload record's) must stay within the
// 255 bytes of a file name.
inline constexpr std::size_t kMaxSerialNameBytes = 200;

// FNV-1a (64 bits) of the bytes as 16 hexadecimal digits: a short name or identity for a text.
std::string Fnv1aHex(std::string_view bytes);

// The name of the job file that keeps a request whose serial number cannot name its own files
// (too long, or refused for its characters), so that the issuing worker refuses it and tells the
// cloud: "FPQQLSH.." + the serial's FNV-1a hash. The same for the same serial, so a message
// delivered again meets its own file; and a name no serial can take, since a serial holding ".."
// is itself refused.
std::string RefusedSerialJobName(std::string_view serial);

// Outside text as a log line can show it: every control byte (a zero byte included) and DEL as
// "\xNN", a backslash as "\\", the rest as it is.
std::string VisibleText(std::string_view text);

// Writes the bytes as given and then CR LF to an open file descriptor: 2 (the bytes of the final
// CR LF) when both were written, -1 on failure.
int WriteTextLine(int fd, std::string_view bytes);

// The "Path" value of the golden-tax-disk program's App Paths entry; "" when absent.
std::string GetPmkpPath();

// Replaces the clipboard's content with the text. Call from the GUI thread with a
// QGuiApplication alive; without one nothing happens.
void CopyToClipboard(const std::string& text);

// The temporary folder (plat::TempDir(), or /tmp when that folder does not exist) with the
// sub-folder, as text ending in "/". The folder is not created.
std::string GetTempDir(const std::string& subFolder = {});

// Every byte followed by a zero byte (2n bytes).
std::string WidenBytes(const void* data, std::size_t length);
std::string WidenBytes(std::string_view bytes);

// The settings form of the golden-tax-disk program: the GBK bytes of the text, widened, in Base64.
// "" when the text has no GBK form.
std::string EncodeWideBase64(const std::string& text);
// The reverse: Base64-decoded, zero bytes dropped, read as GBK; "" when that is not valid GBK.
std::string DecodeWideBase64(const std::string& base64);
