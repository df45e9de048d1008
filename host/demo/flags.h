// The one flag parser of the skarp-host commands. A command declares its
// flags with where their values go, then parses its arguments; the first
// bad flag is reported as "skarp-host <command>: <problem>" with the
// command's usage line, and Parse returns false (exit status 2).
//
//   int32_t frames = 10;
//   Variant variant = Variant::Dispatch;
//   Flags flags(command);
//   flags.Number("--frames", 1, 100000, &frames).Choice("--variant", &variant);
//   if (!flags.Parse(argc, argv)) return 2;
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <type_traits>
#include <vector>

#include "commands.h"

namespace skarp::host::demo {

class Flags {
 public:
  explicit Flags(const Command& command) : command_(command) {}

  // A whole number from low to high.
  template <class T>
  Flags& Number(const char* name, int64_t low, int64_t high, T* value) {
    static_assert(std::is_integral_v<T>);
    return Add(name, "takes a whole number from " + std::to_string(low) + " to " + std::to_string(high),
               [=](const char* text) {
                 int64_t number = 0;
                 if (!ParseNumber(text, low, high, &number)) return false;
                 *value = static_cast<T>(number);
                 return true;
               });
  }
  // auto, sse2 or avx2.
  Flags& Choice(const char* name, Variant* value);
  // A non-empty text, such as a directory.
  Flags& Text(const char* name, std::string* value);
  // Present or not; takes no value.
  Flags& Switch(const char* name, bool* value);

  bool Parse(int argc, char** argv) const;
  // Reports a problem the flags cannot see on their own; returns 2.
  int Fail(const std::string& problem) const;

  static bool ParseNumber(const char* text, int64_t low, int64_t high, int64_t* value);

 private:
  struct Flag {
    std::string name;
    std::string expects;                     // for the message about a bad value
    std::function<bool(const char*)> read;  // null: a switch
    bool* present = nullptr;
  };
  Flags& Add(const char* name, std::string expects, std::function<bool(const char*)> read);

  const Command& command_;
  std::vector<Flag> flags_;
};

}  // namespace skarp::host::demo
