// A team of threads for one pass of work: run_team starts them all before
// any runs (so a failed start leaves no one waiting at a barrier), and
// SpinBarrier keeps them in step. Shared by the engine, the compact
// graph's loaders and link analysis. Plain C++.
#ifndef NORVANE_TEAM_HPP
#define NORVANE_TEAM_HPP

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <thread>
#include <vector>

namespace norvane {

// Spins briefly, then sleeps on the generation counter: barriers come every
// few milliseconds, but a descheduled peer must not cost a spinning core.
class SpinBarrier {
public:
    explicit SpinBarrier(int parties) : parties_(parties) {}

    void arrive_and_wait() noexcept {
        const uint32_t generation = generation_.load(std::memory_order_acquire);
        if (arrived_.fetch_add(1, std::memory_order_acq_rel) + 1 == parties_) {
            arrived_.store(0, std::memory_order_relaxed);
            generation_.fetch_add(1, std::memory_order_acq_rel);
            generation_.notify_all();
            return;
        }
        for (int spin = 0; spin < 4000; ++spin) {
            if (generation_.load(std::memory_order_acquire) != generation) {
                return;
            }
#if defined(__x86_64__) || defined(__i386__)
            __builtin_ia32_pause();
#endif
        }
        while (generation_.load(std::memory_order_acquire) == generation) {
            generation_.wait(generation, std::memory_order_acquire);
        }
    }

private:
    const int parties_;
    std::atomic<int> arrived_{0};
    std::atomic<uint32_t> generation_{0};
};

// Runs body(t) for t = 0 .. n_threads - 1, body(0) on the calling thread.
// Every thread is started before any body runs, so a failed start leaves no
// body waiting at a barrier for a peer that never came: the started threads
// are released without running and joined, and the error is rethrown.
template <typename Body>
void run_team(int n_threads, Body&& body) {
    std::atomic<int> gate{0};  // 0 wait, 1 go, 2 abandon
    std::vector<std::thread> team;
    team.reserve(static_cast<size_t>(n_threads > 1 ? n_threads - 1 : 0));
    auto worker = [&](int t) {
        int state;
        while ((state = gate.load(std::memory_order_acquire)) == 0) {
            gate.wait(0, std::memory_order_acquire);
        }
        if (state == 1) {
            body(t);
        }
    };
    try {
        for (int t = 1; t < n_threads; ++t) {
            team.emplace_back(worker, t);
        }
    } catch (...) {
        gate.store(2, std::memory_order_release);
        gate.notify_all();
        for (std::thread& thread : team) {
            thread.join();
        }
        throw;
    }
    gate.store(1, std::memory_order_release);
    gate.notify_all();
    body(0);
    for (std::thread& thread : team) {
        thread.join();
    }
}

// Equal shares of [0, n) for n_parts parts.
inline size_t share_begin(size_t n, int n_parts, int part) {
    return static_cast<size_t>((static_cast<unsigned __int128>(n) * static_cast<unsigned>(part)) /
                               static_cast<unsigned>(n_parts));
}

}  // namespace norvane

#endif  // NORVANE_TEAM_HPP
