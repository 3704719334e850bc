/* An output's time while one of its inputs is silent.
 *
 * The fill engine paces an output by its inputs' packets: n packets of its
 * inputs are n x out/in packets of the output, `in` the sum of the rates
 * of the inputs that stream. An input that falls silent keeps its rate in
 * that sum until its stream counts as lost (200 to 400 ms later), and the
 * output runs short by the input's share meanwhile: the programs of the
 * other inputs fall behind their own clocks by as much, for good. The
 * receive times of the datagrams that keep coming tell what the output
 * owes: from a silent input's last packet on, the output adds null packets
 * as that time passes, so that it keeps its rate. An input that comes back
 * with what it held up (a sender late, not stopped) brings time the output
 * has filled already, with null packets or, once its stream counted as
 * lost, with its other inputs' packets: the output takes back its share of
 * that time, as held lead (mcastfwdr_fill_add_held), which it pays with
 * null packets it does not send.
 *
 * Times are receive stamps (monotonic ns); without them nothing is owed.
 * Multiplexer thread. */
#ifndef MCF_OUTPUT_CLOCK_H
#define MCF_OUTPUT_CLOCK_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum { OUTPUT_CLOCK_INPUTS = 16 };

typedef struct output_clock_input {
    int32_t id;
    uint32_t rx;        /* its packets that reached the output, at the last check */
    uint32_t at;        /* the output's packet count when they last grew */
    double lead_at;     /* its lead then */
    int64_t last_ns;    /* the receive time of its last delivery */
    int64_t gap_ns;     /* the time between its deliveries, averaged */
    double rate;        /* its packets per ns as the output counts it (the caller's) */
    int64_t heard_ns;   /* its latest receive time (the caller's; 0: the check's) */
    uint32_t rx_before; /* its packets before its last delivery */
    uint8_t live;       /* delivered since its stream was last counted lost */
} output_clock_input;

typedef struct output_clock {
    output_clock_input in[OUTPUT_CLOCK_INPUTS];
    int n;
    int64_t checked_ns;   /* receive time of the last check, 0 before the first */
    uint32_t checked_at;  /* the output's packet count after it */
    double lead_at;       /* and its fill engine's lead */
    int64_t silent_since; /* the last packet of the input silent longest, 0: none is */
    int silent;           /* that input (index) */
    double owed;          /* packets the output owes its time (negative: ahead) */
    double added;         /* null packets added for silent inputs, not taken back */
    /* After a silence: the input heard again, when and with how many of its
     * packets, until when what it held up may come, and what was taken
     * back of `added` for it. */
    int back;
    int64_t back_ns, back_end;
    uint32_t back_rx;
    double taken;
    double back_ratio; /* the output's packets per packet of its inputs then */
} output_clock;

/* What a check asks of the output: null packets to add now, and packets
 * to take back as held lead. */
typedef struct output_clock_step {
    int nulls;
    double take_back;
} output_clock_step;

/* The inputs the output counts (their ids index rx_by_input below), at
 * most OUTPUT_CLOCK_INPUTS: those it counted already as they were, the
 * others from their first delivery on. A clock starts zeroed. */
void output_clock_set_inputs(output_clock *c, const int32_t *ids, int n);
/* How often the send path checks, in receive time. */
#define OUTPUT_CLOCK_CHECK_NS 1000000
/* A check at receive time now (each input's rate and receive time set,
 * so that a burst of its datagrams received at once counts as one
 * delivery however many checks see it): the output's packet count and
 * the lead its packets made (what it sent ahead of its rate,
 * mcastfwdr_fill_sent_lead: packets it sends as the lead grows, and those
 * it holds back paying it, are none of the time's), how much more held
 * lead it may take on (a sender that keeps sending late would otherwise
 * run it ahead of its rate for good), its packets per ns at its rate, and
 * the packets each input has brought it so far. */
output_clock_step output_clock_check(output_clock *c, int64_t now, uint32_t count, double lead, double held_room,
                                     double pkts_per_ns, const uint32_t *rx_by_input);
/* Between checks, with each packet of a delivery received at once: what
 * the input heard again after a silence brought so far that the output
 * takes back now, as held lead (so that the PCRs of that delivery find it
 * taken back). */
double output_clock_take_back(output_clock *c, double held_room, const uint32_t *rx_by_input);
/* n of the null packets the last check asked for did not go (a full pool):
 * they are owed still. */
void output_clock_unsent(output_clock *c, int n);

#ifdef __cplusplus
}
#endif

#endif
