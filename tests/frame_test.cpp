/*
 * Checks that the host loads with a manifest that isn't empty.
 */
#include <gtest/gtest.h>
#include "skarp_host.h"
TEST(Smoke, Loads) { EXPECT_GT(skarp::host::Host::Instance().Manifest().size(), 0u); }
