// The status queue, on the framework's message queue (kerrow/pipe.h): any
// thread writes, the loop drains it at each maintenance pass. Log text is
// written here; the other records go to the reader the control side
// installs (control/status_reader.cpp).
#include "base/status_queue.h"
#include "base/mcf_state.h"

#include <kerrow/frame.h>
#include <kerrow/log.h>
#include <kerrow/pipe.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <unistd.h>

namespace {

// Posters fill a zeroed heap payload and pass it to post, which takes it over either way: the
// queue keeps it or post frees it. A pass sends entries through process_entry, which prints log
// text and gives the rest to g_reader. What posters touch from other threads is atomic; g_reader
// is a plain pointer because it stays on the loop thread. Nothing here keeps the queue alive for a
// poster that has already loaded its pointer, so fini has to wait until the data threads are
// joined. Lines logged on the loop thread skip the queue and can overtake lines queued earlier.
std::atomic<kd_mqueue *> g_queue{nullptr};
std::atomic<pthread_t> g_ctrl_thread{0};     // 0: not yet known
std::atomic<uint32_t> g_lost{0};             // records lost to a full queue since the last pass
const mcf_status_reader *g_reader = nullptr; // loop thread only: carries out what is not log text
kd_log_brakes g_brakes;                      // any thread looks up; zeroed at init only
std::atomic<int> g_waker{-1};                // eventfd that has the loop carry the queue out now

// The levels shift by one step: SQ_LOG_INFO becomes a notice and SQ_LOG_DEBUG an info line. A
// value outside the enum also ends up as KD_LOG_INFO.
int journal_priority(int level)
{
    switch (level) {
    case SQ_LOG_ERROR: return KD_LOG_ERR;
    case SQ_LOG_WARN: return KD_LOG_WARNING;
    case SQ_LOG_INFO: return KD_LOG_NOTICE;
    default: return KD_LOG_INFO;
    }
}

// Until mcf_pli is set the fixed name stands in, so early lines still carry a prefix.
const char *own_name() { return mcf_pli ? kd_frame_plugin_get_name(mcf_pli) : "mcastfwdr"; }

void journal(int level, const char *text, int line, const char *func)
{
    kd_log_print(journal_priority(level), __FILE__, line, func, "[%s] %s\n", own_name(), text);
}

// Hands a malloc'ed payload to the queue; frees it when refused.
int post(queue_entry_type type, void *payload)
{
    // A failed allocation in a poster arrives here as null, so posters need no error return of
    // their own. It is not counted in g_lost.
    if (!payload)
        return -1;
    kd_mqueue *q = g_queue.load(std::memory_order_acquire);
    const kd_mqueue_entry e{unsigned(type), payload};
    if (!q || kd_mqueue_write(q, &e) != 0) {
        // Only a write refused by an existing queue counts as a loss; a post before init or after
        // fini just answers -1.
        if (q)
            g_lost.fetch_add(1, std::memory_order_relaxed);
        std::free(payload);
        return -1;
    }
    return 0;
}

// Fields a poster leaves alone read as 0 or as an empty string. The memory has to come from the
// malloc family because post releases it with std::free.
template <class T> T *payload() { return static_cast<T *>(std::calloc(1, sizeof(T))); }

program_status_data *program_payload(uint32_t input_id, uint32_t prog_num)
{
    auto *d = payload<program_status_data>();
    if (d) {
        d->input_id = input_id;
        d->pgm_number = prog_num;
    }
    return d;
}

// Input events name a real input: ids 0 and below are refused.
int post_input_event(queue_entry_type type, int input_id, bool is_added)
{
    if (input_id <= 0)
        return -1;
    auto *d = payload<rte_input_event_data>();
    if (d)
        *d = {uint32_t(input_id), is_added};
    return post(type, d);
}

// A null name becomes an empty one, and a name of 25 characters keeps its first 19 plus the
// terminator.
void copy_name(char (&dst)[20], const char *src) { std::snprintf(dst, sizeof dst, "%s", src ? src : ""); }

// Carries out one record on the loop thread: log text here, every other
// record through the reader; the queue frees the payload.
void process_entry(kd_mqueue_entry *e)
{
    if (!e->data)
        return;
    if (e->type == MCF_LOG_WRITE) {
        const auto *d = static_cast<log_write_data *>(e->data);
        journal(d->level, d->log, __LINE__, "_mcf_process_queue_entry_in_control_plane");
        return;
    }
    // The payload is the reader's only during this call, since the queue frees it afterwards;
    // whatever is needed later must be copied. Records dropped for want of a reader do not count
    // in g_lost.
    if (const mcf_status_reader *r = g_reader)
        r->on_record(int(e->type), e->data);
}

// At fini only the log lines are still worth carrying out.
void write_pending_log(kd_mqueue_entry *e)
{
    if (e->type == MCF_LOG_WRITE && e->data) {
        const auto *d = static_cast<log_write_data *>(e->data);
        journal(d->level, d->log, __LINE__, "mcf_status_queue_fini");
    }
}

} // namespace

