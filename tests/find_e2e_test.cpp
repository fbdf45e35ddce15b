#include <gtest/gtest.h>
TEST(FindE2E, Placeholder) {}
