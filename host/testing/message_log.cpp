/*
 * Collects aborts and log messages under one mutex and hands them over in order of arrival,
 * emptying the list that is taken.
 */
#include "message_log.h"

#include <utility>

namespace skarp::host {

void MessageLog::Log(int32_t level, const char* message, int32_t storedLength) {
  std::lock_guard<std::mutex> lock(mutex_);
  logs_.push_back({level, message, storedLength});
}

void MessageLog::Abort(const char* typeName, const char* message) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A null becomes an empty text, since std::string cannot be built from null.
  aborts_.push_back({typeName ? typeName : "", message ? message : ""});
}

std::vector<AbortRecord> MessageLog::TakeAborts() {
  std::lock_guard<std::mutex> lock(mutex_);
  return std::exchange(aborts_, {});
}

std::vector<LogRecord> MessageLog::TakeLogs() {
  std::lock_guard<std::mutex> lock(mutex_);
  return std::exchange(logs_, {});
}

}  // namespace skarp::host
