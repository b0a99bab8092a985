#include <gtest/gtest.h>
#include <cstdlib>
extern "C" void* __real_calloc(size_t, size_t);
extern "C" void __real_free(void*);
extern "C" void* __wrap_calloc(size_t n, size_t s) { return __real_calloc(n, s); }
extern "C" void __wrap_free(void* p) { __real_free(p); }
TEST(X, Y) { EXPECT_EQ(1, 1); }
