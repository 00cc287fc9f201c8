#pragma once
// The MQTT push client. The cloud pushes invoice requests to the topic "kpts_" + key number; the
// program keeps one connection to the broker (Paho MQTT C, synchronous client), announces itself
// on "onlineTopic", leaves a last will on "willTopic", and stores every pushed "01" request as a
// job file in the folder yun_file, from which the invoicing workers issue it.
//
// Nothing the broker handed over is lost, and nothing is acknowledged before it is on the disk:
// - the session is persistent (fixed client id, clean session off, QoS 1), so the broker keeps
//   what arrives while the program is away, across broker restarts when the broker persists;
// - the library acknowledges a message (PUBACK) right after it stored it in its journal
//   (MqttJournal, in the folder m_dataPath + "mqtt"), before the program sees it; the journal
//   syncs each entry before the library goes on. An entry that cannot be written breaks the
//   connection before the acknowledgement leaves, so the broker keeps that message and sends it
//   again. Without a usable journal the client does not connect at all;
// - a message's job file is written under a temporary name inside the message-arrived callback,
//   on the library's receive thread; the job writer thread then syncs the files written so far,
//   puts them in place in yun_file (never over another serial's file, JobPlace.h) and syncs the folder once for the whole batch, and only then does
//   each message leave the journal (its removal is held until then), so a burst of pushes costs
//   one folder sync, not one per push. A job file that cannot be made durable is written again
//   by the writer after a growing pause; a stop leaves it to the journal, which hands it over
//   again. While job files cannot be written, each is written and synced inside the callback,
//   and one that cannot be written hands the message
//   back (the callback returns 0): it stays in the journal and is asked for again after a pause
//   that grows from 0.5 s to 5 s while the writes fail; after a restart of the program it comes
//   from the journal. The library hands over a waiting message only when a packet arrives, so
//   while messages wait the client asks the broker for an answer, one per message;
// - a full disk is logged once, and again only after a write worked in between;
// - from StartMQTT until StopMQTT the connection is kept: a failed connect and a lost connection
//   are tried again on the reconnect thread, with a pause that grows from kMqttRetryFirstMs to
//   kMqttRetryMaxMs, until the broker takes the connection. A stop ends the attempts.
//
// One client handle for the whole program, guarded by one lock: connecting, stopping and the
// reconnection never run at the same time. A reconnection reuses the handle.
//
// Status texts go to the run log and to ctx.ui.setMqttTipText (lblzdkptips). The hook is called
// from the library's and the reconnect thread as well; it must hand the text to the GUI thread
// without waiting for it, since the GUI thread may itself be waiting in StopMQTT.
#include <MQTTClient.h>

#include <string>
#include <string_view>

struct AppContext;

// Built-in broker settings, used where the INI files leave them empty.
inline constexpr const char* kMqttDefaultUser = "kbxiAyazHxqcbiXpml";
inline constexpr const char* kMqttDefaultPassword = "wqzt@870@215";
inline constexpr const char* kMqttDefaultBroker = "mqtt.trelmark.example:1883";

// The pause before the next connect attempt: the first one, doubled after each failure up to the
// last one.
inline constexpr int kMqttRetryFirstMs = 250;
inline constexpr int kMqttRetryMaxMs = 15000;

// The INI value, or the built-in default when it is empty ([SETTING] mqttname / mqttpwd).
std::string MqttUserOrDefault(std::string_view iniValue);
std::string MqttPasswordOrDefault(std::string_view iniValue);

// Fills the context's MQTT fields for the identity (the key number) and the broker address
// ("host:port"; empty gives kMqttDefaultBroker) and makes the context the one the client works
// for. Connects nothing. The context must stay alive until ShutdownMQTT.
void InitMQTT(AppContext& ctx, const std::string& identity, const std::string& brokerAddress);

// m_mqttState := -1, status "开始连接...", ConnectMQTT; 0 on success sets m_mqttState to 0,
// otherwise status "连接失败:" and the reconnect thread keeps trying. Does nothing before InitMQTT.
void StartMQTT();

// Ends the attempts to connect, disconnects (waiting up to 10 s for messages in flight) and
// destroys the client. m_mqttState is left as it is. Nothing to do when no client exists.
void StopMQTT();

// Connects the client (made for m_mqttUri and m_mqttClientId; a client made for other values, or
// still connected, is ended first): keep-alive 20 s, clean session off, user and password, the will
// m_mqttWillPayload on "willTopic" at QoS 0; then announces m_mqttOnlinePayload on "onlineTopic" at
// QoS 1 and subscribes m_mqttPushTopic at QoS 1. 0 connected; -1 failed (status "连接失败").
// Blocks for the connection (up to 30 s) and the announcement (up to 20 s).
int ConnectMQTT();

// Writes the text to the run log and shows it in lblzdkptips.
void ShowStatus(const std::string& text);

// The library's callbacks. A message is taken whole (its length as given, zero bytes at its end
// dropped) and stored by SavePushMessage before the callback returns 1; one whose job file could not be
// written is left to the library (0) to come again. A lost connection sets
// m_mqttState to -1 and asks the reconnect thread for a new connection, which sets m_mqttState
// to 0 again once made.
int OnMqttMessageArrived(void* context, char* topicName, int topicLen, MQTTClient_message* message);
void OnMqttConnectionLost(void* context, char* cause);

// Stores one pushed message as a job file: run log of the message; a message of two characters or
// fewer stops there; the first two characters are the type, the rest the body; the body's
// FPQQLSH is the serial. A text that is not UTF-8, an empty serial ("消息流水号为空") or a type
// other than "01" stores nothing. Otherwise m_yunFilePath + serial + ".txt" becomes "<data>" +
// Base64 of the body + "</data>" (the file appears whole: it is written under a temporary name,
// synced, put in place and the folder synced). A serial that cannot name its files (more than
// kMaxSerialNameBytes, or refused by IsSafeFileName) is kept as RefusedSerialJobName(serial) +
// ".txt" instead, for the issuing worker to refuse and report to the cloud, and logged in its
// visible form. A job file is never put over one that holds another serial (JobPlace.h).
// False only when the job file could not be written ("保存消息到文件失败", logged once until a
// write works again); true when it was, or when there was nothing to store.
bool SavePushMessage(const AppContext& ctx, const std::string& message);

// True while a client handle exists (between a connect and StopMQTT).
bool MqttHasClient();
// True while the client is connected to the broker.
bool MqttConnected();

// Before the program frees the context, once nothing calls InitMQTT or StartMQTT any more (the
// worker form's reconnect check has ended): stops the reconnect thread and the client, lets
// running callbacks end, and forgets the context. InitMQTT may be called again later.
void ShutdownMQTT();
