/*
 * Flags collects named readers through chained calls; Parse then walks the arguments once and lets
 * the matching reader check and store each value. It stops at the first problem, so targets set by
 * earlier arguments keep their new values. VariantRunsHere is a separate check for a command to
 * make once its variant is known.
 */
#include "flags.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace skarp::host::demo {

Flags& Flags::Add(const char* name, std::string expects, std::function<bool(const char*)> read) {
  flags_.push_back({name, std::move(expects), std::move(read)});
  return *this;
}

Flags& Flags::Choice(const char* name, Variant* value) {
  // The lambda copies the pointer, not the target, so the target must still exist when Parse runs.
  return Add(name, "must be auto, sse2 or avx2", [=](const char* text) {
    if (!std::strcmp(text, "auto")) *value = Variant::Dispatch;
    else if (!std::strcmp(text, "sse2")) *value = Variant::Sse2;
    else if (!std::strcmp(text, "avx2")) *value = Variant::Avx2;
    else return false;
    return true;
  });
}

Flags& Flags::Text(const char* name, std::string* value) {
  return Add(name, "needs a value", [=](const char* text) {
    if (!*text) return false;
    *value = text;
    return true;
  });
}

Flags& Flags::Switch(const char* name, bool* value) {
  flags_.push_back({name, "", nullptr, value});
  return *this;
}

bool Flags::ParseNumber(const char* text, int64_t low, int64_t high, int64_t* value) {
  char* end = nullptr;
  errno = 0;
  const long long parsed = std::strtoll(text, &end, 10);
  // Empty text needs its own test, because strtoll then stops at the terminator just as after a
  // good number. A leftover character refuses "12x", and errno, cleared above, catches values too
  // large for long long.
  if (!*text || *end || errno || parsed < low || parsed > high) return false;
  *value = parsed;
  return true;
}

bool Flags::Parse(int argc, char** argv) const {
  for (int i = 0; i < argc; ++i) {
    const std::string argument = argv[i];
    const Flag* flag = nullptr;
    // The loop doesn't stop at a match, so the last flag added under a name wins.
    for (const Flag& f : flags_) flag = argument == f.name ? &f : flag;
    std::string problem;
    if (!flag) {
      problem = "unknown flag '" + argument + "'";
    } else if (!flag->read) {
      *flag->present = true;
    } else if (i + 1 >= argc) {
      problem = "missing value after " + argument;
    } else if (const char* value = argv[++i]; !flag->read(value)) {
      problem = argument + " " + flag->expects + ", not '" + value + "'";
    }
    if (!problem.empty()) {
      Fail(problem);
      return false;
    }
  }
  return true;
}

int Flags::Fail(const std::string& problem) const {
  std::fprintf(stderr, "skarp-host %s: %s\nusage: skarp-host %s%s%s\n", command_.name, problem.c_str(), command_.name,
               *command_.flags ? " " : "", command_.flags);
  return 2;
}

}  // namespace skarp::host::demo

namespace skarp::host::demo {

bool VariantRunsHere(const Library& library, const Command& command, Variant variant) {
  if (variant != Variant::Avx2 || library.Avx2Supported()) return true;
  std::fprintf(stderr, "skarp-host %s: this processor cannot run the avx2 variant\n", command.name);
  return false;
}

}  // namespace skarp::host::demo
