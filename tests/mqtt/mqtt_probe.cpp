// The push client in a process of its own: connects for the identity to the broker, reports its
// state on standard output and then waits to be killed. The client keeps its message journal in
// the data folder and writes the run log (as the program does); without one it does not connect.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "AppContext.h"
#include "MqttClient.h"

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: mqtt_probe BROKER IDENTITY YUN_FOLDER [DATA_FOLDER]\n");
    return 2;
  }
  static AppContext ctx;
  ctx.m_yunFilePath = argv[3];
  if (argc > 4) {
    ctx.m_dataPath = argv[4];
    ctx.m_timelog = true;
  }
  InitMQTT(ctx, argv[2], argv[1]);
  StartMQTT();
  std::printf("state=%d\n", ctx.m_mqttState.load());
  std::fflush(stdout);
  for (;;) ::pause();
}
