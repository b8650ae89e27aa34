#pragma once
// The channels between a recording's threads: an unbounded channel with many senders and one
// receiver that sees when the last sender is gone, and a reply slot that keeps the first of the
// answers sent to it. Waits are in real time: the other end is another thread.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

namespace zv::media {

enum class Received : std::uint8_t { Message, Timeout, Closed };

template <typename T>
class Channel {
    struct Shared {
        std::mutex lock;
        std::condition_variable ready;
        std::deque<T> items;
        std::size_t senders = 0;
        bool receiver_gone = false;
    };

public:
    class Sender {
    public:
        Sender() = default;
        explicit Sender(std::shared_ptr<Shared> s) : m_shared(std::move(s)) { attach(); }
        Sender(const Sender& o) : m_shared(o.m_shared) { attach(); }
        Sender& operator=(const Sender& o) {
            if (this != &o) {
                release();
                m_shared = o.m_shared;
                attach();
            }
            return *this;
        }
        Sender(Sender&& o) noexcept : m_shared(std::move(o.m_shared)) {}
        Sender& operator=(Sender&& o) noexcept {
            if (this != &o) {
                release();
                m_shared = std::move(o.m_shared);
            }
            return *this;
        }
        ~Sender() { release(); }

        // False when the receiver is gone (or this sender was released).
        bool send(T item) const {
            if (!m_shared) return false;
            {
                std::lock_guard g(m_shared->lock);
                if (m_shared->receiver_gone) return false;
                m_shared->items.push_back(std::move(item));
            }
            m_shared->ready.notify_one();
            return true;
        }
        void release() {
            if (!m_shared) return;
            {
                std::lock_guard g(m_shared->lock);
                --m_shared->senders;
            }
            m_shared->ready.notify_all();
            m_shared.reset();
        }

    private:
        void attach() {
            if (!m_shared) return;
            std::lock_guard g(m_shared->lock);
            ++m_shared->senders;
        }
        std::shared_ptr<Shared> m_shared;
    };

    class Receiver {
    public:
        Receiver() = default;
        explicit Receiver(std::shared_ptr<Shared> s) : m_shared(std::move(s)) {}
        Receiver(Receiver&&) noexcept = default;
        Receiver& operator=(Receiver&&) noexcept = default;
        ~Receiver() {
            if (!m_shared) return;
            std::lock_guard g(m_shared->lock);
            m_shared->receiver_gone = true;
            m_shared->items.clear();
        }
        // Waits for the next item: without a limit, or up to `limit`.
        Received receive(T& out, std::optional<std::chrono::nanoseconds> limit = std::nullopt) {
            std::unique_lock g(m_shared->lock);
            auto has = [&] { return !m_shared->items.empty() || m_shared->senders == 0; };
            if (limit) {
                if (!m_shared->ready.wait_for(g, *limit, has)) return Received::Timeout;
            } else {
                m_shared->ready.wait(g, has);
            }
            if (m_shared->items.empty()) return Received::Closed;
            out = std::move(m_shared->items.front());
            m_shared->items.pop_front();
            return Received::Message;
        }
        std::size_t queued() const {
            std::lock_guard g(m_shared->lock);
            return m_shared->items.size();
        }

    private:
        std::shared_ptr<Shared> m_shared;
    };

    static std::pair<Sender, Receiver> make() {
        auto s = std::make_shared<Shared>();
        return {Sender(s), Receiver(s)};
    }
};

// A one-answer reply: the first answer sent is kept, later ones are dropped. The waiting side
// learns when every sender went away without answering.
template <typename T>
class Reply {
    struct Shared {
        std::mutex lock;
        std::condition_variable ready;
        std::optional<T> answer;
        std::size_t senders = 0;
    };

public:
    class Sender {
    public:
        explicit Sender(std::shared_ptr<Shared> s) : m_shared(std::move(s)) {
            std::lock_guard g(m_shared->lock);
            ++m_shared->senders;
        }
        Sender(const Sender& o) : Sender(o.m_shared) {}
        Sender& operator=(const Sender&) = delete;
        ~Sender() {
            {
                std::lock_guard g(m_shared->lock);
                --m_shared->senders;
            }
            m_shared->ready.notify_all();
        }
        void send(T value) const {
            {
                std::lock_guard g(m_shared->lock);
                if (m_shared->answer) return;
                m_shared->answer = std::move(value);
            }
            m_shared->ready.notify_all();
        }

    private:
        std::shared_ptr<Shared> m_shared;
    };

    class Waiter {
    public:
        explicit Waiter(std::shared_ptr<Shared> s) : m_shared(std::move(s)) {}
        // The answer, or none after `limit` or once no sender is left.
        std::optional<T> wait(std::chrono::nanoseconds limit, Received* why = nullptr) {
            std::unique_lock g(m_shared->lock);
            const bool done = m_shared->ready.wait_for(
                g, limit, [&] { return m_shared->answer.has_value() || m_shared->senders == 0; });
            if (why) {
                *why = m_shared->answer ? Received::Message
                                        : (done ? Received::Closed : Received::Timeout);
            }
            return m_shared->answer;
        }

    private:
        std::shared_ptr<Shared> m_shared;
    };

    static std::pair<Sender, Waiter> make() {
        auto s = std::make_shared<Shared>();
        return {Sender(s), Waiter(s)};
    }
};

}  // namespace zv::media
