#pragma once
// The MQTT push client. The cloud pushes invoice requests to the topic "kpts_" + key number; the
// program keeps one connection to the broker (Paho MQTT C, synchronous client), announces itself
// on "onlineTopic", leaves a last will on "willTopic", and stores every pushed "01" request as a
// job file in the folder yun_file, from which the invoicing workers issue it.
//
// One client handle for the whole program, guarded by one lock: connecting, stopping and the
// reconnection after a lost connection never run at the same time. The library reports a lost
// connection on its own thread; the new connection is made on a dedicated reconnect thread, which
// first destroys the lost client and gives up when a stop or another connect came in between.
//
// Status texts go to the run log and to ctx.ui.setMqttTipText (lblzdkptips). The hook is called
// from the library's and the reconnect thread as well; it must hand the text to the GUI thread
// without waiting for it, since the GUI thread may itself be waiting in StopMQTT.
#include <MQTTClient.h>

#include <string>
#include <string_view>

struct AppContext;
class WorkerThreads;

// Built-in broker settings, used where the INI files leave them empty.
inline constexpr const char* kMqttDefaultUser = "kbxiAyazHxqcbiXpml";
inline constexpr const char* kMqttDefaultPassword = "wqzt@870@215";
inline constexpr const char* kMqttDefaultBroker = "mqtt.trelmark.example:1883";

// The INI value, or the built-in default when it is empty ([SETTING] mqttname / mqttpwd).
std::string MqttUserOrDefault(std::string_view iniValue);
std::string MqttPasswordOrDefault(std::string_view iniValue);

// Fills the context's MQTT fields for the identity (the key number) and the broker address
// ("host:port"; empty gives kMqttDefaultBroker) and makes the context the one the client works
// for. Connects nothing. The context must stay alive until ShutdownMQTT.
void InitMQTT(AppContext& ctx, const std::string& identity, const std::string& brokerAddress);

// m_mqttState := -1, status "开始连接...", ConnectMQTT; 0 on success sets m_mqttState to 0,
// otherwise status "连接失败:". Does nothing before InitMQTT.
void StartMQTT();

// Disconnects (waiting up to 10 s for messages in flight) and destroys the client; a reconnection
// not yet made is dropped. m_mqttState is left as it is. Nothing to do when no client exists.
void StopMQTT();

// Replaces the client: destroys the one there is, creates a new one for m_mqttUri and
// m_mqttClientId, connects (keep-alive 20 s, clean session off, user and password, the will
// m_mqttWillPayload on "willTopic" at QoS 0), announces m_mqttOnlinePayload on "onlineTopic" at
// QoS 1 and subscribes m_mqttPushTopic at QoS 1. 0 connected; -1 failed (status "连接失败", no
// client left). Blocks for the connection (up to 30 s) and the announcement (up to 20 s).
int ConnectMQTT();

// Writes the text to the run log and shows it in lblzdkptips.
void ShowStatus(const std::string& text);

// The library's callbacks. The context of both is the number of the connection they belong to.
// A message is taken whole (its length as given, up to a zero byte inside it) and handed to a
// SaveMQTTThread; returns 1. A lost connection sets m_mqttState to -1 and asks the reconnect
// thread for a new connection; m_mqttState stays -1 until StartMQTT runs again.
int OnMqttMessageArrived(void* context, char* topicName, int topicLen, MQTTClient_message* message);
void OnMqttConnectionLost(void* context, char* cause);

// Stores one pushed message as a job file: run log of the message; a message of two characters or
// fewer stops there; the first two characters are the type, the rest the body; the body's
// FPQQLSH is the serial. A text that is not UTF-8, an empty serial ("消息流水号为空"), a type
// other than "01" or a serial that is no plain file name stores nothing. Otherwise
// m_yunFilePath + serial + ".txt" becomes "<data>" + Base64 of the body + "</data>" (the file
// appears whole: it is written under a temporary name and renamed).
void SavePushMessage(const AppContext& ctx, const std::string& message);

// One pushed message on its way to SavePushMessage, on a thread of its own that the program
// tracks (MqttWorkers) and nobody waits for while it runs.
class SaveMQTTThread {
 public:
  SaveMQTTThread(const AppContext& ctx, std::string message);
  // Runs SavePushMessage once.
  void Execute();
  // Creates one for the message and runs it on a tracked worker thread; returns at once.
  static bool Start(const AppContext& ctx, std::string message);

 private:
  const AppContext& ctx_;
  std::string message_;
};

// The workers of the pushed messages.
WorkerThreads& MqttWorkers();

// Waits until the reconnect thread has no connection to make (after a lost connection).
void WaitMqttReconnectIdle();

// True while a client handle exists (connected or lost and not yet replaced).
bool MqttHasClient();

// Before the program frees the context, once nothing calls InitMQTT or StartMQTT any more (the
// worker form's reconnect check has ended): stops the reconnect thread and the client, lets
// running callbacks and message workers end, and forgets the context. InitMQTT may be called
// again later.
void ShutdownMQTT();
