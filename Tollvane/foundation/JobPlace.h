#pragma once
// Putting a written job file in its place without ever replacing one that holds another request.
// Job files are named after their request's serial number, and names meet: a message handed over
// again, a name an ERP program chose for its own job, two refused serials reported in the same
// second. A job is put in place by a rename that never replaces (plat::RenameNoReplace, which
// also serves file systems without such a rename). When the name is taken, the file there is read: one
// of the same serial is replaced (the later write stays, as two writes of one serial always did);
// any other, or one that does not read, stays, and the job takes the next name stem + ".." + n +
// ext, a name no serial can take (a serial holding ".." is refused), so it never takes the name of
// a serial still to come.
#include <functional>
#include <string>

// The serial a job file's text belongs to ("" when none can be read: such a file is never taken
// for the same request's).
using JobSerialOf = std::function<std::string(const std::string& text)>;

// The serial of a queued invoice request ("<data>" + Base64 of the request + "</data>"): its
// FPQQLSH.
std::string QueuedRequestSerial(const std::string& text);

// Puts the file `temp` (written and synced, in `folder`) in place as folder + stem + ext, or under
// the next free name as above. The path it took, or "" (errno set; the temporary file is removed).
// The folder itself is not synced here.
std::string PlaceJobFile(const std::string& temp, const std::string& folder, const std::string& stem,
                         const std::string& ext, const JobSerialOf& serialOf);
