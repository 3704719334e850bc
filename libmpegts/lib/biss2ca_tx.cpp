// BISS-CA transmitter: session keys and words, ECM and EMM sections, key
// rotation and play-out through two section carousels.
//
// Key rotation (tx_state), driven by EMM changes (receivers, flags):
//   INIT/END -> SINGLE_SK: first EMM with the keys generated at start.
//   SINGLE_SK -> DOUBLE_SK: a new session key into the slot not in use,
//     every receiver's entry re-encrypted with both keys.
//   DOUBLE_SK -> TRANSITION_SK: at an ECM rebuild once that EMM has been
//     sent more than twice, the words go under the new key.
//   TRANSITION_SK -> SINGLE_SK: EMM rebuilt with the receivers of now.
// A change that arrives after a new key was generated asks for one more
// rotation, so a receiver revoked in the middle of one never holds a key
// issued after its revocation.
#include "biss2ca_tx.h"

#include <algorithm>
#include <array>
#include <climits>
#include <memory>
#include <new>
#include <vector>

#include "biss2ca_ecm.h"
#include "biss2ca_ekid.h"
#include "biss2ca_internal.h"
#include "biss2ca_session.h"
#include "mpegts_internal.h"
#include "psi_section.h"
#include "section_reader.h"

namespace {

using namespace mpegts::biss;
using section = std::array<uint8_t, BISS2CA_EMM_MAX_SIZE>;
using ekid_t = std::array<uint8_t, BISS2CA_EKID_LEN>;

struct reader_free {
    void operator()(section_reader *r) const noexcept { section_reader_dtor(r); }
};
using reader_ptr = std::unique_ptr<section_reader, reader_free>;

// One entitled receiver.
struct rx_authz {
    // Kept for the receiver's whole entitlement, because each rotation encrypts fresh session data
    // under this public key.
    pkey_ptr key;
    ekid_t ekid{};
    // Encrypted session data holding both session keys, made when the receiver is entitled and
    // replaced when a set with a new key is swapped in. EMM rebuilds that bring no new key reuse
    // it as it is, so they need no RSA.
    biss2ca_emm_entry entry{};
};

// The next EMM set, computed on the control side for the state `from`
// and the receivers and flags of generation `gen`.
struct emm_set {
    bool ready = false;
    // swap_emm takes the set only while state and generation still equal these two values. A set
    // overtaken by a receiver or flag change is left alone until biss2ca_tx_prepare_emm builds
    // another.
    tx_state from = TXSTATE_INIT;
    uint64_t gen = 0;
    bool new_key = false;
    uint8_t sk[16] = {};
    // swap_emm copies element i to receiver i. The generation check makes this valid, since each
    // change to the receiver list also bumps gen.
    std::vector<biss2ca_emm_entry> entries; // with new_key: in receiver order
    std::vector<section> sections;
    ~emm_set() { wipe(sk, sizeof sk); }
};

// An empty receiver list still takes one section, so there is an EMM to send. With 15 receivers to
// a section, 15 give 1 section, 16 give 2 and 31 give 3.
constexpr int sections_for(size_t receivers)
{
    return receivers == 0 ? 1 : int((receivers + BISS2CA_RCVRS_PER_SECTION - 1) / BISS2CA_RCVRS_PER_SECTION);
}

int64_t ceil_div(int64_t a, int64_t b) { return (a + b - 1) / b; }

} // namespace

struct biss2ca_tx {
    uint16_t esid = 0;
    uint16_t onid = 0;
    uint8_t flags = 0;
    // Advanced by swap_emm for the EMM steps and by update_ecm for DOUBLE_SK to TRANSITION_SK; no
    // other function writes it.
    tx_state state = TXSTATE_INIT;
    // The low bit selects the session key slot in use and is the parity signalled in the ECM. It
    // moves on in update_ecm, not when the new key is stored, so the old key stays in use while
    // the EMM with the new one goes out.
    unsigned sk_count = 0;
    unsigned sw_count = 0;
    // Starts true, so biss2ca_tx_change_sw refuses a new word until the first ECM has been sent
    // more than 3 times and biss2ca_tx_get_sw has rolled to slot 1.
    bool pending_sw_roll = true;
    // Transmissions since the last word change. 0 means that the ECM must be rebuilt before it is
    // next sent, and only biss2ca_tx_change_sw sets it back to 0.
    int ecm_tx_count = 0;
    // Transmissions since the last swap; update_ecm reads it to decide when the new session key
    // may be used.
    int emm_tx_count = 0;
    int ecm_version = 0;
    int emm_version = 0;
    // Starts true so that the constructor prepares a first, empty EMM. It stays true through INIT,
    // SINGLE_SK and DOUBLE_SK and can clear only when a rotation ends in TRANSITION_SK.
    bool emm_change_pending = true;
    // Receivers the EMM carousel has room for. It doubles from 15 (30, 60, up to 3840 for the
    // limit of 3000), so the carousel is not rebuilt for every new receiver.
    size_t rx_authz_capacity = BISS2CA_RCVRS_PER_SECTION;
    std::vector<rx_authz> rx;
    // The slot index is the parity: 0 even, 1 odd. Both slots are filled at start, so an entry can
    // always carry two keys.
    uint8_t sk[2][16] = {};
    uint8_t sw[2][16] = {};
    uint8_t iv[16] = {};
    uint8_t ecm_section[PSI_SECTION_MAX_SIZE] = {};
    int emm_sections_used = 0;
    // The sections now on air. They are kept here as well as in the carousel so that a newly made
    // reader can be loaded again.
    std::vector<section> emms;
    uint32_t stream_bps = 0;
    int ecm_period = 250;
    reader_ptr ecm_rdr;
    int emm_period = 500;
    reader_ptr emm_rdr;

