// Encoding and checking of proxy messages.
#include "wire.h"

#include <kd/byte_reader.h>

#include <algorithm>
#include <cstring>
#include <limits>

namespace proxy {

namespace {

using kd::byte_reader;

// Turns parameter records, events and control messages into framed bytes and reads them back,
// refusing what does not fit. Builders fill the payload and set the header length to its size. On
// receipt the framer cuts the stream by headers alone, and the two payload readers then check
// records and events. A receiver repeats space(), commit(), next() until it gives none, then
// compact(); payloads point into the framer's buffer in between.
void put_u32(std::vector<uint8_t> &out, uint32_t v)
{
    for (int s = 0; s < 32; s += 8)
        out.push_back(uint8_t(v >> s));
}

void put_text(std::vector<uint8_t> &out, std::string_view t) { out.insert(out.end(), t.begin(), t.end()); }

bool has_zero(std::string_view t) { return t.find('\0') != std::string_view::npos; }

} // namespace

uint32_t read_u32(std::span<const uint8_t> b, size_t off)
{
    // Each byte is widened to unsigned before its shift, so host byte order and alignment play no
    // part: bytes 34 00 00 00 (hex) read as 52.
    return uint32_t(b[off]) | uint32_t(b[off + 1]) << 8 | uint32_t(b[off + 2]) << 16 | uint32_t(b[off + 3]) << 24;
}

size_t proxy_param_get_size(const proxy_param &rec)
{
    return kParamFixedSize + rec.label.size() + rec.scope.size() + rec.value.size() + rec.options.size();
}

void proxy_param_set_scope(proxy_param &rec, std::string_view scope) { rec.scope.assign(scope); }

proxy_msg proxy_msg_param(const proxy_param &rec)
{
    proxy_msg m;
    m.hdr.type = PROXY_MSG_PARAM;
    std::vector<uint8_t> &out = m.payload;
    out.reserve(proxy_param_get_size(rec));
    put_u32(out, rec.type);
    put_u32(out, rec.readwrite);
    put_u32(out, uint32_t(rec.min));
    put_u32(out, uint32_t(rec.max));
    put_u32(out, uint32_t(rec.step));
    // All four lengths come before the first text and complete the 36 fixed bytes;
    // proxy_param_ctor_msg_param reads the texts back in this same order.
    for (const std::string *t : {&rec.label, &rec.scope, &rec.value, &rec.options})
        put_u32(out, uint32_t(t->size()));
    for (const std::string *t : {&rec.label, &rec.scope, &rec.value, &rec.options})
        put_text(out, *t);
    m.hdr.len = uint32_t(out.size());
    return m;
}

proxy_msg proxy_msg_init_cuvent(std::string_view name, std::span<const uint8_t> data)
{
    proxy_msg m;
    m.hdr.type = PROXY_MSG_CUVENT;
    std::vector<uint8_t> &out = m.payload;
    out.assign(kCuventNameSize + 2, 0); // name padded with zero bytes, then 2 bytes padding
    std::memcpy(out.data(), name.data(), std::min(name.size(), kCuventNameSize));
    put_u32(out, uint32_t(data.size()));
    out.insert(out.end(), data.begin(), data.end());
    m.hdr.len = uint32_t(out.size());
    return m;
}

// The attachment must have the length expected_payload_len gives for the type, or the receiving
// framer turns its stream bad.
proxy_msg proxy_msg_init_control(pm_type type, std::span<const uint8_t> attachment)
{
    proxy_msg m;
    m.hdr.type = type;
    m.payload.assign(attachment.begin(), attachment.end());
    m.hdr.len = uint32_t(m.payload.size());
    return m;
}

proxy_msg proxy_msg_init_u32(pm_type type, uint32_t value)
{
    proxy_msg m;
    m.hdr.type = type;
    put_u32(m.payload, value);
    m.hdr.len = 4;
    return m;
}

// Appends, so several messages can share one buffer. hdr.len is written as it stands and must
// match the payload.
void proxy_msg_append_bytes(const proxy_msg &msg, std::vector<uint8_t> &out)
{
    put_u32(out, msg.hdr.type);
    put_u32(out, msg.hdr.len);
    out.insert(out.end(), msg.payload.begin(), msg.payload.end());
}

std::vector<uint8_t> proxy_msg_bytes(const proxy_msg &msg)
{
    std::vector<uint8_t> out;
    out.reserve(kHeaderSize + msg.payload.size());
    proxy_msg_append_bytes(msg, out);
    return out;
}

std::optional<proxy_param> proxy_param_ctor_msg_param(std::span<const uint8_t> payload)
{
    byte_reader r{payload.data(), payload.size()};
    proxy_param rec;
    rec.type = r.u32le();
    rec.readwrite = r.u32le();
    rec.min = int32_t(r.u32le());
    rec.max = int32_t(r.u32le());
    rec.step = int32_t(r.u32le());
    uint64_t lens[4];
    uint64_t sum = 0;
    for (uint64_t &l : lens)
        sum += l = r.u32le(); // four 32-bit values cannot overflow 64 bits
    // The sum has to match before a text is cut, as it bounds each length by the bytes present. A
    // 54-byte payload leaves 18 after the fixed part, which texts of 4 + 10 + 1 + 3 fill exactly.
    if (r.bad || sum != r.left || rec.type > 6 || rec.readwrite > 3)
        return std::nullopt;
    std::string *texts[4] = {&rec.label, &rec.scope, &rec.value, &rec.options};
    for (int i = 0; i < 4; ++i) {
        const std::string_view t = r.text(size_t(lens[i]));
        if (has_zero(t))
            return std::nullopt; // the texts are used as C strings
        texts[i]->assign(t);
    }
    if (r.bad || r.left != 0)
        return std::nullopt;
    return rec;
}

std::optional<cuvent_view> proxy_cuvent_parse(std::span<const uint8_t> payload)
{
    byte_reader r{payload.data(), payload.size()};
    const std::string_view raw = r.text(kCuventNameSize);
    r.skip(2); // padding
    const uint32_t len = r.u32le();
    if (r.bad || len != r.left)
        return std::nullopt;
    cuvent_view v;
    v.name.assign(raw.substr(0, std::min(raw.find('\0'), raw.size()))); // 50 characters have no terminator
    if (v.name.empty())
        return std::nullopt;
    v.data = r.bytes(len);
    return v;
}

// A new type with a fixed length needs its own case; under default it would pass with any length
// up to the cap.
long expected_payload_len(uint32_t type)
{
    switch (type) {
    case PROXY_MSG_CTRL_PARAM_FINISH:
    case PROXY_MSG_REMOTE_VERSION_READY:
    case PROXY_MSG_CHASSIS_NUMBER:
    case PROXY_MSG_REBOOT:
    case PROXY_MSG_APPLY_CHECK_READY:
    case PROXY_MSG_ADD: return 4;
    case PROXY_MSG_TIME_SYNC: return 8;
    case PROXY_MSG_CHASSIS_CONF: return 4 * kChassisNodes;
    case PROXY_MSG_SEND_STORE:
    case PROXY_MSG_APPLY: return 0;
    default: return -1;
    }
}

std::span<uint8_t> framer::space()
{
    if (bad_)
        return {};
    if (buf_.empty())
        buf_.resize(kInitialBufSize);
    // The largest message fits in the first power of two above it; past
    // that the buffer stops growing (a complete message is always taken
    // out before more is read).
    constexpr size_t kMaxBuf = size_t(kMaxPayload) * 2;
    // A 1024-byte buffer doubles once 922 bytes are in use (9220 >= 9216). Consumed bytes count
    // too until compact() drops them, and a resize can move the storage under payloads already
    // handed out.
    if (len_ * 10 >= buf_.size() * 9 && buf_.size() < kMaxBuf)
        buf_.resize(std::min(buf_.size() * 2, kMaxBuf));
    return {buf_.data() + len_, buf_.size() - len_};
}

void framer::commit(size_t n) { len_ = std::min(len_ + n, buf_.size()); }

framer::result framer::next(message &out, std::string &why)
{
    if (bad_)
        return result::bad;
    if (len_ - pos_ < kHeaderSize)
        return result::none;
    const std::span<const uint8_t> avail(buf_.data() + pos_, len_ - pos_);
    const uint32_t type = read_u32(avail, 0), len = read_u32(avail, 4);
    const long want = expected_payload_len(type);
    // Judged on the header alone, before the payload arrives, so a bogus length is refused before
    // the buffer grows for it. want is tested for -1 before the cast, which would turn it into a
    // huge length.
    if (len > kMaxPayload || (want >= 0 && len != uint32_t(want))) {
        why = "type " + std::to_string(type) + " with payload length " + std::to_string(len);
        // With a wrong length the start of the next message is unknown, so this stays set until
        // clear().
        bad_ = true;
        return result::bad;
    }
    // pos_ has not moved, so the next call reads the same header again.
    if (avail.size() - kHeaderSize < len)
        return result::none;
    out.type = type;
    // A view into buf_, to be used before compact() moves the bytes.
    out.payload = avail.subspan(kHeaderSize, len);
    pos_ += kHeaderSize + len;
    return result::message;
}

void framer::compact()
{
    if (pos_ == 0)
        return;
    // memmove because source and target can overlap: with len_ 100 and pos_ 30, 70 bytes move down
    // by 30.
    std::memmove(buf_.data(), buf_.data() + pos_, len_ - pos_);
    len_ -= pos_;
    pos_ = 0;
}

void framer::clear()
{
    buf_.clear();
    buf_.shrink_to_fit();
    len_ = pos_ = 0;
    bad_ = false;
}

} // namespace proxy
