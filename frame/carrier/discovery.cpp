// Carrier discovery: PING/OKAY between master and slaves, INRQ/INFO rounds,
// chassis.conf and extended.info, BLVDS audio lane wiring and the lane
// configuration written to the cards.
#include "carrier_internal.h"

#include "../frame_internal.h"
#include "../system/system_internal.h"

#include <kd/env_ms.h>
#include <kerrow/log.h>
#include <kerrow/path.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kd::carrier {

namespace {
constexpr const char *kChassisConf = "/etc/solvera/chassis.conf";
constexpr const char *kProgramOnBoot = "/media/hd0/.solvera_program_on_boot";
constexpr const char *kXsbFail = "XSB Interconnect Fail";
constexpr int kMaxPings = 60;
constexpr int kInfoBudgetMs = 20;

// Writes the most significant byte first whatever the host's byte order, so 0x02428000 becomes the
// bytes 02 42 80 00. The lane words and the CFWR end word go out this way.
void put_be32(uint8_t *p, uint32_t v)
{
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

void set_proto(xsb_pkt &pkt, uint16_t type)
{
    pkt.proto[0] = uint8_t(type >> 8);
    pkt.proto[1] = uint8_t(type);
}

// Compares the first four payload bytes. Receivers here check for at least 18 bytes beforehand,
// which is the 14-byte header plus the tag, so a short frame is not matched.
bool has_tag(const xsb_pkt &pkt, const char *tag) { return std::memcmp(pkt.data, tag, 4) == 0; }

bool exists(const std::string &path)
{
    struct stat sb;
    return stat(path.c_str(), &sb) == 0;
}

// Reports through ok whether the frame left, and wait_for_master gives up as soon as it is false.
// The source address carries this card's bridge byte, which the master swaps into the destination
// of its OKAY.
void send_ping(xsb_sock *s, bool &ok)
{
    xsb_pkt pkt{};
    xsb_mac(pkt.dst, 0xE00 | (DEFAULT_MASTER_SLOT << 4 | BRIDGE_PORT_INDEX));
    xsb_mac(pkt.src, 0xE00 | st().bridge_byte);
    set_proto(pkt, XSB_ETH_P_CMD);
    std::memcpy(pkt.data, "PING", 4);
    ok = send_frame(s, pkt, 18);
    if (!ok)
        KD_LOG(KD_LOG_ERR, "[%s] Error sending PING (%s)\n", me(), std::strerror(errno));
}

// Runs on the loop when the command socket is readable and takes one frame per call. Frames that
// are not a PING are dropped without a log line.
void on_ping(void *)
{
    xsb_sock *s = st().cmd.get();
    xsb_pkt pkt{};
    const int n = xsb_recv(s, &pkt, sizeof pkt);
    if (n < XSB_HDR_LEN + 1) {
        KD_LOG_OUTSIDE(&st().brakes, KD_LOG_ERR, "[%s] xsb_recv() for PING - no data received\n", me());
        return;
    }
    if (n < 18 || !has_tag(pkt, "PING"))
        return;
    // The PING itself, turned around.
    xsb_pkt out = pkt;
    // Swapping the last byte is enough, since send_ping gives both addresses the same first five
    // bytes. A PING from bridge byte 0x31 is thus answered to 0x31, the address wait_for_master
    // compares with.
    std::swap(out.dst[5], out.src[5]);
    set_proto(out, XSB_ETH_P_CMD);
    std::memcpy(out.data, "OKAY", 4);
    // The high half of the last address byte is the hardware slot, as in the bridge byte: 0x31
    // gives slot 3.
    const unsigned slot = pkt.src[5] >> 4;
    if (send_frame(s, out, 18))
        KD_LOG_OUTSIDE(&st().brakes, KD_LOG_INFO, "[%s] Received PING sent OKAY to slot %u\n", me(), slot);
    else
        KD_LOG_OUTSIDE(&st().brakes, KD_LOG_ERR, "[%s] Error sending OKAY to slot %u (%s)\n", me(), slot,
                       std::strerror(errno));
}

// One info request: INRQ, then INFO replies until the budget runs out.
int info_request(xsb_sock *s, unsigned &new_cards)
{
    // The same request frame is built once and sent again unchanged on each retry.
    xsb_pkt inrq{};
    xsb_mac(inrq.dst, 0xFFF);
    xsb_mac(inrq.src, 0xE00 | st().bridge_byte);
    set_proto(inrq, XSB_ETH_P_CONFIG);
    std::memcpy(inrq.data, "INRQ", 4);

    new_cards = 0;
    const int budget = kd::env_ms("KD_XSB_INFO_WAIT_MS", kInfoBudgetMs);
    bool answered = false;
    unsigned attempt = 1;
    if (!send_frame(s, inrq, 18)) {
        KD_LOG(KD_LOG_ERR, "[%s] Error sending INRQ (%s)\n", me(), std::strerror(errno));
        return -1;
    }
    // The deadline is absolute and replies do not extend it, so a chatty backplane cannot prolong
    // the round. It is renewed only after an INRQ is sent again.
    int64_t deadline = now_ms() + budget;
    for (;;) {
        const int w = wait_readable(xsb_fileno(s), deadline);
        if (w < 0) {
            KD_LOG(KD_LOG_ERR, "[%s] select() error (%d)\n", me(), errno);
            return -1;
        }
        // Running out of time is the normal end of a round. It counts as success once a card has
        // answered; otherwise the INRQ is repeated, and the third silent wait fails the request
        // and with it the discovery.
        if (w == 0) {
            if (answered)
                return 0;
            if (attempt == 3) {
                KD_LOG(KD_LOG_ERR, "[%s] No INFO received - at least one expected\n", me());
                return -1;
            }
            ++attempt;
            KD_LOG(KD_LOG_WARNING, "[%s] No INFO received. Retry INRQ (%u)...\n", me(), attempt);
            if (!send_frame(s, inrq, 18)) {
                KD_LOG(KD_LOG_ERR, "[%s] Error sending INRQ (%s)\n", me(), std::strerror(errno));
                return -1;
            }
            deadline = now_ms() + budget;
            continue;
        }
        xsb_pkt pkt{};
        const int n = xsb_recv(s, &pkt, sizeof pkt);
        if (n < XSB_HDR_LEN + 1) {
            KD_LOG_OUTSIDE(&st().brakes, KD_LOG_ERR, "[%s] xsb_recv() for INFO - no data received\n", me());
            continue;
        }
        if (n < 18 || !has_tag(pkt, "INFO"))
            continue;
        // A malformed INFO (-1) ends the request at once. A dropped one (1) does not count as an
        // answer, while a repeated answer from a known card returns 0 and does, which lets later
        // rounds succeed without finding anything new.
        const int rc = process_info(reinterpret_cast<const uint8_t *>(&pkt), size_t(n), new_cards);
        if (rc < 0)
            return -1;
        if (rc == 0)
            answered = true;
    }
}

// Selects the text converter by the record's top byte. A record whose converter fails falls
// through to the last branch and is logged as raw hex, so no record is left out of the listing.
void print_info(unsigned slot, const char *data, int len, int records)
{
    KD_LOG(KD_LOG_INFO, "[%s] ------ INFO: Slot %d, Records %d ------\n", me(), int(slot), records);
    for (int i = 0; i < records; ++i) {
        uint32_t rec = 0;
        xsbinfo_get_index(data, len, i, &rec);
        char text[128];
        const unsigned type = rec >> 24;
        if (type == 1 && xsbinfo_carrier_to_string(text, sizeof text, &rec) >= 0)
            KD_LOG(KD_LOG_INFO, "[%s] \tCarrier Name: %s\n", me(), text);
        else if (type == 2 && xsbinfo_fpga_to_string(text, sizeof text, &rec) >= 0)
            KD_LOG(KD_LOG_INFO, "[%s] \tFPGA: %s\n", me(), text);
        else if (type == 3 && xsbinfo_version_to_string(text, sizeof text, &rec) >= 0)
            KD_LOG(KD_LOG_INFO, "[%s] \tVersion: %s\n", me(), text);
        else if (type == 36 && xsbinfo_blvds_to_string(text, sizeof text, &rec) >= 0)
            KD_LOG(KD_LOG_INFO, "[%s] \tBLVDS0 Rec: %s (0x%.8x)\n", me(), text, rec);
        else if (type >= 64 && type <= 79 && xsbinfo_port_to_string(text, sizeof text, &rec) >= 0)
            KD_LOG(KD_LOG_INFO, "[%s] \tPORT%d Rec: %s (0x%.8x)\n", me(), int(type - 64), text, rec);
        else
            KD_LOG(KD_LOG_INFO, "[%s] \tOther Rec: 0x%.8x\n", me(), rec);
    }
    KD_LOG(KD_LOG_INFO, "[%s] ---------------------------------------\n", me());
}

// Appends a card to the registry and returns a reference that stays valid while the registry keeps
// the card: the vector holds pointers, so its growth does not move the node. Lanes rely on this,
// as they store node addresses.
node_rec &new_node(unsigned slot, const char *name)
{
    auto rec = std::make_unique<node_rec>();
    carrier_node &n = rec->node;
    n.slot = slot;
    std::snprintf(n.name, sizeof n.name, "%s", name);
    std::snprintf(n.base_name, sizeof n.base_name, "%s", name);
    // Cuts at the last dash only: a name "abc-x-2" gives the base name "abc-x", and a name without
    // a dash is its own base name.
    if (char *dash = std::strrchr(n.base_name, '-'))
        *dash = '\0';
    std::string dir = std::string("/usr/local/share/") + n.name;
    // A directory for the full name wins over one for the base name. The root is added just for
    // the test, and the stored path stays without it because extended_info adds it again.
    if (!exists(kd::rooted(dir)))
        dir = std::string("/usr/local/share/") + n.base_name;
    std::snprintf(n.data_path, sizeof n.data_path, "%s", dir.c_str());
    std::snprintf(n.fpga_img_name, sizeof n.fpga_img_name, "fpga.img");
    st().carriers.push_back(std::move(rec));
    return *st().carriers.back();
}

// The value after the first "=" of a line without its line end.
std::string value_of(const char *line)
{
    // The line must contain "=", since the result of strchr is used unchecked; extended_info skips
    // lines without one. Both "\n" and "\r\n" endings are removed.
    std::string v = std::strchr(line, '=') + 1;
    while (!v.empty() && (v.back() == '\n' || v.back() == '\r'))
        v.pop_back();
    return v;
}

uint8_t digit_after_eq(const char *line)
{
    // Reads a single character: "=1" gives 1, while a letter, a space or an empty value gives 0.
    // As with value_of, the caller must have found an "=" first.
    const char c = std::strchr(line, '=')[1];
    return c >= '0' && c <= '9' ? uint8_t(c - '0') : 0;
}

// unique_ptr does not call its deleter for a null pointer, so a failed fopen never reaches fclose.
struct file_closer {
    void operator()(FILE *f) const { std::fclose(f); }
};
using file_ptr = std::unique_ptr<FILE, file_closer>;

// Overrides a node's defaults from the file in its data directory; without the file they stand.
// The keys depend on target_function, so chassis.conf must have been applied before.
void extended_info(carrier_node &n)
{
    const std::string path = kd::rooted(std::string(n.data_path) + "/extended.info");
    if (!exists(path))
        return;
    file_ptr f(std::fopen(path.c_str(), "r"));
    if (!f) {
        KD_LOG(KD_LOG_WARNING, "[%s] Could not open file: %s. Error: %s. Ignoring.\n", me(), path.c_str(),
               std::strerror(errno));
        return;
    }
    char label_key[40], fpga_key[40], dcm_key[40];
    // The underscore after the number keeps functions apart: "FUNCTION_1_LABEL" is not found
    // inside "FUNCTION_11_LABEL".
    std::snprintf(label_key, sizeof label_key, "FUNCTION_%u_LABEL", n.target_function);
    std::snprintf(fpga_key, sizeof fpga_key, "FUNCTION_%u_FPGA", n.target_function);
    std::snprintf(dcm_key, sizeof dcm_key, "FUNCTION_%u_DCM", n.target_function);
    char line[256];
    while (std::fgets(line, sizeof line, f.get())) {
        if (line[0] == '#' || !std::strchr(line, '='))
            continue;
        // A line longer than 255 characters arrives in pieces, and the first piece has no line
        // end. Label and image name are then left alone rather than stored cut short. A last line
        // without a line end is treated the same way.
        const bool whole = std::strchr(line, '\n') != nullptr;
        // Keys are searched anywhere in the line, and the first match in this chain decides, so
        // the order of the tests matters when a line contains more than one key.
        if (std::strstr(line, "SELF_PROGRAM"))
            n.requires_self_programming = digit_after_eq(line);
        else if (std::strstr(line, "REBOOT_AFTER_PROGRAM"))
            n.requires_reboot_after_programming = digit_after_eq(line);
        else if (std::strstr(line, "FPGA_IS_XYLINX"))
            n.is_fpga_xylinx = digit_after_eq(line);
        else if (std::strstr(line, label_key)) {
            if (whole)
                std::snprintf(n.function_label, sizeof n.function_label, "%s", value_of(line).c_str());
        } else if (std::strstr(line, fpga_key)) {
            if (whole)
                std::snprintf(n.fpga_img_name, sizeof n.fpga_img_name, "%s", value_of(line).c_str());
        } else if (std::strstr(line, dcm_key)) {
            // Changes the count but not the direction. A count of 0 makes the card neither
            // transmitter nor receiver for is_tx and is_rx, which takes it out of the wiring.
            n.dcm.count = digit_after_eq(line);
            KD_LOG(KD_LOG_NOTICE, "[%s] Override %u DCM transmitters on %s slot %d\n", me(), n.dcm.count, n.name,
                   int(n.slot));
        }
    }
}

// A card without DCMs is neither a transmitter nor a receiver, so !is_tx(n) does not mean that n
// receives.
bool is_tx(const carrier_node &n) { return n.dcm.count && n.dcm.is_tx; }
bool is_rx(const carrier_node &n) { return n.dcm.count && !n.dcm.is_tx; }

// Cards in user-slot order 1 to 8.
template <class F> void for_each_ui(F fn)
{
    for (unsigned ui = 1; ui <= 8; ++ui)
        if (carrier_node *n = node_at_hw(unsigned(ui_to_hw_slot[ui])))
            fn(*n);
}

// Takes the first receiver card in user-slot order with at least c free inputs, or null. A
// transmitter card is not split here: with c = 4, two receivers with 2 free inputs each do not
// qualify. For a count of 4 with 2 wired, c = 2 still fits.
carrier_node *choose_receiver(unsigned c)
{
    carrier_node *found = nullptr;
    for_each_ui([&](carrier_node &n) {
        if (!found && is_rx(n) && unsigned(n.dcm.count - n.dcm.wired_count) >= c)
            found = &n;
    });
    return found;
}

// Gives out the next lane number and advances both cards' wired_count, which is how
// choose_receiver sees what is still free. The two counts must be changed nowhere else during
// wiring, or indexes would repeat.
void add_lane(carrier_node &tx, carrier_node &rx, bool dense)
{
    blvds_connection c{};
    c.lane = st().next_lane++;
    c.node_tx = &tx;
    c.node_rx = &rx;
    c.dcm_tx_index = unsigned(tx.dcm.index) + tx.dcm.wired_count++;
    c.dcm_tx_page = tx.dcm.page;
    c.dcm_rx_index = unsigned(rx.dcm.index) + rx.dcm.wired_count;
    // A dense lane feeds two receiver inputs, its own index and the next. Starting from index 0,
    // two dense lanes take receiver indexes 0 and 2, covering 0 to 3, but transmitter indexes 0
    // and 1.
    rx.dcm.wired_count = uint8_t(rx.dcm.wired_count + (dense ? 2 : 1));
    c.dcm_rx_index_is_dense = dense;
    c.dcm_rx_page = rx.dcm.page;
    st().lanes.push_back(c);
}

// Wires half of a 4-transmitter card: two lanes that fill four inputs of one receiver card.
// wire_lanes calls it twice with different receivers to place all four transmitters. The receiver
// must not have been wired yet.
void wire_dense(carrier_node &tx, carrier_node &rx)
{
    if (tx.dcm.count != 4 || rx.dcm.wired_count != 0) {
        KD_LOG(KD_LOG_ERR, "[%s] Invalid use of function: %s\n", me(), __func__);
        return;
    }
    add_lane(tx, rx, true);
    add_lane(tx, rx, true);
}
} // namespace

// Turns one card's INFO into a registry node. A carrier record has to come before BLVDS and port
// records, because it creates the node they fill in. Each -1 is returned before a node exists, so
// a malformed frame leaves the registry unchanged.
int process_info(const uint8_t *frame, size_t len, unsigned &new_cards)
{
    if (len < XSB_HDR_LEN + 4)
        return 1;
    // Byte 11 is the last byte of the source address (6 destination bytes, then 6 source bytes).
    // Here the whole byte is the slot, unlike in a PING, where the slot is in its high half.
    const unsigned slot = frame[11];
    // The slot indexes the registry and builds addresses: a sender outside
    // the chassis is not a card.
    if (slot > 7) {
        KD_LOG_OUTSIDE(&st().brakes, KD_LOG_WARNING, "[%s] INFO from invalid slot %u dropped\n", me(), slot);
        return 1;
    }
    const char *data = reinterpret_cast<const char *>(frame + XSB_HDR_LEN);
    const int dlen = int(len - XSB_HDR_LEN);
    const int records = xsbinfo_count_records(data, dlen);
    if (records < 4) {
        KD_LOG(KD_LOG_ERR, "[%s] Missing INFO records (%u) slot (%u)\n", me(), unsigned(records < 0 ? 0 : records),
               slot);
        return -1;
    }
    node_rec *rec_of_cur = nullptr; // the card this packet created
    carrier_node *cur = nullptr;
    for (int i = 0; i < records; ++i) {
        uint32_t rec = 0;
        xsbinfo_get_index(data, dlen, i, &rec);
        const unsigned type = rec >> 24;
        if (type == 1) {
            // All cards answer each INRQ round again, so a slot already in the registry is normal.
            // Leaving here keeps the first node and its ports and does not raise new_cards.
            if (node_at_hw(slot))
                return 0; // a repeated answer
            char name[64] = "";
            xsbinfo_carrier_to_string(name, sizeof name, &rec);
            rec_of_cur = &new_node(slot, name);
            cur = &rec_of_cur->node;
            print_info(slot, data, dlen, records);
            KD_LOG(KD_LOG_NOTICE, "[%s] Allocated carrier %s in slot %d\n", me(), cur->name, int(slot));
            ++new_cards;
        } else if (type == 36) {
            if (!cur) {
                KD_LOG(KD_LOG_ERR, "[%s] BLVDS record found before carrier record\n", me());
                return -1;
            }
            // Both counts are six bits wide. For example, 0x24040000 is type 36 with 4
            // transmitters, and 0x24000400 is 4 receivers. If both are set, the transmitters win,
            // since a node has one direction.
            const unsigned tx = (rec >> 16) & 0x3F, rx = (rec >> 8) & 0x3F;
            if (tx) {
                cur->dcm = dcm_info{uint8_t(tx), 1, 0, 2, 0, 0};
                KD_LOG(KD_LOG_INFO, "[%s] Found %u DCM transmitters on %s slot %d\n", me(), tx, cur->name, int(slot));
            } else if (rx) {
                cur->dcm = dcm_info{uint8_t(rx), 0, 0, 2, 0, 0};
                KD_LOG(KD_LOG_INFO, "[%s] Found %u DCM receivers on %s slot %d\n", me(), rx, cur->name, int(slot));
            } else {
                KD_LOG(KD_LOG_INFO, "[%s] No DCM Tx or Rx found on %s slot %d\n", me(), cur->name, int(slot));
            }
        } else if (type >= 64 && type <= 79) {
            if (!cur) {
                KD_LOG(KD_LOG_ERR, "[%s] Port record found before carrier record\n", me());
                return -1;
            }
            // The record type carries the port index, 64 to 79 giving 0 to 15. The next byte is
            // the port type and the low 16 bits are its data, so 0x42 in the top byte means port
            // 2.
            carrier_port p{uint8_t(type - 64), carrier_portid((rec >> 16) & 0xFF), uint16_t(rec & 0xFFFF)};
            if (p.type == PORTID_TS)
                p.data = 3;
            // The text is the XSB address in hex: slot 3 and port 2 give "e32".
            if (p.type == PORTID_RMII)
                std::snprintf(cur->xsb_mii_addr, sizeof cur->xsb_mii_addr, "e%1x%1x", slot, unsigned(p.index));
            if (p.type == PORTID_FPGAPGM)
                cur->is_fpga_programmed = rec & 1;
            // Ports go through add_port because a growing vector may move its storage, and
            // node.ports has to be set again each time.
            rec_of_cur->add_port(p);
            KD_LOG(KD_LOG_NOTICE, "[%s] Allocated port%u (%s) in carrier %s slot %d\n", me(), unsigned(p.index),
                   p.type <= PORTID_LAST ? strPORTID[p.type] : "?", cur->name, int(slot));
        }
    }
    return 0;
}

void apply_chassis_conf()
{
    const std::string path = kd::rooted(kChassisConf);
    if (!exists(path))
        return;
    file_ptr f(std::fopen(path.c_str(), "r"));
    if (!f) {
        KD_LOG(KD_LOG_WARNING, "[%s] Couldn't open: %s (%s). Ignoring.\n", me(), path.c_str(), std::strerror(errno));
        return;
    }
    char line[256];
    while (std::fgets(line, sizeof line, f.get())) {
        if (line[0] == '#')
            continue;
        // The first "T" in a line such as "HW_SLOT_3_FUNCTION=12" ends "SLOT", so the slot digit
        // is two characters further on: "T_3" gives 3. The length test makes sure that character
        // exists.
        const char *t = std::strchr(line, 'T');
        const char *eq = std::strchr(line, '=');
        if (!t || !eq || std::strlen(t) < 3)
            continue;
        const char slot_c = t[2];
        // The whole number after "=", so functions of 10 and more survive.
        char *end = nullptr;
        const unsigned long fn = std::strtoul(eq + 1, &end, 10);
        // A slot outside 0 to 7 or a value without digits drops the line. A valid line for an
        // empty slot has no effect, as the lookup returns null.
        if (slot_c < '0' || slot_c > '7' || end == eq + 1)
            continue;
        if (carrier_node *n = node_at_hw(unsigned(slot_c - '0')))
            n->target_function = uint32_t(fn);
    }
}

void apply_extended_info()
{
    for (auto &r : st().carriers)
        extended_info(r->node);
    // Follows the file pass because extended.info may change both the DCM count and
    // is_fpga_xylinx, and the flag depends on the two.
    for (auto &r : st().carriers)
        if (r->node.dcm.count && !r->node.is_fpga_xylinx)
            r->node.requires_wiring = 1;
}

// Each transmitter card's offset is the number of transmitters in the user slots before it: counts
// of 2, 4 and 2 give offsets 0, 2 and 6. It must run after extended.info, which can override the
// counts.
void compute_tx_offsets()
{
    unsigned sum = 0;
    for_each_ui([&](carrier_node &n) {
        if (is_tx(n)) {
            n.dcm.tx_offset = uint8_t(sum);
            sum += n.dcm.count;
        }
    });
}

bool dense_audio_enabled()
{
    int d = 0, t = 0, r = 0;
    for_each_ui([&](carrier_node &n) {
        if (is_tx(n))
            ++(n.dcm.count == 4 ? d : t);
        else if (is_rx(n))
            ++r;
    });
    // Other transmitter cards are reckoned two to a receiver card, rounded up, and each
    // 4-transmitter card needs two receiver cards of its own. With d = 1, t = 2 and r = 3, half_t
    // is 1 and the 2 left over suffice; with r = 2 dense audio stays off.
    const int half_t = (t + 1) / 2;
    return d >= 1 && r >= half_t && r - half_t >= 2 * d;
}

// Assigns lanes in user-slot order, marks cards left out as unused and logs the result. The dense
// decision is taken once, before any lane exists, and holds for all cards. Having no lanes at all
// is not an error.
int wire_lanes()
{
    const bool dense = dense_audio_enabled();
    KD_LOG(KD_LOG_NOTICE, "[%s] Wiring Dense Audio: %s\n", me(), dense ? "enabled" : "disabled");
    for_each_ui([&](carrier_node &tx) {
        if (!is_tx(tx))
            return;
        const unsigned c = tx.dcm.count;
        carrier_node *rx = choose_receiver(c);
        if (!rx) {
            // A transmitter without a receiver is marked unused only if it requires wiring; others
            // still count as in service. Receivers are marked below whenever no lane reached them.
            if (tx.requires_wiring)
                tx.unused = 1;
        } else if (c == 4 && dense) {
            wire_dense(tx, *rx);
            if (carrier_node *rx2 = choose_receiver(c))
                wire_dense(tx, *rx2);
            else
                KD_LOG(KD_LOG_ERR, "[%s] No second 4-rx node free to wire 4-tx node for dense audio. Unexpected.\n",
                       me());
        } else {
            for (unsigned i = 0; i < c; ++i)
                add_lane(tx, *rx, false);
        }
    });
    for (auto &r : st().carriers)
        if (is_rx(r->node) && r->node.dcm.wired_count == 0)
            r->node.unused = 1;

    KD_LOG(KD_LOG_INFO, "[%s] ====== Slot Discovery Info ======\n", me());
    for (unsigned ui = 1; ui <= 8; ++ui) {
        const carrier_node *n = node_at_hw(unsigned(ui_to_hw_slot[ui]));
        if (!n)
            KD_LOG(KD_LOG_INFO, "[%s] Slot: %u Is Empty\n", me(), ui);
        else
            KD_LOG(KD_LOG_INFO, "[%s] Slot: %u Carrier: %s Is %s\n", me(), ui, n->name,
                   n->unused ? "Unused" : "In Service");
    }
    const auto &lanes = st().lanes;
    if (lanes.empty()) {
        KD_LOG(KD_LOG_INFO, "[%s] ** There was no wirings performed **\n", me());
        return 0;
    }
    // Each lane number taken must have one entry in the list, so next_lane and the list have to be
    // reset together.
    if (lanes.size() != st().next_lane) {
        KD_LOG(KD_LOG_ERR, "[%s] Total number of BLVDS internal nodes: %u. Expected: %u\n", me(),
               unsigned(lanes.size()), st().next_lane);
        return -1;
    }
    KD_LOG(KD_LOG_INFO, "[%s] ======== Wiring Details ========\n", me());
    KD_LOG(KD_LOG_INFO, "[%s] Number of BLVDS lanes assigned: %u\n", me(), unsigned(lanes.size()));
    for (const blvds_connection &c : lanes) {
        char extra[32] = "";
        if (c.dcm_rx_index_is_dense)
            std::snprintf(extra, sizeof extra, "and Dcm-Rx %u", c.dcm_rx_index + 1);
        KD_LOG(KD_LOG_INFO, "[%s] Lane: %u - Card %s Slot %u Dcm-Tx %u wired to Card %s Slot %u Dcm-Rx %u %s\n", me(),
               c.lane, c.node_tx->name, c.node_tx->slot, c.dcm_tx_index, c.node_rx->name, c.node_rx->slot,
               c.dcm_rx_index, extra);
    }
    return 0;
}

// Builds the words that tell one card its side of the wiring. A null node or one without DCMs
// gives an empty list. A transmitter gets a lane mask and then a word per lane; a receiver gets
// its input words and then one closing word.
std::vector<uint32_t> lane_words(const carrier_node *node)
{
    std::vector<uint32_t> words;
    if (!node || !node->dcm.count)
        return words;
    const uint32_t page = uint32_t(node->dcm.page) << 24;
    if (node->dcm.is_tx) {
        uint32_t mask = 0;
        // A lane numbered 24 or higher would overwrite the page byte, so it is left out of the
        // mask but still gets its own word below. Lanes 2 and 3 on page 2 give 0x0200000C.
        for (const blvds_connection &c : st().lanes)
            if (c.node_tx == node && c.lane < 24) // bits above 23 hold the page
                mask |= 1u << c.lane;
        words.push_back(page | mask);
        for (const blvds_connection &c : st().lanes)
            if (c.node_tx == node)
                words.push_back(page | ((c.lane | 0x40) & 0xFF) << 16 | 0x8000 | (c.dcm_tx_index & 0x7FFF));
        return words;
    }
    bool any_dense = false;
    for (const blvds_connection &c : st().lanes) {
        if (c.node_rx != node)
            continue;
        const uint32_t p = uint32_t(c.dcm_rx_page) << 24;
        // Here the roles are reversed: the receiver index selects the target and the lane is the
        // value. Page 2, index 1 and lane 3 give 0x02218003. A dense lane adds 0x02228003, the
        // same lane on the next index.
        words.push_back(p | ((c.dcm_rx_index | 0x20) & 0xFF) << 16 | 0x8000 | (c.lane & 0x7FFF));
        if (c.dcm_rx_index_is_dense) {
            words.push_back(p | (((c.dcm_rx_index + 1) | 0x20) & 0xFF) << 16 | 0x8000 | (c.lane & 0x7FFF));
            any_dense = true;
        }
    }
    words.push_back(0x05000000u | (any_dense ? 0x0Au : 0));
    return words;
}

int build_cfwr(xsb_pkt &pkt, unsigned hw_slot, const uint8_t *records, size_t len, uint16_t ethertype)
{
    pkt = xsb_pkt{};
    xsb_mac(pkt.dst, 0xF00 | (hw_slot & 0xFF));
    set_proto(pkt, ethertype);
    std::memcpy(pkt.data, "CFWR", 4);
    // With no records the frame is just the tag and the end word, and skipping the copy allows a
    // null pointer in that case.
    if (len)
        std::memcpy(pkt.data + 4, records, len);
    put_be32(pkt.data + 4 + len, 0xFFFFFFFF);
    // 22 is the 14-byte header, the 4-byte tag and the 4-byte end word. The caller must keep len
    // small enough for all of these to fit the packet.
    return int(len) + 22;
}

int discover()
{
    sock_ptr sock(xsb_open(kXsbIf, XSB_ETH_P_CONFIG));
    if (xsb_fileno(sock.get()) < 0) {
        KD_LOG(KD_LOG_ERR, "[%s] Cannot open the XSB configuration socket on %s\n", me(), kXsbIf);
        return -1;
    }
    // Publishes the socket for the steps that run during discovery. As scope is declared after
    // sock, it is destroyed first on every return, so st().config is cleared before the socket
    // closes.
    struct config_scope {
        explicit config_scope(xsb_sock *s) { st().config = s; }
        ~config_scope() { st().config = nullptr; }
    } scope(sock.get());

    unsigned total = 0;
    // Three rounds give cards that missed an INRQ another chance. Cards already known answer again
    // without being counted twice.
    for (unsigned round = 1; round <= 3; ++round) {
        unsigned found = 0;
        if (info_request(sock.get(), found) < 0)
            return -1;
        if (round > 1 && found)
            KD_LOG(KD_LOG_NOTICE, "[%s] %u more cards found on info request %u of %u\n", me(), found, round, 3u);
        total += found;
    }
    KD_LOG(KD_LOG_INFO, "[%s] Total cards discovered: %u\n", me(), total);
    if (is_master() && kd_carrier_get_node(DEFAULT_MASTER_UI))
        alarm_set(kXsbFail, false);

    // The order matters: the function number picks the keys in extended.info, that file can change
    // the DCM counts, and offsets and wiring are computed from those counts.
    apply_chassis_conf();
    apply_extended_info();
    compute_tx_offsets();
    if (wire_lanes() < 0)
        return -1;

    if (is_master()) {
        KD_LOG(KD_LOG_INFO, "[%s] Running as Master\n", me());
        for (auto &r : st().carriers) {
            const carrier_node &n = r->node;
            bool has_ts = false;
            for (unsigned i = 0; i < n.port_count; ++i)
                has_ts |= n.ports[i].type == PORTID_TS;
            // Lane words go just to cards that have both a wired DCM and a PORTID_TS port; the
            // rest receive no CFWR from here.
            if (!n.dcm.wired_count || !has_ts)
                continue;
            std::vector<uint8_t> bytes;
            for (uint32_t w : lane_words(&n)) {
                uint8_t b[4];
                put_be32(b, w);
                bytes.insert(bytes.end(), b, b + 4);
            }
            xsb_pkt pkt;
            const int len =
                build_cfwr(pkt, n.slot, bytes.data(), std::min<size_t>(bytes.size(), 1492), XSB_ETH_P_CONFIG);
            if (!send_frame(sock.get(), pkt, len)) {
                KD_LOG(KD_LOG_ERR, "[%s] Error sending CFRW (%s)\n", me(), std::strerror(errno));
                return -1;
            }
        }
    } else {
        KD_LOG(KD_LOG_INFO, "[%s] Running as Slave\n", me());
    }
    // Runs while the configuration socket is still open, so the programming step can use
    // st().config.
    return program_step();
}

void start_ping_watcher()
{
    const int fd = xsb_fileno(st().cmd.get());
    if (fd >= 0)
        kd_frame_start_custom_watcher("PING_WATCHER", fd, on_ping, nullptr, nullptr);
}

int wait_for_master()
{
    xsb_sock *s = st().cmd.get();
    bool ok = false;
    unsigned pings = 1;
    send_ping(s, ok);
    if (!ok)
        return -1;
    // One absolute deadline per PING: frames that are not our OKAY do not
    // stretch the wait.
    int64_t deadline = now_ms() + 1000;
    for (;;) {
        const int w = wait_readable(xsb_fileno(s), deadline);
        if (w < 0) {
            KD_LOG(KD_LOG_ERR, "[%s] select() for OKAY returned error\n", me());
            return -1;
        }
        if (w == 0) {
            // The first PING is already counted, so the slave sends at most 60 and waits about a
            // second after each: a silent master makes this fail after roughly a minute.
            if (pings >= kMaxPings) {
                KD_LOG(KD_LOG_WARNING, "[%s] select() timeout. Retry ping limit exceeded.\n", me());
                return -1;
            }
            ++pings;
            KD_LOG(KD_LOG_INFO, "[%s] select() timeout. Retry ping (%u)...\n", me(), pings);
            send_ping(s, ok);
            if (!ok)
                return -1;
            deadline = now_ms() + 1000;
            continue;
        }
        xsb_pkt pkt{};
        const int n = xsb_recv(s, &pkt, sizeof pkt);
        if (n < XSB_HDR_LEN + 1) {
            KD_LOG_OUTSIDE(&st().brakes, KD_LOG_ERR, "[%s] xsb_recv() for OKAY - no data received - ignoring.\n", me());
            continue;
        }
        // Only an OKAY addressed to this card's bridge port answers our PING.
        uint8_t mine[6];
        // The socket may also deliver an OKAY meant for another slave, so the full destination
        // address is compared, not just the tag.
        xsb_mac(mine, 0xE00 | st().bridge_byte);
        if (n >= 18 && has_tag(pkt, "OKAY") && std::memcmp(pkt.dst, mine, 6) == 0) {
            KD_LOG(KD_LOG_INFO, "[%s] Received OKAY from master. Continue....\n", me());
            return 0;
        }
    }
}

void flag_program_on_boot()
{
    const std::string path = kd::rooted(kProgramOnBoot);
    // The file's existence is the whole message, so it stays empty and one that is already there
    // is fine. A failure is logged but not returned, and the caller carries on.
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        KD_LOG(KD_LOG_ERR, "[%s] Create %s failed (%s)\n", me(), path.c_str(), std::strerror(errno));
        return;
    }
    close(fd);
}

} // namespace kd::carrier

