#pragma once
// The text form the data folder's line files share (the ledger of issued invoices, the journal of
// asked numbers): fields joined by "|", each with "|", "%" and line ends written as %XX, and the
// line closed by the CRC-32 of what comes before it, as eight hexadecimal digits.
#include <string>
#include <vector>

namespace linefields {

std::string Escape(const std::string& text);
// False when the text holds a "%" that is not one of the four codes Escape writes.
bool Unescape(const std::string& text, std::string& out);
std::string Checksum(const std::string& text);
// The fields of a line, split at every "|".
std::vector<std::string> Fields(const std::string& text);

}  // namespace linefields
