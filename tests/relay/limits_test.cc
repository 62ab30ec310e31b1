#include "relay/limits.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace harbrix::relay {
namespace {

TEST(RelayLimits, TheProcessStartsWithTheLongTermBoundOfEach) {
  // Relayed connections and sessions cost no thread of their own, so the machine's thread
  // table no longer caps them: the same bound everywhere.
  EXPECT_EQ(limits(), (Limits{kMaxRelayed, kMaxRelayed}));
}

}  // namespace
}  // namespace harbrix::relay