extern "C" {

void mcf_status_queue_init(pthread_t ctrl_thread)
{
    // Stored ahead of the queue check, so a repeated init still updates the loop thread while the
    // queue, its records and the brakes stay as they are.
    g_ctrl_thread.store(ctrl_thread, std::memory_order_release);
    if (g_queue.load())
        return;
    g_lost.store(0, std::memory_order_relaxed);
    g_brakes = kd_log_brakes{}; // no data thread runs yet
    // Published last and with release order, so a thread that sees the queue also sees the cleared
    // counter and brakes.
    g_queue.store(kd_mqueue_ctor(MCF_STATUS_QUEUE_ENTRIES, process_entry), std::memory_order_release);
}

void mcf_status_queue_fini(void)
{
    // Taking the pointer out first makes later posts fail in post instead of reaching a queue that
    // is being destroyed.
    kd_mqueue *q = g_queue.exchange(nullptr, std::memory_order_acq_rel);
    if (q) {
        // The callback is swapped before the last read, so that g_reader is not called during
        // shutdown.
        q->on_read = write_pending_log;
        kd_mqueue_read_periodic(q);
        kd_mqueue_dtor(q);
    }
}

void mcf_status_queue_periodic_check(void)
{
    kd_mqueue *q = g_queue.load(std::memory_order_acquire);
    if (!q)
        return;
    kd_mqueue_read_periodic(q);
    // The exchange reads and clears in one step, so a loss added meanwhile is kept for the next
    // pass. This runs on the loop thread, so the warning goes straight to the journal and needs no
    // slot in the queue that was full.
    if (const uint32_t lost = g_lost.exchange(0, std::memory_order_relaxed))
        mcf_post_log(SQ_LOG_WARN, "MCF: StatQ full: %u records lost", lost);
}

void mcf_status_queue_set_reader(const mcf_status_reader *r) { g_reader = r; }

uint32_t mcf_status_queue_lost(void) { return g_lost.load(std::memory_order_relaxed); }

bool mcf_on_ctrl_thread(void)
{
    // While the id is still 0 every thread passes as the loop thread, which lets mcf_post_log
    // write directly before there is a queue.
    const pthread_t ctrl = g_ctrl_thread.load(std::memory_order_acquire);
    return ctrl == 0 || pthread_equal(ctrl, pthread_self());
}

// Both paths render the text on the calling thread, so pointers among the arguments need to stay
// valid only for this call. The level is turned into a journal priority later, when the line is
// printed.
int mcf_post_log(int level, const char *fmt, ...)
{
    char text[MCF_LOG_TEXT_SIZE];
    va_list ap;
    if (mcf_on_ctrl_thread()) {
        va_start(ap, fmt);
        std::vsnprintf(text, sizeof text, fmt, ap);
        va_end(ap);
        journal(level, text, __LINE__, "mcf_post_log");
        return 0;
    }
    auto *d = payload<log_write_data>();
    if (!d)
        return -1;
    d->level = sq_log_level(level);
    va_start(ap, fmt);
    std::vsnprintf(d->log, sizeof d->log, fmt, ap);
    va_end(ap);
    return post(MCF_LOG_WRITE, d);
}

int mcf_post_log_braked(kd_log_brake *brake, int level, const char *fmt, ...)
{
    char text[MCF_LOG_TEXT_SIZE];
    va_list ap;
    va_start(ap, fmt);
    const int passed = kd_log_brake_vformat(brake, text, sizeof text, fmt, ap);
    va_end(ap);
    // The text is already rendered, so it goes on through "%s"; a percent sign that came from a
    // stream or peer would otherwise be read as a format.
    if (passed)
        mcf_post_log(level, "%s", text);
    return passed;
}

kd_log_brakes *mcf_log_brakes(void) { return &g_brakes; }

// pgm_status is not set here and goes out as 0; the active state travels in its own record,
// through mcf_post_program_status_state.
int mcf_post_program_status_add(uint32_t input_id, uint32_t prog_num, const char *prog_name, ca_status ca)
{
    program_status_data *d = program_payload(input_id, prog_num);
    if (d) {
        copy_name(d->pgm_name, prog_name);
        d->pgm_ca_status = ca;
    }
    return post(MCF_STATUS_PGM_ADD, d);
}

int mcf_post_program_status_update(uint32_t input_id, uint32_t prog_num, ca_status ca)
{
    program_status_data *d = program_payload(input_id, prog_num);
    if (d)
        d->pgm_ca_status = ca;
    return post(MCF_STATUS_PGM_UPDATE, d);
}

// The record names an input and no program, so the program number is sent as 0.
int mcf_post_program_status_clear(uint32_t input_id)
{
    return post(MCF_STATUS_PGM_CLEAR, program_payload(input_id, 0));
}

int mcf_post_program_status_state(uint32_t input_id, uint32_t prog_num, bool is_active)
{
    program_status_data *d = program_payload(input_id, prog_num);
    if (d)
        d->pgm_status = is_active ? 1 : 0;
    return post(MCF_STATUS_PGM_UPDATE_STATUS, d);
}

int mcf_post_program_status_name(uint32_t input_id, uint32_t prog_num, const char *prog_name)
{
    program_status_data *d = program_payload(input_id, prog_num);
    if (d)
        copy_name(d->pgm_name, prog_name);
    return post(MCF_STATUS_PGM_UPDATE_NAME, d);
}

// Fills the same fields as mcf_post_program_status_update; only the record type tells the two
// apart.
int mcf_post_program_status_ca(uint32_t input_id, uint32_t prog_num, ca_status ca)
{
    program_status_data *d = program_payload(input_id, prog_num);
    if (d)
        d->pgm_ca_status = ca;
    return post(MCF_STATUS_PGM_UPDATE_CA_STATUS, d);
}

int mcf_post_asi_reset_interface(uint32_t output_id)
{
    auto *d = payload<asi_reset_intf_data>();
    if (d)
        d->output_id = output_id;
    return post(MCF_ASI_RESET_INTERFACE, d);
}

int mcf_post_info_record(const void *info_payload, uint32_t payload_len)
{
    // The payload array is fixed, so 1500 bytes pass and 1501 are refused before anything is
    // allocated. A null pointer is accepted only with length 0, which posts an empty record.
    if (payload_len > MCF_INFO_RECORD_MAX || (!info_payload && payload_len))
        return -1;
    auto *d = payload<info_record_data>();
    if (d) {
        if (payload_len)
            std::memcpy(d->payload, info_payload, payload_len);
        d->length = payload_len;
    }
    return post(MCF_INFO_RECORD, d);
}

int mcf_post_routable_input_added_deleted_event(int input_id, bool is_added)
{
    return post_input_event(MCF_EVENT_RTE_INPUT_ADD_DEL, input_id, is_added);
}

// The flag has no meaning for a rate change and is sent as false.
int mcf_post_routable_input_bps_changed_event(int input_id)
{
    return post_input_event(MCF_EVENT_RTE_INPUT_BPS_CHG, input_id, false);
}

int mcf_post_input_rate_detected(int input_id, uint32_t rate_bps)
{
    if (input_id <= 0)
        return -1;
    auto *d = payload<input_rate_detect_data>();
    if (d)
        *d = {uint32_t(input_id), rate_bps};
    return post(MCF_INPUT_RATE_DETECT, d);
}

int mcf_post_input_tables_changed(int input_id, int pnu, bool sdt)
{
    auto *d = payload<input_tables_data>();
    if (d)
        *d = {int32_t(input_id), int32_t(pnu), sdt};
    const int rc = post(MCF_INPUT_TABLES, d);
    // The wake-up follows a successful post, so the loop finds the record when it looks. An
    // eventfd takes a value of eight bytes, hence the uint64_t. The write's result can be ignored
    // because the record is already queued and a maintenance pass would pick it up anyway.
    if (const int fd = g_waker.load(std::memory_order_acquire); rc == 0 && fd >= 0) {
        const uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(fd, &one, sizeof one);
    }
    return rc;
}

void mcf_status_queue_set_waker(int fd) { g_waker.store(fd, std::memory_order_release); }

} // extern "C"
