// Strings, buffers, appends and the formatter.
#include <gtest/gtest.h>
#include "buffers.h"
TEST(Buffers, Placeholder) { EXPECT_TRUE(true); }