    random_source rnd;
    cipher_ctx_ptr aes;
    uint64_t gen = 0;                  // bumped by every entitlement change
    bool change_since_new_key = false; // a change not yet covered by a new key
    std::vector<ekid_t> queued_revokes;
    emm_set next;
    bool ecm_fresh = false; // loaded, its first cycle not yet counted
    bool emm_fresh = false;

    ~biss2ca_tx()
    {
        wipe(sk, sizeof sk);
        wipe(sw, sizeof sw);
    }
};

namespace {

// A packet is 188 bytes, which is 1504 bits.
int packets_per_second(const biss2ca_tx *tx) { return int((int64_t(tx->stream_bps) + 187) / 1504); }

// Carousel distance for a period; at least one packet at any rate.
int32_t distance_for(const biss2ca_tx *tx, int period_ms)
{
    // The distance is counted in packets and rounded up. At 10 Mbit/s there are 6649 packets a
    // second, so 250 ms gives 1662.25 and hence 1663.
    return int32_t(std::max<int64_t>(1, ceil_div(int64_t(period_ms) * packets_per_second(tx), 1000)));
}

// One packet of spacing for each started Mbit/s of stream rate: 10 Mbit/s gives 10 and 10.5 Mbit/s
// gives 11. This holds the EMM to about 1 Mbit/s, the rate that biss2ca_get_min_emm_period reckons
// with.
int32_t emm_spacing(const biss2ca_tx *tx) { return int32_t(std::max<int64_t>(1, ceil_div(tx->stream_bps, 1000000))); }

// Every change to receivers or flags must end here. The new generation makes a set already
// prepared unusable, and change_since_new_key makes a rotation under way be followed by another.
void mark_change(biss2ca_tx *tx)
{
    tx->emm_change_pending = true;
    tx->change_since_new_key = true;
    tx->gen++;
}

// The session data of a receiver: both keys (even first) and the flags.
int build_entry(biss2ca_tx *tx, const rx_authz &r, const uint8_t even[16], const uint8_t odd[16],
                biss2ca_emm_entry *out)
{
    biss2ca_session_data sd{};
    uint8_t *d = sd.descriptors;
    const uint8_t *keys[2] = {even, odd};
    for (int parity = 0; parity < 2; ++parity) {
        *d++ = BISS2CA_SD_TAG_SESSION_KEY;
        *d++ = 17;
        *d++ = uint8_t(SKTYPE_AES128 << 1 | parity);
        std::memcpy(d, keys[parity], 16);
        d += 16;
    }
    *d++ = BISS2CA_SD_TAG_FLAGS;
    *d++ = 1;
    *d++ = tx->flags;
    // Two key descriptors of 19 bytes and the flags descriptor of 3 make 41 bytes, so the field
    // reads 0xF029. With the two length bytes 43 bytes are encrypted, well below the 190 allowed.
    mpegts::put_be16(sd.descriptors_length, uint16_t(0xF000 | (d - sd.descriptors)));
    std::memcpy(out->entitlement_key_id, r.ekid.data(), BISS2CA_EKID_LEN);
    int rc = biss2ca_encrypt_session_data(out->encrypted_session_data, &sd, r.key.get());
    // The plain session keys were on the stack; they are wiped whether or not the encryption
    // succeeded.
    wipe(&sd, sizeof sd);
    return rc;
}

// Sections holding the entries in order, 15 to a section.
std::vector<section> build_sections(const biss2ca_tx *tx, const std::vector<const biss2ca_emm_entry *> &entries,
                                    int version)
{
    int used = sections_for(entries.size());
    std::vector<section> out(static_cast<size_t>(used));
    for (int s = 0; s < used; ++s) {
        uint8_t *sec = out[size_t(s)].data();
        biss2ca_emm_init(sec, tx->esid, tx->onid);
        auto *hdr = reinterpret_cast<TTableBase *>(sec);
        tsSetVersion(hdr, uint8_t(version));
        tsSetSectionNumber(hdr, uint8_t(s));
        // 3000 receivers fill 200 sections, so the last number is at most 199 and fits the 8-bit
        // field.
        tsSetLastSectionNumber(hdr, uint8_t(used - 1));
        size_t first = size_t(s) * BISS2CA_RCVRS_PER_SECTION;
        size_t last = std::min(entries.size(), first + BISS2CA_RCVRS_PER_SECTION);
        for (size_t i = first; i < last; ++i)
            biss2ca_emm_append_entry(sec, entries[i]); // 15 always fit
        // Must come last: the CRC covers the header fields and the entries written above.
        tsUpdateCRC(hdr);
    }
    return out;
}

int rx_index(const biss2ca_tx *tx, const ekid_t &ekid)
{
    for (size_t i = 0; i < tx->rx.size(); ++i)
        if (tx->rx[i].ekid == ekid)
            return int(i);
    return -1;
}

// Changes the order of the list, so a caller must follow it with mark_change; otherwise a prepared
// set could hand its entries to the wrong receivers. An identifier not in the list is ignored.
void remove_rx(biss2ca_tx *tx, const ekid_t &ekid)
{
    int i = rx_index(tx, ekid);
    if (i < 0)
        return;
    // The last receiver takes the place of the one removed.
    if (size_t(i) + 1 != tx->rx.size())
        tx->rx[size_t(i)] = std::move(tx->rx.back());
    tx->rx.pop_back();
}

// Does nothing in DOUBLE_SK, where revocations wait. Once the state has moved on they are applied
// together, and mark_change then asks for another rotation, whose new key the removed receivers do
// not get.
void apply_queued_revokes(biss2ca_tx *tx)
{
    if (tx->state == TXSTATE_DOUBLE_SK || tx->queued_revokes.empty())
        return;
    for (const auto &k : tx->queued_revokes)
        remove_rx(tx, k);
    tx->queued_revokes.clear();
    mark_change(tx);
}

// Fills the carousel from tx->emms, the first section replacing what it held and the rest
// appended. False before the first swap, when there is nothing to send.
bool load_emm(biss2ca_tx *tx)
{
    section_reader *r = tx->emm_rdr.get();
    if (tx->emms.empty())
        return false;
    if (section_reader_set_section(r, reinterpret_cast<const TTableBase *>(tx->emms[0].data())) != 0)
        return false;
    for (size_t i = 1; i < tx->emms.size(); ++i)
        if (section_reader_append_section(r, reinterpret_cast<const TTableBase *>(tx->emms[i].data())) != 0)
            return false;
    return true;
}

// New carousel with the current settings, loaded with what the old one held.
reader_ptr make_reader(int32_t distance, uint16_t pid, int max_sect, int32_t spacing)
{
    reader_ptr r(section_reader_ctor_multi(PSI_SECTION_MAX_SIZE, distance, pid, max_sect));
    if (r)
        section_reader_set_spacing(r.get(), spacing);
    return r;
}

bool rebuild_emm_reader(biss2ca_tx *tx, int max_sect)
{
    // The PID is taken from the old reader, so one set by the caller survives. The old reader is
    // replaced only once the new one exists; a failure leaves play-out as it was.
    reader_ptr r = make_reader(distance_for(tx, tx->emm_period), section_reader_get_pid(tx->emm_rdr.get()), max_sect,
                               emm_spacing(tx));
    if (!r)
        return false;
    bool loaded = section_reader_has_section(tx->emm_rdr.get());
    tx->emm_rdr = std::move(r);
    if (loaded)
        load_emm(tx);
    return true;
}

// Sized by the capacity, not by the receivers of the moment, so the carousel takes any set built
// before the next doubling.
int emm_reader_sections(const biss2ca_tx *tx) { return sections_for(tx->rx_authz_capacity); }

// Data path: swaps in the prepared set when a rebuild is due. Never
// encrypts; without a prepared set the change stays pending.
bool swap_emm(biss2ca_tx *tx)
{
    // In DOUBLE_SK the EMM with both keys must stay on air until update_ecm has switched keys, so
    // a pending change waits.
    if (!tx->emm_change_pending || tx->state == TXSTATE_DOUBLE_SK)
        return false;
    emm_set &n = tx->next;
    if (!n.ready || n.gen != tx->gen || n.from != tx->state)
        return false;
    switch (tx->state) {
    case TXSTATE_SINGLE_SK:
        // The new key goes into the slot not in use: with sk_count 0, slot 1. The ECM goes on
        // using slot 0 until update_ecm increments sk_count.
        std::memcpy(tx->sk[(tx->sk_count + 1) & 1], n.sk, 16);
        // Keeping the new entries lets the rebuild in TRANSITION_SK send them again without RSA.
        for (size_t i = 0; i < tx->rx.size(); ++i)
            tx->rx[i].entry = n.entries[i];
        tx->change_since_new_key = false;
        tx->state = TXSTATE_DOUBLE_SK;
        break;
    case TXSTATE_TRANSITION_SK:
        // Clears the pending change unless receivers or flags changed after the new key was
        // swapped in. In that case it stays set, and the next set prepared in SINGLE_SK starts
        // another rotation.
        tx->emm_change_pending = tx->change_since_new_key;
        tx->state = TXSTATE_SINGLE_SK;
        break;
    default: // INIT, END: the first EMM; the rotation follows
        tx->state = TXSTATE_SINGLE_SK;
        break;
    }
    // Starts the count for the new sections, so update_ecm cannot take transmissions of the
    // previous EMM as delivery of the new key.
    tx->emm_tx_count = 0;
    // Gives the same number that biss2ca_tx_prepare_emm wrote into the sections, as the version
    // changes nowhere else. It runs from 31 back to 0, since the field has 5 bits.
    tx->emm_version = (tx->emm_version + 1) % 32;
    tx->emms.swap(n.sections);
    tx->emm_sections_used = int(tx->emms.size());
    n.ready = false;
    n.sections.clear();
    n.entries.clear();
    wipe(n.sk, sizeof n.sk);
    return load_emm(tx);
}

bool encrypt_word(biss2ca_tx *tx, const uint8_t *key, const uint8_t *in, uint8_t *out)
{
    int outl = 0;
    // Every call starts again from tx->iv, so the two words do not chain into each other and each
    // can be decrypted alone with the IV in the ECM.
    return EVP_EncryptInit_ex(tx->aes.get(), EVP_aes_128_cbc(), nullptr, key, tx->iv) &&
           EVP_CIPHER_CTX_set_padding(tx->aes.get(), 0) && EVP_EncryptUpdate(tx->aes.get(), out, &outl, in, 16) &&
           outl == 16;
}

// ECM rebuild: switches to the new session key once the EMM carrying it
// has been sent more than twice, then encrypts both words under the key in
// use, each a one-block CBC chain from a fresh IV.
void update_ecm(biss2ca_tx *tx)
{
    // The key switch is tied to an ECM rebuild because parity and encrypted words must change
    // together. After the first ECM, play-out rebuilds only when a word has changed, so a rotation
    // waits here for the next biss2ca_tx_change_sw.
    if (tx->state == TXSTATE_DOUBLE_SK && tx->emm_tx_count > 2) {
        tx->sk_count++;
        tx->state = TXSTATE_TRANSITION_SK;
    }
    tx->ecm_version = (tx->ecm_version + 1) % 32;
    uint8_t *ecm = tx->ecm_section;
    biss2ca_ecm_init(ecm, tx->esid, tx->onid);
    tsSetVersion(reinterpret_cast<TTableBase *>(ecm), uint8_t(tx->ecm_version));
    // Read after the possible switch above, so the parity signalled is that of the key used to
    // encrypt both words below.
    unsigned parity = tx->sk_count & 1;
    biss2ca_ecm_set_session_key_parity(ecm, int(parity));
    uint8_t fresh[16];
    if (tx->rnd.fill(fresh, sizeof fresh))
        std::memcpy(tx->iv, fresh, 16); // else the previous IV is kept
    biss2ca_ecm_set_enc_session_word_iv(ecm, tx->iv);
    uint8_t enc[2][16];
    for (int i = 0; i < 2; ++i)
        if (!encrypt_word(tx, tx->sk[parity], tx->sw[i], enc[i]))
            MPEGTS_LOG(MPEGTS_LOG_ERR, "BISS2CA error encrypting session word\n");
    biss2ca_ecm_set_enc_session_word_0(ecm, enc[0]);
    biss2ca_ecm_set_enc_session_word_1(ecm, enc[1]);
}

const TTableBase *ecm_table(const biss2ca_tx *tx) { return reinterpret_cast<const TTableBase *>(tx->ecm_section); }

int copy_section(const uint8_t *s, uint8_t *buf, size_t size)
{
    // The length comes from the section itself. A section that does not fit is refused whole,
    // never cut short.
    size_t len = mpegts::complete_length(s);
    if (!buf || len > size)
        return -1;
    std::memcpy(buf, s, len);
    return int(len);
}

} // namespace

