#pragma once
// The store of the MQTT library's messages in flight (its "persistence"): what it received and has
// not handed to the program yet, and what it sent and was not acknowledged yet. One journal file
// per client and broker in a private folder, mode 0600, never opened through a link: every change
// is appended with one write to the open file, so that a message costs no file of its own; the
// entries are read back when the client is made again (after a stop or a crash of the program).
// A last record cut short by a crash is dropped: the library had not taken that step yet.
#include <MQTTClientPersistence.h>

#include <string>

// The library's persistence functions for journals in `folder`. The folder string and the
// returned structure must stay alive while a client made with them lives.
MQTTClient_persistence MqttJournalPersistence(std::string& folder);
