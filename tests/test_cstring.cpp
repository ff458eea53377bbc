#include "cstring.h"
#include "errdefs.h"

#include <gtest/gtest.h>

TEST(CstringTest, ArgFillsFirstPlaceholder) {
  cstring s("this is %x a test");
  s.arg("hello");
  EXPECT_STREQ("this is hello a test", s.c_str());
  EXPECT_EQ(cstring("x=FF"), cstring("x=%x").arg(255, 1, 16));
}
