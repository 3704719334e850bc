// The framework's loop on the test's thread, client code on another: the
// client hands loop-side work over with on_loop and waits on the loop's own
// progress with eventually. No engine of the plug-in is linked here, so a
// test that loads the plug-ins as the host does uses it too.
#pragma once

#include "ws_client.h"

#include <kerrow/frame.h>
#include <kerrow/param.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

namespace wstest {

class LoopDriver {
protected:
    // Runs the loop until `client` (on its own thread) returns.
    void drive(const std::function<void()> &client)
    {
        std::atomic<bool> done{false};
        done_ = &done;
        std::thread t([&] {
            client();
            done = true;
        });
        kd_frame_timeout_register("test-pump", &LoopDriver::pump, this, 0.005, 1, nullptr);
        kd_frame_run();
        kd_frame_stop_watcher("test-pump", nullptr);
        t.join();
        done_ = nullptr;
    }

    // Runs f on the loop thread and answers its result (from the client thread).
    template <typename F> auto on_loop(F f) -> decltype(f())
    {
        using R = decltype(f());
        auto task = std::make_shared<std::packaged_task<R()>>(std::move(f));
        auto fut = task->get_future();
        {
            std::lock_guard lock(mutex_);
            tasks_.push_back([task] { (*task)(); });
        }
        return fut.get();
    }

    // Asks the loop until `pred` holds or the time is up (from the client
    // thread): waits on the server's own progress, never on a guess.
    template <typename F> bool eventually(F pred, double seconds = 60)
    {
        const auto deadline = clock::now() + std::chrono::milliseconds(static_cast<int>(seconds * 1000));
        while (clock::now() < deadline)
            if (on_loop(pred))
                return true;
        return false;
    }

private:
    static void pump(void *ctx)
    {
        auto *self = static_cast<LoopDriver *>(ctx);
        std::deque<std::function<void()>> tasks;
        {
            std::lock_guard lock(self->mutex_);
            tasks.swap(self->tasks_);
        }
        for (auto &t : tasks)
            t();
        if (self->done_ && *self->done_)
            kd_shutdown();
    }

    std::mutex mutex_;
    std::deque<std::function<void()>> tasks_;
    std::atomic<bool> *done_ = nullptr;
};

} // namespace wstest
