// An input's receive state (see input_rx.h).
#include "packet/input_rx.h"

#include <cstdio>
#include <cstring>

namespace mcf {

// Rebuilds the whole list from the bitmap, so it comes out in ascending order, and stores it
// between two steps of seq_. The count is loaded and then stored, not incremented atomically, so
// there may be only one writer at a time.
void input_rx::publish()
{
    char text[kTextSize] = {};
    size_t used = 0;
    for (unsigned w = 0; w < 128; ++w)
        for (uint64_t bits = bits_[w]; bits; bits &= bits - 1) {
            // Word 4 with bit 1 set gives 4 * 64 + 1 = 257.
            const unsigned pid = w * 64 + unsigned(__builtin_ctzll(bits));
            char item[8];
            const int n = std::snprintf(item, sizeof item, used ? ",%u" : "%u", pid);
            // With >=, at least the last byte stays zero and ends the text.
            if (used + size_t(n) >= kTextSize)
                continue; // a PID that does not fit whole is left out
            std::memcpy(text + used, item, size_t(n));
            used += size_t(n);
        }
    const uint32_t s = seq_.load(std::memory_order_relaxed);
    seq_.store(s + 1, std::memory_order_relaxed);
    // Keeps the odd count ahead of the words: a reader that sees a new word also sees that the
    // count moved.
    std::atomic_thread_fence(std::memory_order_release);
    for (size_t i = 0; i < kTextSize / 8; ++i) {
        uint64_t word;
        std::memcpy(&word, text + i * 8, 8);
        text_[i].store(word, std::memory_order_relaxed);
    }
    seq_.store(s + 2, std::memory_order_release);
}

void input_rx::pids_text(char *out, size_t size) const
{
    if (!out || size == 0)
        return;
    char text[kTextSize];
    for (;;) {
        const uint32_t s1 = seq_.load(std::memory_order_acquire);
        if (s1 & 1)
            continue;
        for (size_t i = 0; i < kTextSize / 8; ++i) {
            const uint64_t word = text_[i].load(std::memory_order_relaxed);
            std::memcpy(text + i * 8, &word, 8);
        }
        // Keeps the word loads before the second look at the count; an unchanged even count means
        // no write overlapped the copy.
        std::atomic_thread_fence(std::memory_order_acquire);
        if (seq_.load(std::memory_order_relaxed) == s1)
            break;
    }
    text[kTextSize - 1] = '\0';
    // A smaller buffer cuts the text, possibly within a number.
    std::snprintf(out, size, "%s", text);
}

} // namespace mcf
