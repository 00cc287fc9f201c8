// The push client's journal as it is read back at a start: whatever the file holds (records torn,
// damaged, left from an earlier round, or any bytes at all), opening it works, stays inside its
// folder, and gives entries that the journal then keeps: a change made after the opening and the
// entries read survive the next opening, which finds nothing more to pass over.
#include <map>
#include <string>

#include "FuzzSupport.h"
#include "MqttJournal.h"

namespace {

std::map<std::string, std::string> Entries(MQTTClient_persistence& p, void* handle) {
  std::map<std::string, std::string> out;
  char** keys = nullptr;
  int n = 0;
  FUZZ_CHECK(p.pkeys(handle, &keys, &n) == 0);
  for (int i = 0; i < n; ++i) {
    char* buffer = nullptr;
    int length = 0;
    FUZZ_CHECK(p.pget(handle, keys[i], &buffer, &length) == 0);
    out[keys[i]] = std::string(buffer, static_cast<std::size_t>(length));
    std::free(buffer);
    std::free(keys[i]);
  }
  std::free(keys);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  fuzz::Begin();
  const std::filesystem::path folder = fuzz::FreshFolder("mqtt");
  MqttJournalContext context;
  context.folder = folder.string();
  int told = 0;
  context.recordsUnread = [&](const std::string&) { ++told; };
  MQTTClient_persistence p = MqttJournalPersistence(context);
  const char* id = "clientid_K";
  const char* uri = "tcp://127.0.0.1:1883";
  fuzz::WriteBytes(folder / "clientid_K-tcp___127.0.0.1_1883.journal", fuzz::AsText(data, size));

  void* handle = nullptr;
  FUZZ_CHECK(p.popen(&handle, id, uri, p.context) == 0);
  std::map<std::string, std::string> entries = Entries(p, handle);
  std::string put = "after";
  char* buffers[] = {put.data()};
  int lengths[] = {static_cast<int>(put.size())};
  FUZZ_CHECK(p.pput(handle, const_cast<char*>("q-after"), 1, buffers, lengths) == 0);
  entries["q-after"] = put;
  p.pclose(handle);
  MqttJournalHandedOutDone(context, false);

  told = 0;
  FUZZ_CHECK(p.popen(&handle, id, uri, p.context) == 0);
  FUZZ_CHECK(Entries(p, handle) == entries);
  FUZZ_CHECK(told == 0);
  p.pclose(handle);
  MqttJournalHandedOutDone(context, false);
  FUZZ_CHECK(fuzz::OnlyInside(fuzz::Scratch() / "work", folder));
  return 0;
}
