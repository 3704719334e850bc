// The SRT leaves that Net inputs and Net outputs share: their choices, help
// texts, readers and appliers, over either record (the SRT fields have the
// same names in both), and the passphrase kept in the store beside the row.
#pragma once

#include "param/mcf_param.h"

#include "base/status_queue.h"
#include "base/mcf_state.h"

#include <kerrow/store.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <type_traits>

namespace mcf::param::srt {

// In all these tables the position of a text is the value of the field: readers return the field
// as an index and set_choice stores the index back. An `srt_connect` of 1 shows as "Listener".
// Reordering or inserting entries therefore changes what existing values mean; the null entry ends
// each table.
inline constexpr const char *connect_choices[] = {"Caller", "Listener", "Rendezvous", nullptr};
// The field holds 0 or 1, the position in this table, and not a version number.
inline constexpr const char *min_version_choices[] = {"Any", "1.3.0", nullptr};
// "Default" is the third entry, so a field using this table can hold 2, which the plain Off/On
// table below has no text for.
inline constexpr const char *off_on_default_choices[] = {"Off", "On", "Default", nullptr};
inline constexpr const char *off_on_choices[] = {"Off", "On", nullptr};
// The field holds the position, not the length: choosing "24" stores 3 - 1 = 2. Code that needs
// the key length has to translate it.
inline constexpr const char *key_len_choices[] = {"0", "16", "24", "32", nullptr};
inline constexpr const char *log_level_choices[] = {"Off",    "NA",   "Critical", "Error", "Warning",
                                                    "Notice", "Info", "Debug",    nullptr};
// Shown by a leaf that has no applier. The ten texts cover the values 0 to 9, so 5 reads
// "CONNECTED"; a new state needs its text at the matching position.
inline constexpr const char *status_choices[] = {"N/A",    "INIT",    "OPENED", "LISTENING", "CONNECTING", "CONNECTED",
                                                 "BROKEN", "CLOSING", "CLOSED", "NONEXIST",  nullptr};

inline constexpr char help_connect[] =
    "Valid modes: Caller to peer Listener, Listener to peer Caller, Rendezvous to peer Rendezvous";
// The passphrase help of an input; an output's adds the closing words.
inline constexpr char help_passphrase[] =
    "Passphrase must be at least 10 characters in length and no longer than 79 characters.This is the SRT passphrase "
    "used for encryption/decryption.It is the 'shared secret' between the sender and receiver.SRT ENCRYPT must be set "
    "to ON, and the passphrase must be valid and mustmatch the peer's passphrase";

// In seconds, and shared by all the statistics leaves below, so one change here alters how often
// each of them is read again.
inline constexpr double kStatPeriod = 6.0;
// The largest int32_t, so the leaf's upper limit does not cut any count that the int reader can
// return.
inline constexpr int32_t kCountMax = 2147483647;

// The SRT leaves of `Rec`; `Act` acts on the running engine after a setting
// was stored (it tests itself whether the configuration is loaded).
template <class Rec, void (*Act)(Rec &)> struct leaves {
    // Leaf callbacks get the record as an untyped pointer. Nothing checks the cast, so a table
    // made from `leaves<Rec>` must only be attached to a `Rec`.
    static Rec &of(void *r) { return *static_cast<Rec *>(r); }
    // The member pointer is a template argument, so each field gets its own plain function that a
    // constexpr leaf can point to. The cast lets enum and integer fields share this reader.
    template <auto F> static int number(void *r) { return static_cast<int>(of(r).*F); }
    // Hands out the record's own text without a copy, so the record must live for as long as the
    // caller uses the pointer.
    template <auto F> static const char *text(void *r) { return of(r).*F; }

    // The path behind set_number and set_choice. `V` is deduced from both the field and the value,
    // so their types must match exactly or the call does not compile. No range is checked here;
    // the limits are those given in the leaf.
    template <class V> static int store(Rec &r, V &field, V value)
    {
        // Setting the present value again succeeds without calling `Act`, so the running engine is
        // not disturbed for nothing.
        if (field == value)
            return 0;
        // The field is written before `Act` runs, because `Act` receives only the record and has
        // to find the new value in it.
        field = value;
        Act(r);
        return 0;
    }
    // The value is an int32_t, so this works only for fields of exactly that type; other fields
    // need a cast as in set_choice.
    template <auto F> static int set_number(void *r, int32_t v) { return store(of(r), of(r).*F, v); }
    template <auto F> static int set_choice(void *r, int idx, const char *)
    {
        using E = std::remove_reference_t<decltype(of(r).*F)>;
        // The cast gives the index the field's own type, as `store` demands. Picking "Default"
        // from the Off/On/Default table arrives as 2 and is stored as that type's value 2.
        return store(of(r), of(r).*F, static_cast<E>(idx));
    }

    // The store key of the record's passphrase, beside its "services" table.
    static std::string passphrase_key(const Rec &r)
    {
        // A scope of "a/b" gives "a/b/srt/srt_passphrase". With no scope the key is empty, which
        // both users below take as "nothing to save or load". Saving and restoring must go through
        // this one function, or a saved passphrase would not be found again.
        const char *route = kd_param_get_scope(r.param_services);
        return route ? std::string(route) + "/srt/srt_passphrase" : std::string();
    }
    static int set_passphrase(void *rec, const char *text)
    {
        Rec &r = of(rec);
        // `text` must not be null, as strlen reads it at once.
        const size_t n = std::strlen(text);
        // The upper bound leaves room for the closing zero byte: a buffer of 80 takes up to 79
        // characters. A refused text changes neither the record nor the store.
        if (n < 10 || n >= sizeof r.srt_passphrase)
            return -1;
        // An unchanged passphrase causes no store write and no call to `Act`.
        if (std::strcmp(r.srt_passphrase, text) == 0)
            return 0;
        // The length was checked above, so snprintf cannot cut the text here.
        std::snprintf(r.srt_passphrase, sizeof r.srt_passphrase, "%s", text);
        const std::string key = passphrase_key(r);
        // Without a key the new passphrase still takes effect in the record; it is only not saved.
        if (!key.empty())
            kd_store_save_string(mcf_pli, key.c_str(), r.srt_passphrase); // logs the key only
        Act(r);
        return 0;
    }
    // A row built again takes the saved passphrase; `what` names the record in the log.
    static void restore_passphrase(Rec &r, int level, const char *what)
    {
        // The key comes from the scope of the row's "services" table, so `param_services` must be
        // set before this is called.
        const std::string key = passphrase_key(r);
        mcf_post_log(level, "%s pasphrase: %s", what, key.c_str());
        // A row that never had a passphrase saved is a normal case: the record stays as it is and
        // no warning is logged.
        if (key.empty() || kd_store_test_key(mcf_pli, key.c_str()) != 1)
            return;
        // Starts as null so that the free at the end is harmless when the load fails without
        // setting it.
        char *saved = nullptr;
        // Each refusal leaves the record's passphrase untouched, and the log gets the key and at
        // most the length, not the text itself. A saved text of 5 characters, for instance, is
        // reported with length 5 and dropped. `Act` is not called on any path: this only fills the
        // record.
        if (kd_store_load_string(mcf_pli, key.c_str(), &saved) != 0 || !saved)
            mcf_post_log(SQ_LOG_WARN, "Store key '%s' refused: its value is not a text", key.c_str());
        else if (const size_t n = std::strlen(saved); n < 10 || n >= sizeof r.srt_passphrase)
            // The length its setter takes: a cut passphrase would not match the peer's.
            mcf_post_log(SQ_LOG_WARN, "Store key '%s' refused: length %zu, not 10..%zu", key.c_str(), n,
                         sizeof r.srt_passphrase - 1);
        else
            std::snprintf(r.srt_passphrase, sizeof r.srt_passphrase, "%s", saved);
        // The loaded text belongs to this function and is released on the refused paths as well as
        // after the copy.
        std::free(saved);
    }

    static constexpr leaf connect(unsigned kinds, int (*apply)(void *, int, const char *))
    {
        // Unlike the other choice leaves here, this one takes its applier from the caller. That
        // function gets the record and the chosen index and must store the field itself, since
        // set_choice is not involved.
        return {.label = "SRT Connect",
                .type = PARAMTYPE_CHOICE,
                .rw = PARAMCTRL_RDWR,
                .kinds = kinds,
                .choices = connect_choices,
                .help = help_connect,
                .index = number<&Rec::srt_connect>,
                .apply_choice = apply};
    }
    // "SRT Receive Latency (ms)" to "SRT Loss Max TTL".
    static constexpr std::array<leaf, 7> tuning(unsigned kinds)
    {
        // The array size is part of the return type. An eighth leaf without a larger size does not
        // compile, while a larger size without a new leaf would leave a default-made one at the
        // end. Being constexpr, the array can go straight into a table built by `join`.
        return {{
            {.label = "SRT Receive Latency (ms)",
             .key = "srt receive latency",
             .rw = PARAMCTRL_RDWR,
             .kinds = kinds,
             .min = 0,
             .max = 60000,
             .help = "The time (ms) that should elapse since the moment when the packetwas sent and the moment when "
                     "it's delivered to the receiver application. Default value is 120 ms",
             .number = number<&Rec::srt_rcv_latency>,
             .apply_number = set_number<&Rec::srt_rcv_latency>},
            {.label = "SRT Min Version",
             .type = PARAMTYPE_CHOICE,
             .rw = PARAMCTRL_RDWR,
             .kinds = kinds,
             .choices = min_version_choices,
             .help = "Mode 'Any' not recommended. '1.3.0' ensures that current handshake will be used.",
             .index = number<&Rec::srt_min_version>,
             .apply_choice = set_choice<&Rec::srt_min_version>},
            {.label = "SRT Timestamp Based Packet Delivery",
             .type = PARAMTYPE_CHOICE,
             .rw = PARAMCTRL_RDWR,
             .kinds = kinds,
             .choices = off_on_default_choices,
             .help = "Timestamp-based packet delivery mode, SRT live mode defaults to On.Default - Allow SRT to "
                     "internally determine parameter value, OFF or ON will override SRT's default value",
             .index = number<&Rec::srt_tsbpdmode>,
             .apply_choice = set_choice<&Rec::srt_tsbpdmode>},
            {.label = "SRT Peer Latency (ms)",
             .key = "srt peer latency",
             .rw = PARAMCTRL_RDWR,
             .kinds = kinds,
             .min = 0,
             .max = 60000,
             .help = "Minimum latency value (ms) required for receiver (See srt_rcv_latency for description).SRT "
                     "default value is 0.",
             .number = number<&Rec::srt_peer_latency>,
             .apply_number = set_number<&Rec::srt_peer_latency>},
            {.label = "SRT Too Late Packet Drop",
             .type = PARAMTYPE_CHOICE,
             .rw = PARAMCTRL_RDWR,
             .kinds = kinds,
             .choices = off_on_default_choices,
             .help = "Too late packet drop, SRT live mode defaults to On.Default - Allow SRT to internally determine "
                     "parameter value, OFF or ON will override SRT's default value",
             .index = number<&Rec::srt_tlpktdrop>,
             .apply_choice = set_choice<&Rec::srt_tlpktdrop>},
            {.label = "SRT Nak Report",
             .type = PARAMTYPE_CHOICE,
             .rw = PARAMCTRL_RDWR,
             .kinds = kinds,
             .choices = off_on_default_choices,
             .help = "Receiver will send lost message report periodically, SRT live mode defaults to On.Default - "
                     "Allow SRT to internally determine parameter value, OFF or ON will override SRT's default value",
             .index = number<&Rec::srt_nakreport>,
             .apply_choice = set_choice<&Rec::srt_nakreport>},
            {.label = "SRT Loss Max TTL",
             .key = "srt lossmaxttl",
             .rw = PARAMCTRL_RDWR,
             .kinds = kinds,
             .min = 0,
             .max = 100000,
             .help = "The value up to which the *Reorder Tolerance* may grow before packet loss report is sent.SRT "
                     "default value is 0, which enables packet loss report each time a packet is received out of order",
             .number = number<&Rec::srt_lossmaxttl>,
             .apply_number = set_number<&Rec::srt_lossmaxttl>},
        }};
    }
    static constexpr leaf passphrase(unsigned kinds, const char *help)
    {
        // No reader is set, so the passphrase cannot be read back through this leaf. Its applier
        // is set_passphrase, which checks the length and saves the text, instead of the plain
        // `store` path.
        return {.label = "SRT PassPhrase",
                .type = PARAMTYPE_STRING,
                .rw = PARAMCTRL_WRONLY,
                .kinds = kinds,
                .help = help,
                .secret = true,
                .apply_text = set_passphrase};
    }
    static constexpr leaf key_len(unsigned kinds)
    {
        return {.label = "SRT PbKeyLen",
                .type = PARAMTYPE_CHOICE,
                .rw = PARAMCTRL_RDWR,
                .kinds = kinds,
                .choices = key_len_choices,
                .help = "Encryption key length set by sender. 0 is 'not set', but will default to 16(128/8) on "
                        "sender if srt passphrase is set.16->(128/8) 24->(192/8) 32->(256/8)",
                .index = number<&Rec::srt_pbkeylen>,
                .apply_choice = set_choice<&Rec::srt_pbkeylen>};
    }
    static constexpr leaf log_level(unsigned kinds)
    {
        // A single leaf, so it has to pass through `one` before `join`, which takes only arrays.
        // The same holds for the other functions here that return one leaf.
        return {.label = "SRT Log Level",
                .type = PARAMTYPE_CHOICE,
                .rw = PARAMCTRL_RDWR,
                .kinds = kinds,
                .choices = log_level_choices,
                .help = "Used to control SRT log message levels.  SRT log messages are sent to the journal logs.",
                .index = number<&Rec::srt_log_level>,
                .apply_choice = set_choice<&Rec::srt_log_level>};
    }
    static constexpr leaf encrypt(unsigned kinds)
    {
        // The applier stores the index and nothing more: "On" is accepted whether or not a
        // passphrase has been set.
        return {.label = "SRT Encrypt",
                .type = PARAMTYPE_CHOICE,
                .rw = PARAMCTRL_RDWR,
                .kinds = kinds,
                .choices = off_on_choices,
                .help = "Off: SRT will not encrypt or decrypt. On: SRT will encrypt if passphrase is valid and "
                        "matches peer's passphrase",
                .index = number<&Rec::srt_encrypt>,
                .apply_choice = set_choice<&Rec::srt_encrypt>};
    }

    // Statistics, re-read every 6 seconds: "SRT Status" to "SRT RTT", then
    // the record's rate (its own label, help and field).
    template <auto Rate>
    static constexpr std::array<leaf, 4> status(unsigned kinds, const char *rate_label, const char *rate_help)
    {
        // These leaves have no applier; they only show what the record holds at each read. The
        // rate field is a template argument because its reader must be a function made at compile
        // time, whereas the label and help are just pointers copied into the leaf.
        return {{
            {.label = "SRT Status",
             .type = PARAMTYPE_CHOICE,
             .kinds = kinds,
             .choices = status_choices,
             .help = "OFF - transmit is OFF, LISTENING - Waiting for peer to answer, CONNECTED - Streaming is active",
             .auto_notify = kStatPeriod,
             .index = number<&Rec::srt_status>},
            {.label = "SRT Duration",
             .type = PARAMTYPE_STRING,
             .kinds = kinds,
             .help = "Duration represents the length of time that SRT has been sending/receiving. Updates "
                     "periodically.",
             .auto_notify = kStatPeriod,
             .text = text<&Rec::srt_duration>},
            {.label = "SRT RTT",
             .type = PARAMTYPE_STRING,
             .kinds = kinds,
             .help = "SRT calculated round trip time in milliseconds. The sum of two STT (Single-Trip time) values, "
                     "one from agent to peer and one from peer to agent. Updates periodically.",
             .auto_notify = kStatPeriod,
             .text = text<&Rec::srt_rtt>},
            {.label = rate_label,
             .type = PARAMTYPE_STRING,
             .kinds = kinds,
             .help = rate_help,
             .auto_notify = kStatPeriod,
             .text = text<Rate>},
        }};
    }
    // "SRT Packet Retransmit Total" to "SRT Packet Packet Flow Window".
    static constexpr std::array<leaf, 7> counters(unsigned kinds)
    {
        // Type and reader must be changed together. The counts leave `.type` at the leaf's default
        // and use `number`; the loss percentage is kept as text, so it names PARAMTYPE_STRING and
        // uses `text`.
        return {{
            {.label = "SRT Packet Retransmit Total",
             .kinds = kinds,
             .max = kCountMax,
             .help = "Total Retransmitted packets. Updates periodically.",
             .auto_notify = kStatPeriod,
             .number = number<&Rec::srt_pkt_retrans_total>},
            {.label = "SRT Packet Send Lost Total",
             .kinds = kinds,
             .max = kCountMax,
             .help = "Total number of lost packets (sender side). Updates periodically.",
             .auto_notify = kStatPeriod,
             .number = number<&Rec::srt_pkt_send_loss_total>},
            {.label = "SRT Packet Send Dropped Total",
             .kinds = kinds,
             .max = kCountMax,
             .help = "Total number of too-late-to-send dropped packets. Updates periodically.",
             .auto_notify = kStatPeriod,
             .number = number<&Rec::srt_pkt_send_drop_total>},
            {.label = "SRT Percent Packet Lost Last Period",
             .type = PARAMTYPE_STRING,
             .kinds = kinds,
             .help = "Percent of packets lost in last period. Updates periodically.",
             .auto_notify = kStatPeriod,
             .text = text<&Rec::srt_period_packet_loss_pct>},
            {.label = "SRT Packet Receive Lost Total",
             .kinds = kinds,
             .max = kCountMax,
             .help = "Total number of lost packets (receiver side). Updates periodically.",
             .auto_notify = kStatPeriod,
             .number = number<&Rec::srt_pkt_recv_loss_total>},
            {.label = "SRT Packet Receive Dropped Total",
             .kinds = kinds,
             .max = kCountMax,
             .help = "Total number of too-late-to play missing packets. Updates periodically.",
             .auto_notify = kStatPeriod,
             .number = number<&Rec::srt_pkt_recv_drop_total>},
            {.label = "SRT Packet Packet Flow Window",
             .kinds = kinds,
             .max = kCountMax,
             .help = "Flow window size in packets. The free packet space in the peer receiver, as read on the "
                     "sender.  When this value drops to zero, the next sending packet will be simply dropped by the "
                     "receiver without processing. Updates periodically.",
             .auto_notify = kStatPeriod,
             .number = number<&Rec::srt_pkt_flow_window>},
        }};
    }
    static constexpr leaf flight_size(unsigned kinds)
    {
        // Not part of `counters`, so a table that joins only that group does not show it; it has
        // to be named separately.
        return {.label = "SRT Packet Packet Flight Size",
                .kinds = kinds,
                .max = kCountMax,
                .help = "Number of packets on flight. This is the distance between the packet sequence number that "
                        "was last reported by ACK message and the sequence number of the packet just sent. Updates "
                        "periodically.",
                .auto_notify = kStatPeriod,
                .number = number<&Rec::srt_pkt_flight_size>};
    }
    // "SRT Send Buffer Not ACKed" to "SRT Buffer Available".
    static constexpr std::array<leaf, 4> buffers(unsigned kinds)
    {
        // Three counts followed by a percentage kept as text, with the same pairing of type and
        // reader as in `counters`.
        return {{
            {.label = "SRT Send Buffer Not ACKed",
             .kinds = kinds,
             .max = kCountMax,
             .help = "UnACKed packets in sender buffer. Updates periodically.",
             .auto_notify = kStatPeriod,
             .number = number<&Rec::srt_pkt_send_buffer_not_acked>},
            {.label = "SRT Bytes Avail Send Buffer",
             .kinds = kinds,
             .max = kCountMax,
             .help = "Available sender buffer size. Updates periodically.",
             .auto_notify = kStatPeriod,
             .number = number<&Rec::srt_byte_avail_send_buffer_size>},
            {.label = "SRT Bytes Avail Receive Buffer",
             .kinds = kinds,
             .max = kCountMax,
             .help = "Available receiver buffer size. Updates periodically.",
             .auto_notify = kStatPeriod,
             .number = number<&Rec::srt_byte_avail_recv_buffer_size>},
            {.label = "SRT Buffer Available",
             .type = PARAMTYPE_STRING,
             .kinds = kinds,
             .help = "Percent of SRT buffer that is available. Updates periodically.",
             .auto_notify = kStatPeriod,
             .text = text<&Rec::srt_buffer_avail>},
        }};
    }
};

} // namespace mcf::param::srt

namespace mcf::param {

// One descriptor table from pieces: single leaves and arrays of them, in order.
constexpr std::array<leaf, 1> one(const leaf &l) { return {l}; }
// The result's size is the sum of the parts' sizes: one(connect), tuning and one(passphrase) give
// 1 + 7 + 1 = 9 leaves, with the tuning leaves at positions 1 to 7. At least one part is required,
// as the sum over an empty pack does not compile.
template <size_t... N> constexpr auto join(const std::array<leaf, N> &...parts)
{
    // The braces give each element a value first, so `leaf` must be default-constructible; the
    // copies below then overwrite all of them, because the sizes add up exactly.
    std::array<leaf, (N + ...)> all{};
    // The position where the next part begins. The comma fold runs the parts from left to right,
    // so for sizes 7 and 4 the copies start at 0 and 7, and `i` ends at 11. The order of the
    // arguments is thus the order of the leaves.
    size_t i = 0;
    ((std::copy(parts.begin(), parts.end(), all.begin() + long(i)), i += N), ...);
    return all;
}

} // namespace mcf::param
