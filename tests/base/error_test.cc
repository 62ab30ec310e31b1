/*
 * Checks errors as chains: wrap and %w link a cause under new text, and join puts several side by
 * side. is() looks for one particular error in the chain and as<T>() for a payload of a type.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include "base/text.h"

namespace harbrix {
namespace {

struct PanelPayload {
  int status;
};

TEST(Error, EmptyIsSuccess) {
  Error e;
  EXPECT_FALSE(e);
  EXPECT_TRUE(e.ok());
  EXPECT_EQ(e.message(), "");
  EXPECT_TRUE(e.is(Error()));
}

TEST(Error, WrapKeepsCauseReachable) {
  const Error sentinel("closed");
  Error wrapped = Error::wrap("read", sentinel);
  Error outer = errorf("relay: %w (hint)", wrapped);
  EXPECT_EQ(outer.message(), "relay: read: closed (hint)");
  EXPECT_TRUE(outer.is(sentinel));
  EXPECT_TRUE(outer.is(wrapped));
  EXPECT_FALSE(outer.is(Error("closed")));  // same text, other error
  EXPECT_FALSE(errorf("relay: %v", wrapped).is(sentinel));  // %v does not wrap
}

TEST(Error, AsFindsPayloadAnywhereInChain) {
  Error panel = Error::with_payload("the panel answered 401 (unauthorized)", PanelPayload{401});
  // The payload lies in the second joined error and under a wrap, so the search has to pass
  // through both.
  Error chain = join({Error("first"), Error::wrap("register", panel)});
  const PanelPayload* p = chain.as<PanelPayload>();
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->status, 401);
  EXPECT_EQ(Error("plain").as<PanelPayload>(), nullptr);
}

TEST(Error, JoinSkipsEmptyAndSeparatesWithNewlines) {
  EXPECT_FALSE(join({Error(), Error()}));
  Error one("one");
  // With one error left, join hands back that very error, not a copy of its text.
  EXPECT_TRUE(join({Error(), one}).same(one));
  Error two("two");
  Error j = join({one, Error(), two});
  EXPECT_EQ(j.message(), "one\ntwo");
  EXPECT_TRUE(j.is(one));
  EXPECT_TRUE(j.is(two));
}

}  // namespace
}  // namespace harbrix
