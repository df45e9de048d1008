/*
 * Builds the process-wide test host in two stages: static initialisation plugs in memory and
 * messages, and the first Instance() call fetches the library and job runner.
 */
#include "test_host.h"

namespace skarp::host {

namespace {

struct Plugged {
  TrackedMemory memory;
  // Holds a reference to memory, so memory has to be declared, and thus constructed, first.
  AllocationRefusal refusal{memory};
  MessageLog messages;

  Plugged() {
    HostFunctions& functions = HostFunctions::Instance();
    functions.memory = &refusal;
    functions.messages = &messages;
  }
};

// Never destroyed, like the host functions that point at it.
Plugged& PluggedIn() {
  static Plugged* plugged = new Plugged();
  return *plugged;
}

[[maybe_unused]] const Plugged& g_pluggedBeforeMain = PluggedIn();

}  // namespace

TestHost& TestHost::Instance() {
  static TestHost host = [] {
    Plugged& plugged = PluggedIn();
    HostFunctions& functions = HostFunctions::Instance();
    return TestHost{plugged.memory, plugged.refusal,   plugged.messages,     functions,
                    functions.services, Library::Instance(), JobRunner::Instance()};
  }();
  return host;
}

}  // namespace skarp::host
