#pragma once
// The store of the MQTT library's messages in flight (its "persistence"): what it received and has
// not handed to the program yet, and what it sent and was not acknowledged yet. One journal file
// per client and broker in a private folder, mode 0600, never opened through a link: every change
// is appended with one write to the open file, so that a message costs no file of its own; the
// entries are read back when the client is made again (after a stop or a crash of the program).
// A last record cut short by a crash is dropped: the library had not taken that step yet. A
// damaged record costs only its own change: the records after it are read (see recordsUnread), and
// the damaged journal is kept beside the new one as "<name>.journal.damaged".
//
// The library acknowledges an incoming QoS 1 message to the broker right after it stored it here,
// before the program sees it, so a stored entry is on the disk (synced) before Put returns. A
// record that cannot be appended or synced is cut off again, so that the records after it stay
// readable, and Put fails. The library goes on to acknowledge the message all the same; the
// `incomingNotRecorded` hook is there to stop that (the client breaks the connection).
#include <MQTTClientPersistence.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

struct MqttJournalContext {
  // The journal folder (made private when missing).
  std::string folder;
  // Called on the library's thread when the entry of an incoming message (a key "q-" or "r-")
  // could not be made durable, with the reason; and when one was after such a failure.
  std::function<void(const std::string& reason)> incomingNotRecorded;
  std::function<void()> incomingRecordedAgain;
  // Called while the journal is opened, once for each stretch of it that could not be read and was
  // passed over (a damaged record), and for a last record that could not be read.
  std::function<void(const std::string& what)> recordsUnread;
  // Incoming messages recorded and not yet taken by the program (entries "q-").
  std::atomic<int> pendingIncoming{0};

  // Removals held back (MqttJournalHoldNextRemoval); only the functions below use these.
  std::mutex holdMutex;
  void* open = nullptr;               // the journal the library has open
  std::uint64_t holdNext = 0;         // the token the next incoming removal is held for
  std::map<std::uint64_t, std::string> held;  // token -> the entry's key
  std::set<std::uint64_t> releasedEarly;      // released before the library's removal came

  // The blocks Get and Keys handed to the library (MqttJournalHandedOutDone).
  std::mutex handedOutMutex;
  std::vector<void*> handedOut;
};

// Inside the message-arrived callback of a message that the program has taken but not yet made
// durable elsewhere (one the library keeps an entry for: QoS 1 or 2): the library's removal of
// that entry, which follows the callback's return of 1, leaves the entry in the journal until
// MqttJournalRelease(token). Should the program end before, the library hands the message over
// again when a client is made with this journal. Tokens are the caller's, unique and not 0.
void MqttJournalHoldNextRemoval(MqttJournalContext& context, std::uint64_t token);
// The entry held for the token leaves the journal (now, or when the library's removal comes).
// Nothing happens once the journal was closed: its held entries stay in it.
void MqttJournalRelease(MqttJournalContext& context, std::uint64_t token);

// The library reads the journal's entries (Keys, Get) only while a client is made, and frees each
// block it was handed with its own free(). A build of the library that tracks its heap cannot
// free a block it did not allocate itself: it leaves it alone (and says so in its trace), so the
// journal's blocks stay the journal's. Called once the making of a client returned: the blocks
// handed out since the last call are freed when the library left them, or forgotten when it freed
// them itself.
void MqttJournalHandedOutDone(MqttJournalContext& context, bool libraryLeftThem);

// The library's persistence functions for journals in context.folder. The context and the
// returned structure must stay alive while a client made with them lives.
MQTTClient_persistence MqttJournalPersistence(MqttJournalContext& context);
