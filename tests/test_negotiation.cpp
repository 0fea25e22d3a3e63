// Two windows through a real server.
#include <gtest/gtest.h>
