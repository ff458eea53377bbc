#include "errdefs.h"

#include <gtest/gtest.h>

using namespace VyrSystem;

TEST(ErrdefsTest, UnknownCodeMessage) {
  FileException e(806);
  EXPECT_STREQ("FileException: Unknown Error [806]", e.getErrorMessage().c_str());
  EXPECT_EQ(806, e.getErrorCode());
}
