// The sink side of the forwarder's rigs: what an output sent, judged as a
// receiver and a broadcast monitor judge it, by the one stream check of the
// rigs and the run (sim/tscheck).
#pragma once

#include "ts_check.h"

namespace mcfrig {
using sink_check = tscheck::stream_check;
} // namespace mcfrig
