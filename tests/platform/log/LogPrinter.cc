// Prints one log line at each level, for the log's environment test.
#include "platform/log/Log.h"

int main() {
  kp::Log(KP_LOG_ERROR, "e");
  kp::Log(KP_LOG_WARNING, "w");
  kp::Log(KP_LOG_INFO, "i");
  kp::Log(KP_LOG_DEBUG, "d");
  return 0;
}
