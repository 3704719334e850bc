// Packet processing (see packet_proc.h).
#include "packet_proc.h"

#include "router/output_view.h"
#include "router/populate.h"
#include "router/send.h"
#include "base/status_queue.h"

#include <vector>

// Defined here and only declared in the header, which C code can include too, so the vector stays
// out of its sight.
struct rc_list {
    std::vector<rc_entry> entries;
};

namespace {

// Compares manager addresses, not ids. The entry found lies inside the vector, so an append may
// move it: don't keep the pointer across one.
rc_entry *find_entry(const routing_context *rc, const manager_output *mo)
{
    if (!rc || !rc->entries || !mo)
        return nullptr;
    for (rc_entry &e : rc->entries->entries)
        if (e.output == mo)
            return &e;
    return nullptr;
}

} // namespace

extern "C" {

// When memory runs out, entries stays null. The other functions test for that, so appends and the
// data handlers then return -1. Call it on a context without a list, since a list already there is
// not freed.
void routing_context_init(routing_context *rc)
{
    if (rc)
        rc->entries = new (std::nothrow) rc_list;
}

void routing_context_fini(routing_context *rc)
{
    if (!rc)
        return;
    delete rc->entries;
    // With the pointer nulled, a second fini does nothing and a late lookup finds no entry.
    rc->entries = nullptr;
}

int routing_context_append(routing_context *rc, manager_output *output)
{
    if (!rc || !rc->entries || !output)
        return -1;
    // Keeps each output in the list once, as a second entry would send it the same packet twice.
    if (find_entry(rc, output))
        return 0;
    try {
        // A new entry keeps the packet's PID and has no CA session. Append first, then set the PID
        // and the session: both setters return -1 for an output that is not listed.
        rc->entries->entries.push_back({output, 0, -1});
    } catch (...) {
        // Only memory runs out here; every caller logs the input and PID
        // whose handler could not take the output.
        return -1;
    }
    return 1;
}

// A TS PID has 13 bits, so 8191 is the highest accepted. 8192 gives -1 and leaves the entry as it
// was.
int routing_context_set_remap_pid(routing_context *rc, manager_output *output, unsigned int remap_pid)
{
    rc_entry *e = remap_pid < 8192 ? find_entry(rc, output) : nullptr;
    if (!e)
        return -1;
    e->remap_pid = remap_pid;
    return 0;
}

int routing_context_set_ca_session_id(routing_context *rc, manager_output *output, int ca_id)
{
    rc_entry *e = find_entry(rc, output);
    if (!e)
        return -1;
    e->ca_id = ca_id;
    return 0;
}

int routing_context_output_exists(routing_context *rc, manager_output *output)
{
    if (!rc || !rc->entries || !output)
        return -1;
    return find_entry(rc, output) ? 1 : 0;
}

const rc_entry *routing_context_find(const routing_context *rc, const manager_output *output)
{
    return find_entry(rc, output);
}

unsigned routing_context_count(const routing_context *rc)
{
    return rc && rc->entries ? unsigned(rc->entries->entries.size()) : 0;
}

void routing_context_debug(const routing_context *rc)
{
    if (!rc || !rc->entries)
        return;
    for (const rc_entry &e : rc->entries->entries)
        mcf_post_log(SQ_LOG_DEBUG, "\t{Output ID %d (%u,%d)}", mcf::out_id(e.output), e.remap_pid, e.ca_id);
}

int process_ignored_data(void *, tsPkt *, manager_input *, const struct timespec *) { return 0; }

// Every packet of the input reaching the output counted to it: the output
// keeps its own time now, so there is nothing to count.
int process_all_data(void *data, tsPkt *, manager_input *, const struct timespec *)
{
    auto *rc = static_cast<routing_context *>(data);
    return !rc || !rc->entries ? -1 : 0;
}

// A packet of a PID the outputs do not route: their slots are their own.
int process_unrouted_data(void *data, tsPkt *, manager_input *, const struct timespec *)
{
    auto *rc = static_cast<routing_context *>(data);
    return !rc || !rc->entries ? -1 : 0;
}

// Hands the packet to each listed output in insertion order. The result is 0 even if no output
// took it; -1 means the context has no list.
int process_routed_data(void *data, tsPkt *pkt, manager_input *input, const struct timespec *)
{
    auto *rc = static_cast<routing_context *>(data);
    if (!rc || !rc->entries)
        return -1;
    const auto *b = reinterpret_cast<const uint8_t *>(pkt);
    // The PID is the low 5 bits of byte 1 followed by byte 2. Bytes 0x41 and 0x00 give 0x01 << 8,
    // which is PID 256; the mask removes the flag bits above.
    const int pid = (b[1] & 0x1F) << 8 | b[2];
    for (const rc_entry &e : rc->entries->entries)
        if (mcf::out_takes_packets(e.output))
            mcastfwdr_enqueue(e.output, input, int(e.remap_pid), e.ca_id, pkt, pid);
    return 0;
}

void process_unreferenced_data(manager_output *mo, manager_input *input, tsPkt *pkt, int *taken)
{
    // Outputs that carry one input whole are left to process_single_input_routing, which needs no
    // handler per PID.
    if (!mo || !input || !pkt || mcf::out_single_input(mo))
        return;
    const int in_id = manager_input_id(input);
    if (input->type == INGRTYPE_VIRT) {
        mcf_post_log(SQ_LOG_ERROR, "Virtual Input type found in data path handling?");
        return;
    }
    // An input that is not routable can reach an output only as a source of a virtual program, so
    // the two kinds are looked up differently.
    const bool takes = input->is_routable ? mcf::out_has_input(mo, in_id) : mcf::out_takes_virtual_source(mo, in_id);
    if (!takes)
        return;
    // Set but never cleared here: the caller zeroes it before visiting the outputs, and one output
    // that takes the packet is enough.
    if (taken)
        *taken = 1;
    const auto *b = reinterpret_cast<const uint8_t *>(pkt);
    add_unreferenced_pid_handler(mo, in_id, (b[1] & 0x1F) << 8 | b[2]);
}

void process_single_input_routing(manager_output *mo, int input_id, tsPkt *pkt)
{
    if (!mo || !mcf::out_single_input(mo) || mcf::out_single_input_id(mo) != unsigned(input_id))
        return;
    // The packet goes straight into the pool, past the routing context and mcastfwdr_enqueue, so
    // no PID or CA session of an entry is applied to it.
    mcf::out_pool_write(mo, reinterpret_cast<const uint8_t *>(pkt), 0, nullptr, 0);
}

} // extern "C"