extern "C" {

MPEGTS_API int biss2ca_get_min_emm_period(int receivers) noexcept
{
    int64_t n = std::max(receivers, 0);
    int64_t size =
        n == 0 ? BISS2CA_EMM_EMPTY_SIZE : 264 * n + BISS2CA_EMM_EMPTY_SIZE * ceil_div(n, BISS2CA_RCVRS_PER_SECTION);
    int64_t pkts = ceil_div(size, TS_PAYLOAD_SIZE);
    // Packets times 1504 bits at 1 Mbit/s, in ms: 300 packets need 451 ms, while 100 would need
    // 150 and are raised to 200.
    int64_t t = std::max<int64_t>(pkts * 1504 / 1000, 200);
    MPEGTS_LOG(MPEGTS_LOG_ERR, "BISS2CA %s emm_sz %d, pkts %d, t %d\n", "biss2ca_get_min_emm_period", int(size),
               int(pkts), int(t));
    return int(t);
}

MPEGTS_API biss2ca_tx *biss2ca_tx_ctor(uint16_t esid, uint16_t onid, uint32_t stream_bps) noexcept
{
    try {
        auto tx = std::make_unique<biss2ca_tx>();
        tx->esid = esid;
        tx->onid = onid;
        tx->stream_bps = stream_bps;
        // Each 32-byte fill covers both 16-byte slots, even and odd.
        if (!tx->rnd.fill(&tx->sk[0][0], 32) || !tx->rnd.fill(&tx->sw[0][0], 32) || !tx->rnd.fill(tx->iv, 16))
            return nullptr;
        tx->aes.reset(EVP_CIPHER_CTX_new());
        tx->ecm_rdr = make_reader(distance_for(tx.get(), tx->ecm_period), BISS2CA_ECM_PID, 1, 1);
        tx->emm_rdr = make_reader(distance_for(tx.get(), tx->emm_period), BISS2CA_EMM_PID,
                                  emm_reader_sections(tx.get()), emm_spacing(tx.get()));
        // Preparing the empty EMM here lets play-out swap it in on its first call, before any
        // receiver is entitled.
        if (!tx->aes || !tx->ecm_rdr || !tx->emm_rdr || biss2ca_tx_prepare_emm(tx.get()) != 0)
            return nullptr;
        return tx.release();
    } catch (...) {
        MPEGTS_LOG(MPEGTS_LOG_ERR, "%s: %s\n", __func__, kd::exception_text());
        return nullptr;
    }
}

MPEGTS_API void biss2ca_tx_dtor(biss2ca_tx *tx) noexcept { delete tx; }

MPEGTS_API int biss2ca_tx_get_esid(const biss2ca_tx *tx) noexcept { return tx ? tx->esid : -1; }
MPEGTS_API int biss2ca_tx_get_onid(const biss2ca_tx *tx) noexcept { return tx ? tx->onid : -1; }

MPEGTS_API int biss2ca_tx_set_flags(biss2ca_tx *tx, uint8_t flags) noexcept
{
    if (!tx)
        return -1;
    // Flags are inside the encrypted data, so receivers already entitled see the new value only
    // with the next set that brings a new key. Those entitled from now on get it at once.
    tx->flags = flags;
    mark_change(tx);
    return 0;
}

MPEGTS_API int biss2ca_tx_entitle_rx_key(biss2ca_tx *tx, const char *pub_key_pem) noexcept
{
    if (!tx)
        return -1;
    try {
        // Runs before the limit is checked, so places freed by queued revocations count.
        // Afterwards the queue can hold something only in DOUBLE_SK.
        apply_queued_revokes(tx);
        if (tx->rx.size() >= BISS2CA_MAX_RECEIVERS)
            return -1;
        rx_authz r;
        r.key = read_public_pem(pub_key_pem);
        if (!r.key || !EVP_PKEY_is_a(r.key.get(), "RSA") ||
            EVP_PKEY_get_size(r.key.get()) != BISS2CA_ENC_SESSION_DATA_LEN) {
            MPEGTS_LOG(MPEGTS_LOG_WARN, "%s failed pem read\n", "rx_authz_ctor");
            return -1;
        }
        if (ekid_of_key(r.key.get(), r.ekid.data()) != 0)
            return -1;
        // Entitling again cancels a queued revocation and changes nothing else.
        auto q = std::find(tx->queued_revokes.begin(), tx->queued_revokes.end(), r.ekid);
        if (q != tx->queued_revokes.end())
            tx->queued_revokes.erase(q);
        if (rx_index(tx, r.ekid) >= 0)
            return 0;
        // Encrypts both slots as they stand, so a receiver added in the middle of a rotation can
        // follow the ECM before and after the key switch. A failure here leaves the receiver list
        // untouched.
        if (build_entry(tx, r, tx->sk[0], tx->sk[1], &r.entry) != 0)
            return -1;
        if (tx->rx.size() == tx->rx_authz_capacity) {
            tx->rx_authz_capacity *= 2;
            tx->rx.reserve(tx->rx_authz_capacity);
            if (!rebuild_emm_reader(tx, emm_reader_sections(tx)))
                return -1;
        }
        tx->rx.push_back(std::move(r));
        mark_change(tx);
        return 0;
    } catch (...) {
        MPEGTS_LOG(MPEGTS_LOG_ERR, "%s: %s\n", __func__, kd::exception_text());
        return -1;
    }
}

MPEGTS_API int biss2ca_tx_revoke_rx_key(biss2ca_tx *tx, const char *pub_key_pem) noexcept
{
    if (!tx)
        return -1;
    try {
        if (!pub_key_pem) {
            // Leaves the receivers as they are but still brings on a rotation, which gives a way
            // to renew the session key alone.
            mark_change(tx);
            return 0;
        }
        ekid_t ekid;
        if (biss2ca_pub_key_pem_to_ekid(ekid.data(), pub_key_pem) != 0) {
            MPEGTS_LOG(MPEGTS_LOG_WARN, "%s failed pem read\n", "biss2ca_tx_revoke_rx_key");
            return -1;
        }
        if (tx->state == TXSTATE_DOUBLE_SK) {
            // Both keys are on air; the next rotation leaves this receiver out.
            if (std::find(tx->queued_revokes.begin(), tx->queued_revokes.end(), ekid) == tx->queued_revokes.end())
                tx->queued_revokes.push_back(ekid);
            return 0;
        }
        // Puts older queued revocations into effect together with this one. The change is marked
        // even if the key was not entitled, so a rotation follows in either case.
        apply_queued_revokes(tx);
        remove_rx(tx, ekid);
        mark_change(tx);
        return 0;
    } catch (...) {
        MPEGTS_LOG(MPEGTS_LOG_ERR, "%s: %s\n", __func__, kd::exception_text());
        return -1;
    }
}

MPEGTS_API int biss2ca_tx_prepare_emm(biss2ca_tx *tx) noexcept
{
    if (!tx)
        return -1;
    try {
        // Must come before the test for pending work, since applying a queued revocation creates
        // some.
        apply_queued_revokes(tx);
        if (!tx->emm_change_pending || tx->state == TXSTATE_DOUBLE_SK)
            return 0;
        emm_set &n = tx->next;
        if (n.ready && n.gen == tx->gen && n.from == tx->state)
            return 0;
        // Withdrawn before the rebuild starts, so a failure half way leaves no set that swap_emm
        // would accept.
        n.ready = false;
        n.from = tx->state;
        n.gen = tx->gen;
        // Only SINGLE_SK starts a rotation. INIT and TRANSITION_SK build from the stored entries
        // and cost no RSA.
        n.new_key = tx->state == TXSTATE_SINGLE_SK;
        n.entries.clear();
        std::vector<const biss2ca_emm_entry *> order;
        order.reserve(tx->rx.size());
        if (n.new_key) {
            if (!tx->rnd.fill(n.sk, sizeof n.sk))
                return -1;
            unsigned in_use = tx->sk_count & 1;
            const uint8_t *keys[2];
            // Puts each key at the index of its parity. With sk_count 1, the key in use goes to
            // keys[1] as odd and the new one to keys[0] as even.
            keys[in_use] = tx->sk[in_use];
            keys[in_use ^ 1] = n.sk;
            // Sized once before the loop, because order keeps pointers into this vector that
            // growth would invalidate.
            n.entries.resize(tx->rx.size());
            for (size_t i = 0; i < tx->rx.size(); ++i) {
                if (build_entry(tx, tx->rx[i], keys[0], keys[1], &n.entries[i]) != 0)
                    return -1;
                order.push_back(&n.entries[i]);
            }
        } else {
            for (const auto &r : tx->rx)
                order.push_back(&r.entry);
        }
        n.sections = build_sections(tx, order, (tx->emm_version + 1) % 32);
        n.ready = true;
        return 0;
    } catch (...) {
        MPEGTS_LOG(MPEGTS_LOG_ERR, "%s: %s\n", __func__, kd::exception_text());
        return -1;
    }
}

MPEGTS_API int biss2ca_tx_change_sw(biss2ca_tx *tx, const uint8_t *sw) noexcept
{
    // While a roll is pending, the slot not in use holds a word already announced in the ECM.
    // Overwriting it would leave receivers with the wrong word after the roll.
    if (!tx || tx->pending_sw_roll)
        return -1;
    uint8_t *slot = tx->sw[(tx->sw_count + 1) & 1];
    if (sw)
        std::memcpy(slot, sw, 16);
    else if (!tx->rnd.fill(slot, 16))
        return -1;
    // Makes the next ECM cycle rebuild the section with the new word and starts the count that
    // biss2ca_tx_get_sw waits for.
    tx->ecm_tx_count = 0;
    tx->pending_sw_roll = true;
    return 0;
}

MPEGTS_API int biss2ca_tx_get_sw(biss2ca_tx *tx, uint8_t sw[16]) noexcept
{
    if (!tx || !sw)
        return -1;
    // This is the only place where a word rolls, so the data path must keep calling it or
    // biss2ca_tx_change_sw goes on returning -1. At the start slot 0 is used; after the fourth ECM
    // transmission sw_count becomes 1 and slot 1 takes over.
    if (tx->pending_sw_roll && tx->ecm_tx_count > 3) {
        tx->sw_count++;
        tx->pending_sw_roll = false;
    }
    std::memcpy(sw, tx->sw[tx->sw_count & 1], 16);
    return 0;
}

// The mask keeps the count from turning negative, so -1 can only mean a null transmitter.
MPEGTS_API int biss2ca_tx_get_sw_count(const biss2ca_tx *tx) noexcept { return tx ? int(tx->sw_count & INT_MAX) : -1; }
MPEGTS_API int biss2ca_tx_get_sw_parity(const biss2ca_tx *tx) noexcept { return tx ? int(tx->sw_count & 1) : -1; }

MPEGTS_API int biss2ca_tx_get_sk(const biss2ca_tx *tx, uint8_t sk[16]) noexcept
{
    if (!tx || !sk)
        return -1;
    // During DOUBLE_SK this is still the old key; the new one is returned once update_ecm has
    // switched.
    std::memcpy(sk, tx->sk[tx->sk_count & 1], 16);
    return 0;
}

MPEGTS_API int biss2ca_tx_set_ecm_period(biss2ca_tx *tx, int ms) noexcept
{
    if (!tx || ms < 100)
        return -1;
    reader_ptr r = make_reader(distance_for(tx, ms), section_reader_get_pid(tx->ecm_rdr.get()), 1, 1);
    if (!r)
        return -1;
    // Reloads the section already built instead of making a new one, so a change of period alone
    // does not raise the ECM version.
    if (section_reader_has_section(tx->ecm_rdr.get()))
        section_reader_set_section(r.get(), ecm_table(tx));
    tx->ecm_period = ms;
    tx->ecm_rdr = std::move(r);
    return 0;
}

MPEGTS_API int biss2ca_tx_set_emm_period(biss2ca_tx *tx, int ms) noexcept
{
    if (!tx || ms < biss2ca_get_min_emm_period(int(tx->rx.size())))
        return -1;
    int old = tx->emm_period;
    // Set before the rebuild because distance_for reads it from tx, and put back if no new
    // carousel could be made.
    tx->emm_period = ms;
    if (!rebuild_emm_reader(tx, emm_reader_sections(tx))) {
        tx->emm_period = old;
        return -1;
    }
    return 0;
}

MPEGTS_API int biss2ca_tx_get_ecm_pid(const biss2ca_tx *tx) noexcept
{
    return tx ? section_reader_get_pid(tx->ecm_rdr.get()) : -1;
}
MPEGTS_API int biss2ca_tx_set_ecm_pid(biss2ca_tx *tx, uint16_t pid) noexcept
{
    // A PID has 13 bits; higher bits are dropped, so 0x2001 becomes 0x0001.
    return tx ? section_reader_set_pid(tx->ecm_rdr.get(), pid & 0x1FFF) : -1;
}
MPEGTS_API int biss2ca_tx_get_emm_pid(const biss2ca_tx *tx) noexcept
{
    return tx ? section_reader_get_pid(tx->emm_rdr.get()) : -1;
}
MPEGTS_API int biss2ca_tx_set_emm_pid(biss2ca_tx *tx, uint16_t pid) noexcept
{
    return tx ? section_reader_set_pid(tx->emm_rdr.get(), pid & 0x1FFF) : -1;
}
MPEGTS_API int biss2ca_tx_get_emm_sections_used(const biss2ca_tx *tx) noexcept
{
    return tx ? tx->emm_sections_used : -1;
}

MPEGTS_API int biss2ca_tx_ecm_is_pkt_ready(biss2ca_tx *tx, int32_t position) noexcept
{
    if (!tx)
        return 0;
    // First use: the ECM is built only when play-out asks for it. ecm_fresh then tells
    // biss2ca_tx_ecm_read not to build it a second time for the same cycle.
    if (!section_reader_has_section(tx->ecm_rdr.get())) {
        update_ecm(tx);
        if (section_reader_set_section(tx->ecm_rdr.get(), ecm_table(tx)) != 0)
            return 0;
        tx->ecm_fresh = true;
    }
    return section_reader_is_pkt_ready(tx->ecm_rdr.get(), position);
}

MPEGTS_API tsPkt *biss2ca_tx_ecm_read(biss2ca_tx *tx, int32_t position) noexcept
{
    if (!biss2ca_tx_ecm_is_pkt_ready(tx, position))
        return nullptr;
    // Sections change only at the start of a cycle, so the packets of two versions never mix
    // within one.
    if (section_reader_is_starting(tx->ecm_rdr.get())) {
        if (tx->ecm_tx_count == 0 && !tx->ecm_fresh) {
            update_ecm(tx);
            section_reader_set_section(tx->ecm_rdr.get(), ecm_table(tx));
        }
        tx->ecm_fresh = false;
        // Stops at INT_MAX, as an overflow would bring the count back below the threshold that
        // lets a word roll.
        if (tx->ecm_tx_count < INT_MAX)
            tx->ecm_tx_count++;
    }
    return section_reader_read(tx->ecm_rdr.get(), position);
}

MPEGTS_API int biss2ca_tx_emm_is_pkt_ready(biss2ca_tx *tx, int32_t position) noexcept
{
    if (!tx)
        return 0;
    if (!section_reader_has_section(tx->emm_rdr.get())) {
        // Prefers a prepared set and otherwise loads the one last on air. With neither, no EMM
        // packet is ready.
        if (!swap_emm(tx) && !load_emm(tx))
            return 0;
        tx->emm_fresh = true;
    }
    return section_reader_is_pkt_ready(tx->emm_rdr.get(), position);
}

MPEGTS_API tsPkt *biss2ca_tx_emm_read(biss2ca_tx *tx, int32_t position) noexcept
{
    if (!biss2ca_tx_emm_is_pkt_ready(tx, position))
        return nullptr;
    if (section_reader_is_starting(tx->emm_rdr.get())) {
        // A set loaded by the call above is already the newest for this cycle. Swapping again
        // could replace it before a single packet of it was sent.
        if (!tx->emm_fresh)
            swap_emm(tx);
        tx->emm_fresh = false;
        if (tx->emm_tx_count < INT_MAX)
            tx->emm_tx_count++;
    }
    return section_reader_read(tx->emm_rdr.get(), position);
}

MPEGTS_API int biss2ca_tx_get_ecm(biss2ca_tx *tx, uint8_t *buf, size_t size) noexcept
{
    if (!tx)
        return -1;
    if (tx->ecm_tx_count == 0) {
        update_ecm(tx);
        // Keeps the carousel on the same ECM as the copy handed out. The count raised below keeps
        // play-out from rebuilding it again at its next cycle.
        if (section_reader_has_section(tx->ecm_rdr.get()))
            section_reader_set_section(tx->ecm_rdr.get(), ecm_table(tx));
    }
    int n = copy_section(tx->ecm_section, buf, size);
    if (n >= 0 && tx->ecm_tx_count < INT_MAX)
        tx->ecm_tx_count++;
    return n;
}

MPEGTS_API int biss2ca_tx_get_emm(biss2ca_tx *tx, uint8_t *buf, size_t size) noexcept
{
    return biss2ca_tx_get_emm_index(tx, buf, size, 0);
}

MPEGTS_API int biss2ca_tx_get_emm_index(biss2ca_tx *tx, uint8_t *buf, size_t size, int index) noexcept
{
    if (!tx)
        return -1;
    // A table is read from its first section on; only then may it change.
    if (index == 0 && tx->emm_change_pending && biss2ca_tx_prepare_emm(tx) == 0)
        swap_emm(tx);
    if (index < 0 || index >= tx->emm_sections_used)
        return -1;
    int n = copy_section(tx->emms[size_t(index)].data(), buf, size);
    if (n >= 0 && tx->emm_tx_count < INT_MAX)
        tx->emm_tx_count++;
    return n;
}

MPEGTS_API int _test_biss2ca_tx_set_sk(biss2ca_tx *tx, const uint8_t even[16], const uint8_t odd[16]) noexcept
{
    if (!tx || !even || !odd)
        return -1;
    // Marks no change and encrypts no entry again, so receivers entitled earlier still hold the
    // previous keys. Set the keys before entitling.
    std::memcpy(tx->sk[0], even, 16);
    std::memcpy(tx->sk[1], odd, 16);
    return 0;
}
MPEGTS_API int _test_biss2ca_tx_set_iv(biss2ca_tx *tx, const uint8_t iv[16]) noexcept
{
    if (!tx || !iv)
        return -1;
    std::memcpy(tx->iv, iv, 16);
    return 0;
}
MPEGTS_API int _test_biss2ca_tx_set_sw(biss2ca_tx *tx, const uint8_t sw[16], int index) noexcept
{
    if (!tx || !sw || index < 0 || index > 1)
        return -1;
    // Does not touch ecm_tx_count, so an ECM already built and counted keeps its old words until
    // the next rebuild.
    std::memcpy(tx->sw[index], sw, 16);
    return 0;
}
MPEGTS_API int biss2ca_tx_test_get_state(const biss2ca_tx *tx) noexcept { return tx ? int(tx->state) : -1; }
MPEGTS_API int biss2ca_tx_test_get_ecm_tx_count(const biss2ca_tx *tx) noexcept { return tx ? tx->ecm_tx_count : -1; }
MPEGTS_API int biss2ca_tx_test_get_emm_tx_count(const biss2ca_tx *tx) noexcept { return tx ? tx->emm_tx_count : -1; }
MPEGTS_API int biss2ca_tx_test_get_sw_next(const biss2ca_tx *tx, uint8_t sw[16]) noexcept
{
    if (!tx || !sw)
        return -1;
    // The slot that biss2ca_tx_change_sw writes and the next roll brings into use.
    std::memcpy(sw, tx->sw[(tx->sw_count + 1) & 1], 16);
    return 0;
}

} // extern "C"
