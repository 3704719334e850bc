// Program status of the inputs, from the PIDs the PID index saw arrive.
#pragma once

#include "ingress/manager_input.h"

extern "C" {
// Program status (multiplexer, read lock held): a program is active when
// every PID of its PMT arrived since the previous pass (and when it lists
// none). A routable input with populated tables, or the virtual input,
// posts each change; the pass over all inputs (the virtual one first, then
// the routable ones) then starts the PID index's presence afresh.
void manager_input_update_program_status(manager_input *mi);
// The input managers' program status update (multiplexer thread, read lock held).
void manager_inputs_datapath_update_program_status(void);
} // extern "C"
