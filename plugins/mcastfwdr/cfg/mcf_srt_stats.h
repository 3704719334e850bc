// SRT status fields of a record (cfg_rx, cfg_tx) or of a session's
// measurements (srt_stats_t), walked through the one list of them in
// mcf_cfg.h: back to "nothing measured", and from a session into a record.
#pragma once

#include "mcf_cfg.h"

#include <cstring>

namespace mcf {

// The texts formatted from zero, the status and the counters 0.
template <class Rec> void clear_srt_stats(Rec &r)
{
#define MCF_CLEAR_TEXT(name, size, formatter) formatter(r.name, 0);
#define MCF_CLEAR_INT(name) r.name = 0;
    MCF_SRT_STATUS_HEAD(MCF_CLEAR_TEXT, MCF_CLEAR_INT)
    if constexpr (requires { r.srt_mbps_recv_rate; }) {
        MCF_SRT_STATUS_RECV(MCF_CLEAR_TEXT, MCF_CLEAR_INT)
    }
    MCF_SRT_STATUS_TAIL(MCF_CLEAR_TEXT, MCF_CLEAR_INT)
#undef MCF_CLEAR_TEXT
#undef MCF_CLEAR_INT
}

// The session's statistics into an input or output record's status fields
// (an output has no receive rate).
template <class Rec> void srt_stats_to_record(const srt_stats_t &st, Rec &r)
{
#define MCF_COPY_TEXT(name, size, formatter)                                                                           \
    static_assert(sizeof r.name == sizeof st.name);                                                                    \
    std::memcpy(r.name, st.name, sizeof r.name);
#define MCF_COPY_INT(name) r.name = st.name;
    MCF_SRT_STATUS_HEAD(MCF_COPY_TEXT, MCF_COPY_INT)
    if constexpr (requires { r.srt_mbps_recv_rate; }) {
        MCF_SRT_STATUS_RECV(MCF_COPY_TEXT, MCF_COPY_INT)
    }
    MCF_SRT_STATUS_TAIL(MCF_COPY_TEXT, MCF_COPY_INT)
#undef MCF_COPY_TEXT
#undef MCF_COPY_INT
}

} // namespace mcf
