// The packet queue between a recording's reader and writer threads.
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "recorder/threadsafe_queue_with_lock_wait.h"

namespace {

using namespace std::chrono_literals;
using Queue = threadsafe_queue_with_lock_wait<int>;

// Counts live elements, so a test can see which ones the queue has freed.
struct Tracked {
    explicit Tracked(std::atomic<int>& live) : live(live) { ++live; }
    ~Tracked() { --live; }
    std::atomic<int>& live;
};

TEST(Queue, KeepsOrderAndPassesEndMarkersAsEmptyElements)
{
    Queue queue;
    EXPECT_EQ(queue.try_pop(), nullptr);  // empty: at once, nothing

    queue.push(std::make_shared<int>(1));
    queue.push(std::make_shared<int>(2));
    queue.push(nullptr);
    queue.push(std::make_shared<int>(3));

    EXPECT_EQ(*queue.try_pop(), 1);
    EXPECT_EQ(*queue.wait_and_pop(), 2);
    EXPECT_EQ(queue.wait_and_pop(), nullptr);  // the marker is taken out like any element
    EXPECT_EQ(*queue.try_pop(), 3);
    EXPECT_EQ(queue.try_pop(), nullptr);
}

TEST(Queue, WaitAndPopBlocksUntilAPush)
{
    Queue queue;
    std::atomic<bool> pushed{false};
    std::thread producer([&] {
        std::this_thread::sleep_for(100ms);
        pushed = true;
        queue.push(std::make_shared<int>(7));
    });
    const std::shared_ptr<int> value = queue.wait_and_pop();
    EXPECT_TRUE(pushed);
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(*value, 7);
    producer.join();
}

TEST(Queue, TimedAndTryPopTellAnEndMarkerFromNothing)
{
    Queue queue;
    std::shared_ptr<int> value = std::make_shared<int>(0);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(queue.wait_and_pop_until(start + 150ms, value));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 150ms);
    EXPECT_FALSE(queue.try_pop(value));

    queue.push(nullptr);
    EXPECT_TRUE(queue.try_pop(value));
    EXPECT_EQ(value, nullptr);

    std::thread producer([&] {
        std::this_thread::sleep_for(50ms);
        queue.push(std::make_shared<int>(5));
        queue.push(nullptr);
    });
    ASSERT_TRUE(queue.wait_and_pop_until(std::chrono::steady_clock::now() + 10s, value));
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(*value, 5);
    EXPECT_TRUE(queue.wait_and_pop_until(std::chrono::steady_clock::now() + 10s, value));
    EXPECT_EQ(value, nullptr);
    producer.join();
}

TEST(Queue, AnUnannouncedPushIsDeliveredWithTheNextWakeOrAtTheDeadline)
{
    Queue queue;
    std::shared_ptr<int> first;
    std::thread consumer([&] { first = queue.wait_and_pop(); });
    std::this_thread::sleep_for(50ms);
    queue.push(std::make_shared<int>(1), false);
    std::this_thread::sleep_for(200ms);
    queue.push(std::make_shared<int>(2));
    consumer.join();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(*first, 1);  // and it comes out first when the consumer wakes
    EXPECT_EQ(*queue.try_pop(), 2);

    // A timed wait that nobody wakes still finds it when its deadline comes.
    std::shared_ptr<int> value;
    std::thread producer([&] {
        std::this_thread::sleep_for(50ms);
        queue.push(std::make_shared<int>(3), false);
    });
    EXPECT_TRUE(queue.wait_and_pop_until(std::chrono::steady_clock::now() + 300ms, value));
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(*value, 3);
    producer.join();
}

TEST(Queue, DestructionFreesEverythingLeftAlsoBehindAnEndMarker)
{
    std::atomic<int> live{0};
    {
        threadsafe_queue_with_lock_wait<Tracked> queue;
        for (int i = 0; i < 3; ++i) {
            queue.push(std::make_shared<Tracked>(live));
        }
        queue.push(nullptr);
        // A long tail after the marker must not be freed by recursion (stack overflow).
        for (int i = 0; i < 300000; ++i) {
            queue.push(std::make_shared<Tracked>(live));
        }
        EXPECT_EQ(live, 300003);
    }
    EXPECT_EQ(live, 0);
}

// A push that lands between the consumer's emptiness check and its wait must still wake it.
TEST(Queue, NoWakeUpIsLostBetweenCheckAndWait)
{
    Queue queue;
    for (int round = 0; round < 20000; ++round) {
        auto popped = std::async(std::launch::async, [&] { return queue.wait_and_pop(); });
        queue.push(std::make_shared<int>(round));
        if (popped.wait_for(5s) != std::future_status::ready) {
            queue.push(std::make_shared<int>(-1));  // free the stuck consumer before failing
            FAIL() << "consumer missed the push of round " << round;
        }
        ASSERT_EQ(*popped.get(), round);
    }
}

TEST(Queue, OneProducerOneConsumerHandOverEverythingInOrder)
{
    Queue queue;
    constexpr int kCount = 200000;
    std::thread producer([&] {
        for (int i = 0; i < kCount; ++i) {
            queue.push(std::make_shared<int>(i));
        }
        queue.push(nullptr);
    });
    int expected = 0;
    while (std::shared_ptr<int> value = queue.wait_and_pop()) {
        ASSERT_EQ(*value, expected++);
    }
    producer.join();
    EXPECT_EQ(expected, kCount);
}

}  // namespace
