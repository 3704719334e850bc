// The continuity check of an output's sent packets, by the rule the input
// side uses (packet/continuity.h): each PID's first packet is the reference,
// one duplicate or a flagged discontinuity is no error. Every failure is
// said ("ts pkt validation cc failed!", braked: a stream can cause it),
// the first few of each second with the PID and counters. Owned by one
// egress thread; no lock.
#pragma once

#include <kerrow/log.h>

#include <cstddef>
#include <cstdint>

struct ts_validation {
    int cc[8191]; // last counter per PID, -1 before the first packet
    int dup_seen[8191];
    char stream_name[32]; // "Output 3" or "Input 105"
    uint32_t cc_error_counter;
    uint32_t cc_error_log_limit; // errors logged with their counters before the next reset
    kd_log_brake failed_brake;   // every failure's line
};

extern "C" {
ts_validation *ts_validation_ctor(int is_output, int id, uint32_t log_limit);
void ts_validation_dtor(ts_validation *v);
// Every packet of buf: -1 (logged, nothing checked) when len is not a
// multiple of 188, else 0.
int ts_validation_check_cc(ts_validation *v, const uint8_t *buf, size_t len);
// One packet: 0, or -1 where its counter failed the check (counted, said).
int ts_pkt_check_cc(ts_validation *v, const uint8_t *pkt);
// The PID's next packet is its new reference: a jump its sender made on
// purpose (packets left out and shown) is no error.
void ts_validation_restart_pid(ts_validation *v, unsigned pid);
uint32_t ts_validation_get_error_counter(const ts_validation *v);
void ts_validation_reset_error_counter(ts_validation *v);
}
