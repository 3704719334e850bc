/* The maintainer: a low-priority thread that wakes every 100 ms on an
 * absolute grid, checks the SRT connections and statistics of inputs and
 * outputs, and re-reads the stage buffer settings the multiplexer and the
 * egress threads pace themselves by (rt/stages.h). */
#ifndef MCF_MAINTAINER_H
#define MCF_MAINTAINER_H

#include "rt/stages.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Starts the thread: 0, or -1 when it cannot be made. */
int maintainer_init(void);
/* Stops and joins it: 0, or -1 when the join fails. */
int maintainer_fini(void);

#ifdef __cplusplus
}

namespace mcf::maintainer {

// What a tick of the thread does (ticks counted from 1).
struct tick_work {
    bool buffers;     // re-read the stage settings
    bool input_srt;   // inputs' SRT connections
    bool srt_callers; // listening SRT inputs' callers (between those)
    bool srt_stats;   // inputs' and outputs' SRT statistics
    bool output_srt;  // outputs' SRT connections
};
tick_work work_of(unsigned tick);
// Ticks the running thread has done.
unsigned ticks();

} // namespace mcf::maintainer
#endif

#ifdef __cplusplus
extern "C" {
#endif
// ---- start and stop, in the order the plug-in entry calls them ----
int mcastfwdr_maintainer_init(void);
void mcastfwdr_maintainer_fini(void);
#ifdef __cplusplus
}
#endif

#endif
