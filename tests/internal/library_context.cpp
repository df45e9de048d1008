/*
 * Registers a global gtest environment whose SetUp binds the library before any test runs.
 */
#include <gtest/gtest.h>

#include "internal/bind_host.h"

namespace {

class LibraryContext : public ::testing::Environment {
 public:
  void SetUp() override { skarp::test::BindLibraryToHost(); }
};

const auto* const g_context = ::testing::AddGlobalTestEnvironment(new LibraryContext);

}  // namespace
