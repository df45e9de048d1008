// The reference host as tests, benchmarks, fuzz targets and the demo use
// it: the integration kit's library, job runner and host functions, with
// tracked memory, allocation refusal and a message log plugged into the
// host functions. Each role is its own object; the composition adds nothing
// of its own.
//
//   skarp::host::TestHost& host = skarp::host::TestHost::Instance();
//   EXPECT_TRUE(host.jobs.Run(entries::ByteHistogramJob, data, chunks, {.threads = 4, .variant = Variant::Sse2}));
//   EXPECT_EQ(host.memory.LiveAllocations(), 0);
//   EXPECT_TRUE(host.messages.TakeAborts().empty());
#pragma once
#include "allocation_refusal.h"
#include "integration/entries.h"
#include "integration/host_functions.h"
#include "integration/job_runner.h"
#include "integration/library.h"
#include "message_log.h"
#include "tracked_memory.h"

namespace skarp::host {

struct TestHost {
  // Plugs tracked memory, refusal and the log into the host functions (done
  // before main, so that nothing is allocated untracked), then loads and
  // initialises the library once per process.
  static TestHost& Instance();

  TrackedMemory& memory;
  AllocationRefusal& refusal;
  MessageLog& messages;
  HostFunctions& functions;
  EngineServices& services;  // functions.services
  Library& library;
  JobRunner& jobs;
};

}  // namespace skarp::host
