#pragma once
// The simulated disk's answer to one request, worked on a DiskState in memory (UTF-8 texts).
// OperateDisk.cpp wraps it with the GBK edge, the locks, the state file and the journal.
#include <ctime>
#include <optional>
#include <string>

#include "SkpState.h"

namespace skpsim {

struct Outcome {
  std::string id;            // business id of the request ("" when unreadable)
  std::string answer;        // UTF-8 answer (already limited so that its GBK form fits 1023 bytes)
  bool rawGbk = false;       // answer is GBK bytes to pass unchanged (garbage, raw faults)
  std::string returncode, returnmsg;
  std::optional<bool> skpklOk, keypwdOk;
  std::string fault;         // kind of the scripted fault used
  int delayMs = 0;           // to sleep before answering
  bool stateChanged = false;
  bool crashBefore = false;  // kill the caller before doing anything
  bool crashAfter = false;   // kill the caller once state and journal are written
  bool exitBefore = false;   // the library calls exit(1) in its host before doing anything
  std::string otherAfter;    // the other software issues right after this call (its remark)
  bool otherAfterSet = false;
};

// Answers one request. `now` is the machine's clock; the disk's own clock comes from the state.
Outcome HandleRequest(DiskState& state, const std::string& requestUtf8, std::time_t now);

// The merchant's other software issues one invoice of type 026 (or the first type on the disk) at
// `now`, with the amounts of the last invoice issued: false when the disk has no number left.
bool IssueForOther(DiskState& state, const std::string& remark, std::time_t now);

// The id attribute of the request's business element ("" when there is none).
std::string BusinessId(const std::string& request);

// Answer for requests that never reach the disk logic (undecodable text, broken state file).
std::string ErrorAnswer(const std::string& id, const std::string& code, const std::string& msg);

// The fixed text of a "garbage" answer: 1023 bytes, no XML, no zero byte.
std::string GarbageAnswerGbk();

}  // namespace skpsim
