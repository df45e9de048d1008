// A message sink that keeps the library's aborts and log messages until a
// test takes them.
#pragma once
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "integration/host_functions.h"

namespace skarp::host {

struct AbortRecord {
  std::string typeName;
  std::string message;
};

struct LogRecord {
  int32_t level;
  std::string message;
  int32_t storedLength;  // the 16-bit length the library keeps in front of the text
};

class MessageLog final : public MessageSink {
 public:
  void Log(int32_t level, const char* message, int32_t storedLength) override;
  void Abort(const char* typeName, const char* message) override;

  std::vector<AbortRecord> TakeAborts();
  std::vector<LogRecord> TakeLogs();

 private:
  std::mutex mutex_;
  std::vector<AbortRecord> aborts_;
  std::vector<LogRecord> logs_;
};

}  // namespace skarp::host
