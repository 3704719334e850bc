/* The engine's shared records and the headers of its C functions are plain C. */
#define _GNU_SOURCE 1
#include "base/mcf_state.h"
#include "base/mcf_utils.h"
#include "base/mmsg.h"
#include "base/status_queue.h"
#include "cfg/mcf_cfg.h"
#include "cfg/mcf_lists.h"
#include "cfg/mcf_manager_hooks.h"
#include "cfg/mcf_record_hooks.h"
#include "control/mcf_control.h"
#include "inputs/routes.h"
#include "inputs/virtual_input.h"
#include "inputs/virtual_input_listener.h"
#include "ingress/ingress.h"
#include "ingress/xsb_bridge.h"
#include "mux/maintainer.h"
#include "mux/multiplexer.h"
#include "param/mcf_rows.h"
#include "pcr_pts_analysis/pcr_pts.h"
#include "router/packet_proc.h"
#include "router/populate.h"
#include "router/send.h"
#include "tables/input_tables.h"
#include "tables/local_tables.h"

/* Compiling this as C is the test: a C++ construct in one of the headers above breaks the build.
   Taking sizeof of each record needs its full definition, so a mere forward declaration would fail
   too. The sum only puts the names to use; its value carries no meaning. */
int mcf_c_headers_compile(void)
{
    return (int)sizeof(cfg_tx) + (int)sizeof(mmsg_rx) + MCF_STATUS_QUEUE_ENTRIES + (int)sizeof(input_table_info) +
           (int)sizeof(pcr_pts_history) + (int)sizeof(rc_entry);
}
