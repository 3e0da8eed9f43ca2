/*
 * Checks that an exception thrown while a Mutex guard is held poisons the mutex, and that Result
 * holds either a value or an error.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "util/mutex.h"
#include "util/result.h"

using namespace sorvel;

TEST(Mutex, ThrowingHolderPoisonsAndLaterLockersAreTold) {
    Mutex<int> m(1);
    EXPECT_TRUE(m.lock().has_value());
    try {
        auto g = m.lock();
        **g = 2;
        throw std::runtime_error("boom");
    } catch (const std::runtime_error&) {
    }
    EXPECT_TRUE(m.is_poisoned());
    EXPECT_FALSE(m.lock().has_value());
    // lock_any() still hands over the value of a poisoned mutex, here the 2 written before the
    // throw.
    auto any = m.lock_any();
    EXPECT_TRUE(any.poisoned);
    EXPECT_EQ(*any.guard, 2);
}

TEST(Result, HoldsValueOrError) {
    Result<int> a = 3;
    Result<int> b = err("store lock poisoned");
    ASSERT_TRUE(a.ok());
    EXPECT_EQ(*a, 3);
    ASSERT_FALSE(b.ok());
    EXPECT_EQ(b.error(), "store lock poisoned");
}
