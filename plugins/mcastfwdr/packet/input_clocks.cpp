// The program clocks of one input (see input_clocks.h).
#include "packet/input_clocks.h"

namespace mcf {

namespace {
// Each clock taken numbers its epochs from the next multiple of this.
constexpr uint32_t kEpochsALife = 1u << 20;
} // namespace

void input_clocks::reset()
{
    for (unsigned k = 0; k < kClocks; ++k)
        if (used_ >> k & 1)
            clocks_[k].reset();
    used_ = 0;
    first_ = -1;
    ++generation_;
    slot_of_.fill(0);
    break_pos_ = kNoBreak;
}

bool input_clocks::heard_since(uint64_t pos) const
{
    for (unsigned k = 0; k < kClocks; ++k)
        if ((used_ >> k & 1) && clocks_[k].last_pcr_pos() < pos)
            return false;
    return true;
}

void input_clocks::note_break(uint64_t pos, int64_t rx_ns)
{
    // A break at a PCR every clock has heard already (the PCR that broke
    // its own PID's counter) is answered.
    if (break_pos_ != kNoBreak || used_ == 0 || heard_since(pos))
        return;
    break_pos_ = pos;
    break_rx_ = rx_ns;
    ++generation_;
}
void input_clocks::end_break()
{
    break_pos_ = kNoBreak;
    ++generation_;
}

bool input_clocks::ticks_at(unsigned pid, uint32_t n, uint32_t line, int64_t t, double &ticks) const
{
    const input_clock *c = of_pcr_pid(pid);
    if (!c || first_ < 0)
        return false;
    const input_clock &timeline = clocks_[unsigned(first_)];
    if (c == &timeline)
        return c->ticks_at(n, t, ticks);
    double pos = 0;
    return timeline.position_at(line, t, pos) && c->ticks_at_position(n, pos, ticks);
}

void input_clocks::let_go(unsigned k)
{
    slot_of_[pid_of_[k]] = 0;
    clocks_[k].reset();
    used_ &= ~(1u << k);
    ++generation_;
    if (first_ == int(k)) {
        first_ = -1;
        for (unsigned j = 0; j < kClocks && first_ < 0; ++j)
            if (used_ >> j & 1)
                first_ = int(j);
        if (first_ >= 0)
            clocks_[unsigned(first_)].set_line(true);
    }
}

void input_clocks::pcr(const uint8_t *b, unsigned pid, uint64_t pos, int64_t rx, unsigned after)
{
    if (const uint8_t s = slot_of_[pid]) {
        input_clock &c = clocks_[s - 1];
        const uint64_t before = c.last_pcr_pos();
        const uint32_t epoch = c.epoch();
        c.pcr(b, pos, rx, after);
        if (break_pos_ == kNoBreak)
            return;
        // A clock that stepped unannounced past a counter break of the
        // input changed its time base there.
        if (c.epoch() != epoch && c.peek_news() == input_clock::news::step && before < break_pos_)
            c.start_epoch_at(break_pos_);
        // Every clock heard since the break: it is let go.
        if (heard_since(break_pos_))
            end_break();
        return;
    }
    unsigned k = 0;
    while (k < kClocks && (used_ >> k & 1))
        ++k;
    if (k == kClocks)
        return; // no room: its PCRs pass unchanged
    // Where the input's first clock places this packet: the new clock
    // starts on the same time line.
    int64_t anchor = INT64_MIN;
    double t = 0;
    if (first_ >= 0 && clocks_[unsigned(first_)].place_ns(pos, t))
        anchor = int64_t(t);
    input_clock &c = clocks_[k];
    c.reset();
    epochs_ += kEpochsALife;
    c.set_epoch_base(epochs_);
    pid_of_[k] = uint16_t(pid);
    slot_of_[pid] = uint8_t(k + 1);
    used_ |= 1u << k;
    if (first_ < 0)
        first_ = int(k);
    c.set_line(first_ == int(k));
    ++generation_;
    c.pcr(b, pos, rx, after, anchor);
}

input_clocks::told input_clocks::take_news()
{
    told t{input_clock::news::none, 0};
    for (unsigned k = 0; k < kClocks; ++k)
        if (used_ >> k & 1)
            if (const input_clock::news n = clocks_[k].take_news(); n > t.what)
                t = {n, pid_of_[k]};
    return t;
}

} // namespace mcf
