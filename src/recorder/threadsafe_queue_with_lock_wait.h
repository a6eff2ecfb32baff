// Unbounded first-in-first-out hand-over from one producer to one consumer. Two locks: the
// producer appends under tail_mutex while the consumer removes under head_mutex, so they meet
// only on the short read of tail. An element may be an empty pointer: the end marker.
#ifndef VDZ_RECORDER_THREADSAFE_QUEUE_WITH_LOCK_WAIT_H
#define VDZ_RECORDER_THREADSAFE_QUEUE_WITH_LOCK_WAIT_H

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

template <typename T>
class threadsafe_queue_with_lock_wait {
public:
    threadsafe_queue_with_lock_wait() : head(new node), tail(head.get()), endNode(new node) {}

    threadsafe_queue_with_lock_wait(const threadsafe_queue_with_lock_wait&) = delete;
    threadsafe_queue_with_lock_wait& operator=(const threadsafe_queue_with_lock_wait&) = delete;

    virtual ~threadsafe_queue_with_lock_wait()
    {
        while (try_pop()) {
        }
        // Whatever is left behind an end marker goes node by node: a long chain freed
        // recursively could exhaust the stack.
        while (head) {
            head = std::move(head->next);
        }
    }

    // Without wake, a waiting consumer is not woken for this element; it finds it with the
    // next element pushed with wake, or when its timed wait ends.
    void push(std::shared_ptr<T> value, bool wake = true)
    {
        link(std::unique_ptr<node>(new node), std::move(value), wake);
    }

    // The end marker's node is allocated with the queue, so queuing it cannot fail: a writer
    // waiting for it would otherwise wait forever. Once per queue.
    void push_end_marker() noexcept
    {
        if (endNode) {
            link(std::move(endNode), nullptr, true);
        }
    }

    std::shared_ptr<T> wait_and_pop()
    {
        std::unique_lock<std::mutex> head_lock(head_mutex);
        data_cond.wait(head_lock, [this] { return head.get() != get_tail(); });
        return pop_head(head_lock);
    }

    std::shared_ptr<T> try_pop()
    {
        std::shared_ptr<T> value;
        try_pop(value);
        return value;
    }

    // These two tell an end marker (true, empty value) from nothing there (false).
    bool try_pop(std::shared_ptr<T>& value)
    {
        std::unique_lock<std::mutex> head_lock(head_mutex);
        if (head.get() == get_tail()) {
            return false;
        }
        value = pop_head(head_lock);
        return true;
    }

    template <typename Clock, typename Duration>
    bool wait_and_pop_until(const std::chrono::time_point<Clock, Duration>& deadline,
                            std::shared_ptr<T>& value)
    {
        std::unique_lock<std::mutex> head_lock(head_mutex);
        if (!data_cond.wait_until(head_lock, deadline, [this] { return head.get() != get_tail(); })) {
            return false;
        }
        value = pop_head(head_lock);
        return true;
    }

private:
    struct node {
        std::shared_ptr<T> data;
        std::unique_ptr<node> next;
    };

    void link(std::unique_ptr<node> next, std::shared_ptr<T> value, bool wake) noexcept
    {
        {
            std::lock_guard<std::mutex> tail_lock(tail_mutex);
            tail->data = std::move(value);
            node* const new_tail = next.get();
            tail->next = std::move(next);
            tail = new_tail;
        }
        if (!wake) {
            return;
        }
        // A consumer that found the queue empty holds head_mutex until it waits; passing
        // through head_mutex here means the notification cannot fall between the two.
        { std::lock_guard<std::mutex> head_lock(head_mutex); }
        data_cond.notify_one();
    }

    node* get_tail()
    {
        std::lock_guard<std::mutex> tail_lock(tail_mutex);
        return tail;
    }

    std::shared_ptr<T> pop_head(std::unique_lock<std::mutex>& head_lock)
    {
        std::unique_ptr<node> old_head = std::move(head);
        head = std::move(old_head->next);
        head_lock.unlock();
        return std::move(old_head->data);
    }

    std::mutex head_mutex;
    std::unique_ptr<node> head;
    std::mutex tail_mutex;
    node* tail;
    std::condition_variable data_cond;
    std::unique_ptr<node> endNode;
};

#endif