using namespace kd::carrier;

// Stores the function choices for the next start and reboots. func_nums is indexed by user slot,
// entry 0 being slot 1, while the file uses hardware slots as apply_chassis_conf expects. An entry
// of 0 means no choice and writes no line. The return value is that of the reboot request, or -1
// if the file could not be replaced.
extern "C" KD_API int kd_carrier_update_function_targets(const uint32_t *func_nums)
{
    if (!func_nums)
        return -1;
    std::string text;
    for (unsigned hw = 0; hw < 8; ++hw) {
        const unsigned ui = unsigned(hw_to_ui_slot[hw]);
        if (kd_carrier_get_node(ui) && func_nums[ui - 1] != 0) {
            char line[64];
            std::snprintf(line, sizeof line, "HW_SLOT_%u_FUNCTION=%u\n", hw, func_nums[ui - 1]);
            text += line;
        }
    }
    // The old file must be replaced even when nothing is selected, or its choices would survive.
    // The reader skips lines starting with "#".
    if (text.empty())
        text = "# No multi-function carriers or function selections specified\n";

    // Written beside the old file and renamed over it: a failure leaves the
    // old configuration whole, and no reboot follows.
    const std::string path = kd::rooted("/etc/solvera/chassis.conf");
    const std::string tmp = path + ".tmp";
    const int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        KD_LOG(KD_LOG_ERR, "[%s] Couldn't open: %s (%s) for writing.\n", me(), path.c_str(), std::strerror(errno));
        return -1;
    }
    // The data is forced to disk before the rename, so a power loss should not leave the new name
    // on an incomplete file. A short write counts as a failure.
    const bool written = write(fd, text.data(), text.size()) == ssize_t(text.size()) && fsync(fd) == 0;
    // close may change errno, so the cause of a failed write is kept here; a failed rename sets
    // errno afterwards and is reported from there.
    const int err = errno;
    close(fd);
    if (!written || rename(tmp.c_str(), path.c_str()) != 0) {
        KD_LOG(KD_LOG_ERR, "[%s] Couldn't write: %s (%s)\n", me(), path.c_str(), std::strerror(written ? errno : err));
        unlink(tmp.c_str());
        return -1;
    }
    // Comes after the rename and before the reboot, so the flag is not raised for a configuration
    // that was not stored and is in place when the machine goes down.
    flag_program_on_boot();
    KD_LOG(KD_LOG_NOTICE, "[%s] Reboot required after chassis cfg update. Going down....\n", me());
    return kd::sys::reboot_machine();
}
