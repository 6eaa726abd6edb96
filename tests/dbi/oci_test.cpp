#include <gtest/gtest.h>
TEST(Oci, Placeholder) {}
