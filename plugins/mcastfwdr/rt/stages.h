/* The data path's stage buffer settings, which the maintainer re-reads and
 * the multiplexer and the egress threads pace themselves by, and the
 * forwarder's debug stream: a file the send path writes only while
 * somebody has created it. */
#ifndef MCF_STAGES_H
#define MCF_STAGES_H

#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The stages of the data path. */
typedef enum ime_t { IME_INGRESS = 0, IME_MULTIPLEX = 1, IME_EGRESS = 2, IME_NUM = 3 } ime_t;

typedef enum DebugStreamID { DSID_MCASTFWDR = 0 } DebugStreamID;

/* The stage's buffer setting in ms (0 to 50); -1 for an unknown stage.
 * Any thread, no lock. */
int get_ime_buffer_ms(int stage);
/* Re-reads "/var/local/solvera/buffer_ms_<stage>" for the three stages: a
 * missing file gives the stage's default (0, 10, 10), a file the integer at
 * its start clamped to 0..50, or 0 when it holds none. */
void ime_buffer_ms_update(void);

/* The open debug file of the stream, or null while it is off. The file
 * "/run/debug/mcfw/pcr" is looked for every 101st call: its creation opens
 * (and truncates) it, its removal, loss of write permission or a size of
 * 10,000,000 bytes closes it. Never opened through a symbolic link.
 * Multiplexer thread only. */
FILE *mcfwdrDebugStreamFile(int id);
/* Writes text and a line feed to f and flushes; nothing when f is null. */
void mcfwdrDebugDumpHelper(FILE *f, const char *text);

#ifdef __cplusplus
}

namespace mcf::maintainer {
// Closes the debug stream and restarts its countdown (tests).
void debug_stream_reset();
} // namespace mcf::maintainer
#endif

#endif
