// Parameters across the link. A slave sends a record of each of its
// parameters and of every later change; the master keeps a mirror of each
// under the slave's list, answering reads from the record and sending
// validated writes back, which the slave applies through the parameter's
// own set path.
#include "proxy_internal.h"

#include <kerrow/cuvent.h>
#include <kerrow/log.h>
#include <kerrow/ref.h>

#include <cerrno>
#include <cstdio>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>

namespace proxy {

namespace {

// ---- the record behind a mirror: its user data, released with it ----

void release_record(void *ptr) { static_cast<proxy_param *>(ptr)->~proxy_param(); }

// A reference-counted copy of the record (the caller drops its count once
// the mirror holds one), or null.
proxy_param *new_record(const proxy_param &rec)
{
    // Raw storage with placement new, because release_record runs only the destructor and never
    // frees the block.
    void *block = std::malloc(sizeof(proxy_param));
    if (!block)
        return nullptr;
    auto *r = new (block) proxy_param(rec);
    kd_ref_init_ptr(r, release_record);
    return r;
}

// Gives up one count, not necessarily the record: a mirror holding its own count keeps it alive.
// The caller's pointer is not cleared, so it must not be used afterwards unless another count is
// known to exist.
void drop_record(proxy_param *r)
{
    void *ref = r;
    kd_ref_free_safe(&ref);
}

// A record the peer would refuse as oversized is not sent (it would reset
// the link at every attempt).
bool sendable(const proxy_param &rec)
{
    // The limit is inclusive: a record of exactly kMaxPayload bytes still goes out.
    if (proxy_param_get_size(rec) <= kMaxPayload)
        return true;
    KD_LOG(KD_LOG_ERR, "[%s] Param %s is too large to send (%zu bytes)\n", me(), rec.scope.c_str(),
           proxy_param_get_size(rec));
    return false;
}

proxy_param *rec_of(param_context *p) { return static_cast<proxy_param *>(kd_param_get_userdata(p)); }

// Splits at ",", skipping empty pieces.
std::vector<std::string_view> split(std::string_view text)
{
    // The pieces are views into `text`, which must outlive the result. "a,,b," gives "a" and "b".
    std::vector<std::string_view> out;
    while (!text.empty()) {
        const size_t comma = text.find(',');
        const std::string_view piece = text.substr(0, comma);
        if (!piece.empty())
            out.push_back(piece);
        if (comma == std::string_view::npos)
            break;
        text.remove_prefix(comma + 1);
    }
    return out;
}

// Matches one whole option, case included. Since split yields no empty piece and none with a
// comma, an empty text or "a,b" is never an option.
bool is_option(const proxy_param &r, std::string_view text)
{
    for (std::string_view o : split(r.options))
        if (o == text)
            return true;
    return false;
}

// ---- mirror getters ----

const char *__param_proxyvalue(param_context *p) noexcept
{
    // The pointer leads into the record itself, so it holds only until the value is next assigned
    // or the record is released.
    const proxy_param *r = rec_of(p);
    return r ? r->value.c_str() : "";
}

int __param_proxynumvalue(param_context *p) noexcept
{
    const proxy_param *r = rec_of(p);
    // Base 10 suffices for values set here, as __param_set_proxynumset stores plain decimal. An
    // empty value reads as 0.
    return r ? int(std::strtol(r->value.c_str(), nullptr, 10)) : 0;
}

int __param_proxymin(param_context *p) noexcept { return rec_of(p) ? rec_of(p)->min : 0; }
int __param_proxymax(param_context *p) noexcept { return rec_of(p) ? rec_of(p)->max : 0; }
int __param_proxystep(param_context *p) noexcept { return rec_of(p) ? rec_of(p)->step : 0; }

void release_table(void *ptr)
{
    // Frees the texts up to the null entry; the table's own block is not freed here.
    for (char **e = static_cast<char **>(ptr); *e; ++e)
        std::free(*e);
}

// A fresh reference-counted table of the options, ended by a null entry.
const char **__param_proxyoptions(param_context *p) noexcept
{
    const proxy_param *r = rec_of(p);
    const std::vector<std::string_view> opts = r ? split(r->options) : std::vector<std::string_view>{};
    // The zeroed extra slot is the terminator that release_table and join stop at, so no options
    // still gives a valid, empty table.
    auto **table = static_cast<char **>(std::calloc(opts.size() + 1, sizeof(char *)));
    if (!table)
        return nullptr;
    // The views are not null-terminated, so each option is copied by its length.
    for (size_t i = 0; i < opts.size(); ++i)
        table[i] = strndup(opts[i].data(), opts[i].size());
    kd_ref_init_ptr(table, release_table);
    return const_cast<const char **>(table);
}

// ---- mirror setters: validate here, apply on the slave ----

param_set_result __proxy_param_set(param_context *p, const char *text) noexcept
{
    // The range test relies on the leaf types being contiguous from NUMBER to SET; lists and
    // removed records are refused.
    proxy_param *r = rec_of(p);
    if (!r || !text || r->type < PARAMTYPE_NUMBER || r->type > PARAMTYPE_SET)
        return PARAM_SET_FAILURE;
    if (r->type == PARAMTYPE_CHOICE && !is_option(*r, text))
        return PARAM_SET_FAILURE;
    // Each piece must be an option, but empty pieces are skipped: an empty text clears the set,
    // and "a,,b" passes and is relayed as written.
    if (r->type == PARAMTYPE_SET)
        for (std::string_view e : split(text))
            if (!is_option(*r, e))
                return PARAM_SET_FAILURE;
    // Copying and encoding may throw, and an exception leaving this noexcept function would end
    // the process.
    try {
        // The size is tried on a copy, so a value too large to send leaves the record as it was.
        proxy_param next = *r;
        next.value = text;
        if (!sendable(next))
            return PARAM_SET_FAILURE;
        // The record is changed before the sync because the sync encodes the record itself.
        r->value = text;
        proxy_sync_proxy_param(*r);
    } catch (...) {
        KD_LOG(KD_LOG_ERR, "[%s] Value of '%s' not relayed: %s\n", me(), r->scope.c_str(), kd::exception_text());
        return PARAM_SET_FAILURE;
    }
    // Success means the value passed the checks here. The slave decides for itself, and its result
    // arrives later as an ordinary record.
    return PARAM_SET_SUCCESS;
}

param_set_result __param_set_proxynumset(param_context *p, const char *text) noexcept
{
    const proxy_param *r = rec_of(p);
    if (!r || !text)
        return PARAM_SET_FAILURE;
    // Decimal, "0x" hexadecimal or leading-zero octal, the whole text.
    char *end = nullptr;
    // strtol sets errno only on failure, so a stale ERANGE would otherwise refuse a good number.
    errno = 0;
    // Base 0 picks the notation from the prefix: "0x10" is 16 and "010" is 8.
    const long v = std::strtol(text, &end, 0);
    // Refuses a text without digits, trailing characters and overflow. The INT limits are tested
    // separately because long may be wider than int.
    if (end == text || *end != '\0' || errno == ERANGE || v < INT_MIN || v > INT_MAX)
        return PARAM_SET_FAILURE;
    // Both bounds are allowed values. The step below counts from min, not from zero: with min 5
    // and step 10, 15 passes and 20 fails, as 15 % 10 is 5. The subtraction is done in 64 bits
    // because v - min can exceed an int.
    if (v < r->min || v > r->max)
        return PARAM_SET_FAILURE;
    // A step of 0 or less means any value in range.
    if (r->step > 0 && (int64_t(v) - r->min) % r->step != 0)
        return PARAM_SET_FAILURE;
    // The number is relayed in decimal whatever its notation was, so "0x10" travels as "16". The
    // longest text, "-2147483648", needs 12 bytes with its end.
    char buf[16];
    std::snprintf(buf, sizeof buf, "%d", int(v));
    return __proxy_param_set(p, buf);
}

param_set_result __param_set_proxyset(param_context *p, const char *text) noexcept
{
    // Shared by choices, strings and sets: the record's type, not the setter, selects the check. A
    // string is limited only by its size.
    return __proxy_param_set(p, text);
}

// Text joined from a null-ended table of texts, which is released.
std::string join(const char **table)
{
    // A null table gives an empty text. The result is what split takes apart on the other side, so
    // an entry containing a comma would come back as two.
    std::string out;
    for (const char **e = table; e && *e; ++e) {
        if (e != table)
            out += ',';
        out += *e;
    }
    void *ref = table;
    kd_ref_free_safe(&ref);
    return out;
}

std::string value_text(param_context *p)
{
    // The text is owned here and freed after the copy; null becomes empty.
    char *v = kd_param_get_value_text(p);
    std::string out = v ? v : "";
    std::free(v);
    return out;
}

// Because of this mapping, a mirror's access must be compared with mirror_control of the record,
// never with the record's raw value.
param_control mirror_control(uint32_t rw)
{
    // Slave values are the slave's to keep: the master's store never saves them.
    return rw == PARAMCTRL_RDWR ? PARAMCTRL_RDWR_NOPERSIST : param_control(rw);
}

bool is_leaf(param_type t) { return t >= PARAMTYPE_NUMBER && t <= PARAMTYPE_SET; }

std::string parent_route(const std::string &route)
{
    // "a/b/c" gives "a/b"; a route without a slash gives an empty text, which create_mirror treats
    // as no parent.
    const size_t slash = route.rfind('/');
    return slash == std::string::npos ? std::string() : route.substr(0, slash);
}

// Creates the mirror of `rec` (route `full`) below its parent, if that exists.
void create_mirror(proxy_param rec, const std::string &full)
{
    // Missing levels are not made up: "Carrier 3/net/mtu" needs "Carrier 3/net" to be mirrored
    // already as a list or table, else the record is dropped. Parents must therefore arrive before
    // their children.
    const std::string parent = parent_route(full);
    param_context *pp = parent.empty() ? nullptr : kd_param_get_by_route(parent.c_str());
    const param_type pt = kd_param_get_type(pp);
    if (pt != PARAMTYPE_LIST && pt != PARAMTYPE_TABLE) {
        PROXY_LOG_PEER(KD_LOG_ERR, "[%s] Received param has no parent: %s (expected parent: %s)\n", me(), full.c_str(),
                       parent.c_str());
        return;
    }
    // From here on the record carries the master-side route, which a later write looks up and
    // sends to the slave.
    rec.scope = full;
    proxy_param_allocate_param(rec, pp);
}

void on_param_event(cuvent_wrapper *w) noexcept
{
    auto *p = static_cast<param_context *>(w->emit_ctx);
    // One callback serves three events; only the removal is registered with a context, so a
    // non-null one marks it.
    const bool removed = w->cb_ctx != nullptr;
    if (!p || in_own_tree(p) || (!removed && kd_param_get_type(p) == PARAMTYPE_NONE))
        return;
    try {
        proxy_param rec;
        // Type none is the removal message: the master deletes the mirror at that route. Value and
        // options stay empty.
        if (removed) {
            // The node becomes a placeholder right after this event.
            rec.type = PARAMTYPE_NONE;
            rec.label = kd_param_get_label(p) ? kd_param_get_label(p) : "";
            rec.scope = kd_param_get_scope(p);
        } else {
            rec = proxy_param_ctor_from_param(p);
        }
        if (sendable(rec))
            send_to_notified(proxy_msg_param(rec));
    } catch (...) {
        KD_LOG(KD_LOG_ERR, "[%s] Out of memory sending a param\n", me());
    }
}

int send_one(param_context *p, void *ctx) noexcept
{
    // Zero continues the walk, so the proxy's own parameters are passed over without ending it.
    if (in_own_tree(p))
        return 0;
    auto *c = static_cast<proxy_client *>(ctx);
    try {
        const proxy_param rec = proxy_param_ctor_from_param(p);
        if (sendable(rec))
            proxy_send_msg(*c, proxy_msg_param(rec));
    } catch (...) {
        // Ends the walk: one line for the tree not sent.
        KD_LOG(KD_LOG_ERR, "[%s] Parameters not sent to the slave at %s: %s\n", me(), c->slave_ipaddr_str.c_str(),
               kd::exception_text());
        return -1;
    }
    // Stops once the link is closed or failed, rather than encoding the rest of the tree for it. A
    // record too large to send is merely skipped.
    return c->fd >= 0 && !c->failed ? 0 : -1;
}

} // namespace

bool in_own_tree(param_context *p)
{
    // The root of the tree counts as inside. Before the tree exists, nothing does.
    param_context *top = st().proxy_top;
    return top && (p == top || kd_param_is_related(top, p));
}

proxy_param proxy_param_ctor_from_param(param_context *p)
{
    proxy_param r;
    const param_type type = kd_param_get_type(p);
    const param_control rw = kd_param_get_readwrite(p);
    r.type = uint32_t(type);
    r.readwrite = uint32_t(rw);
    r.label = kd_param_get_label(p) ? kd_param_get_label(p) : "";
    r.scope = kd_param_get_scope(p) ? kd_param_get_scope(p) : "";
    switch (type) {
    case PARAMTYPE_NUMBER: {
        // A write-only number is sent with an empty value. A missing callback gives 0, which for
        // the step means any value in range.
        const param_number_ops *ops = kd_param_get_number_ops(p);
        if (rw != PARAMCTRL_WRONLY)
            r.value = value_text(p);
        r.min = ops && ops->min ? ops->min(p) : 0;
        r.max = ops && ops->max ? ops->max(p) : 0;
        r.step = ops && ops->step ? ops->step(p) : 0;
        break;
    }
    case PARAMTYPE_CHOICE: {
        // join releases the table it is given, so the callback must return a fresh
        // reference-counted one, as __param_proxyoptions does.
        const param_choice_ops *ops = kd_param_get_choice_ops(p);
        r.value = value_text(p);
        r.options = ops && ops->choices ? join(ops->choices(p)) : "";
        break;
    }
    case PARAMTYPE_STRING:
        if (rw != PARAMCTRL_WRONLY)
            r.value = value_text(p);
        break;
    case PARAMTYPE_SET: {
        const param_set_ops *ops = kd_param_get_set_ops(p);
        if (rw != PARAMCTRL_WRONLY)
            r.value = value_text(p);
        r.options = ops && ops->options ? join(ops->options(p)) : "";
        break;
    }
    default: break; // lists and tables carry no value; a removed one is type none
    }
    return r;
}

int proxy_param_allocate_param(const proxy_param &rec, param_context *parent)
{
    // The key is the last part of the route: "Carrier 3/net/mtu" becomes "mtu" below `parent`. The
    // scope should already be the full master route.
    const size_t slash = rec.scope.rfind('/');
    const std::string key = slash == std::string::npos ? rec.scope : rec.scope.substr(slash + 1);
    const param_control rw = mirror_control(rec.readwrite);
    // A write-only mirror gets no getter, as its record has no value to show.
    const bool wo = rw == PARAMCTRL_WRONLY;
    // The record must exist before the node, which takes it as user data. The count made here is
    // dropped on every path out.
    proxy_param *r = new_record(rec);
    if (!r)
        return -1;
    param_context *m = nullptr;
    const char *k = key.c_str(), *l = rec.label.c_str();
    switch (rec.type) {
    case PARAMTYPE_LIST: m = kd_param_alloc_list(parent, k, l, nullptr); break;
    case PARAMTYPE_TABLE: m = kd_param_alloc_table(parent, k, l, nullptr); break;
    case PARAMTYPE_NUMBER:
        m = kd_param_alloc_number(parent, k, l, rw, nullptr, wo ? nullptr : __param_proxynumvalue, __param_proxymin,
                                  __param_proxymax, __param_proxystep, __param_set_proxynumset, r);
        break;
    case PARAMTYPE_CHOICE:
        m = kd_param_alloc_choice(parent, k, l, rw, nullptr, wo ? nullptr : __param_proxyvalue, __param_proxyoptions,
                                  __param_set_proxyset, r);
        break;
    case PARAMTYPE_STRING:
        m = kd_param_alloc_string(parent, k, l, rw, nullptr, wo ? nullptr : __param_proxyvalue, __param_set_proxyset,
                                  r);
        break;
    case PARAMTYPE_SET:
        m = kd_param_alloc_set(parent, k, l, rw, nullptr, wo ? nullptr : __param_proxyvalue, __param_proxyoptions,
                               __param_set_proxyset, r);
        break;
    default:
        PROXY_LOG_PEER(KD_LOG_ERR, "[%s] Received param with invalid type: %d scope: %s\n", me(), int(rec.type),
                       rec.scope.c_str());
        drop_record(r);
        return -1;
    }
    // Relies on none, list and table preceding the leaf types in the enum. A list that could not
    // be created falls through to the failure return.
    if (m && rec.type <= PARAMTYPE_TABLE) {
        // A list holds no user data: keep the record for its route alone.
        drop_record(r);
        return 0;
    }
    // Takes the route as the tree spells it, since proxy_sync_proxy_param finds the node again by
    // this text.
    if (m)
        r->scope = kd_param_get_scope(m);
    drop_record(r); // the mirror holds its own count
    return m ? 0 : -1;
}

void proxy_master_handle_msg_param(proxy_client &c, const proxy_param &rec)
{
    state &s = st();
    if (!c.top_param)
        return;
    // Quiet while the record is applied: a listener that sets a mirror meanwhile would otherwise
    // send the slave its own update back.
    c.notify = false;
    // The slave sends routes relative to itself: under "Carrier 3", "net/mtu" becomes "Carrier
    // 3/net/mtu".
    const std::string full = std::string(kd_param_get_scope(c.top_param)) + "/" + rec.scope;
    // The hook sees the record before the mirror changes, and also for records refused below.
    if (s.on_master_param)
        s.on_master_param(c, rec, full);
    encoder_output_control(rec, full);
    param_context *p = kd_param_get_by_route(full.c_str());
    const param_type have = kd_param_get_type(p);
    // Tested before the other cases, so neither a removal nor a change of kind can delete the
    // card's own list or a node outside it.
    if (p && have != PARAMTYPE_NONE && (p == c.top_param || !kd_param_is_related(c.top_param, p))) {
        PROXY_LOG_PEER(KD_LOG_ERR, "[%s] Received param outside its card's mirrors: %s\n", me(), full.c_str());
    } else if (rec.type == PARAMTYPE_NONE) {
        // Removing a route that has no mirror does nothing.
        if (p && have != PARAMTYPE_NONE)
            kd_param_delete(p);
    } else if (!p || have == PARAMTYPE_NONE) {
        // A placeholder of type none counts as absent.
        create_mirror(rec, full);
    } else if (have != param_type(rec.type) || (is_leaf(have) && (kd_param_get_readwrite(p) == PARAMCTRL_WRONLY) !=
                                                                     (rec.readwrite == PARAMCTRL_WRONLY))) {
        // Another kind of parameter at the same route: a new mirror.
        kd_param_delete(p);
        create_mirror(rec, full);
    } else {
        // Same kind: the record is overwritten in place, so the node and pointers to it stay
        // valid.
        if (proxy_param *r = rec_of(p); r && is_leaf(have)) {
            *r = rec;
            // The assignment brought in the slave's relative route, so the full one is restored.
            r->scope = full;
            if (kd_param_get_readwrite(p) != mirror_control(rec.readwrite))
                kd_param_set_readwrite(p, mirror_control(rec.readwrite));
        }
        // Emitted after the record is updated, so that listeners read the new value.
        kd_cuvent_emit(s.pli, "on_param_update", p);
    }
    // A link closed while the record was handled stays quiet.
    if (c.fd >= 0)
        c.notify = true;
}

void proxy_slave_handle_msg_param(proxy_client &, const proxy_param &rec)
{
    state &s = st();
    // Routes arrive with the master-side prefix; one that does not name
    // this card is not ours to apply.
    if (rec.scope.compare(0, s.slave_prefix.size(), s.slave_prefix) != 0) {
        PROXY_LOG_PEER(KD_LOG_ERR, "[%s] Received an update for a param of another card. Scope: %s\n", me(),
                       rec.scope.c_str());
        return;
    }
    // A scope shorter than the prefix has already compared unequal, so the position is in range.
    // With the prefix "Carrier 3/", "Carrier 3/net/mtu" becomes "net/mtu".
    const std::string route = rec.scope.substr(s.slave_prefix.size());
    param_context *p = kd_param_get_by_route(route.c_str());
    const param_type type = kd_param_get_type(p);
    // The slave's own proxy settings are treated as missing, so the master cannot change them over
    // the link.
    if (!p || type == PARAMTYPE_NONE || in_own_tree(p)) {
        PROXY_LOG_PEER(KD_LOG_ERR, "[%s] Received an update for a param that does not exist. Scope: %s\n", me(),
                       route.c_str());
        return;
    }
    if (kd_param_get_readwrite(p) == PARAMCTRL_RDONLY) {
        PROXY_LOG_PEER(KD_LOG_WARNING, "[%s] Received an update for a param that is read-only. Scope: %s\n", me(),
                       route.c_str());
        return;
    }
    // Lists and tables have no value and return from the switch; a leaf without a setter is
    // silently left alone.
    kd_param_set set = nullptr;
    switch (type) {
    case PARAMTYPE_NUMBER: set = kd_param_get_number_ops(p)->set; break;
    case PARAMTYPE_CHOICE: set = kd_param_get_choice_ops(p)->set; break;
    case PARAMTYPE_STRING: set = kd_param_get_string_ops(p)->set; break;
    case PARAMTYPE_SET: set = kd_param_get_set_ops(p)->set; break;
    default: return;
    }
    if (set)
        set(p, rec.value.c_str()); // validates, applies and announces the result, which goes back
}

// A set of a mirror, which any client may repeat as fast as it likes.
void proxy_sync_proxy_param(const proxy_param &rec)
{
    PROXY_LOG_PEER(KD_LOG_INFO, "[%s] scope '%s'\n", me(), rec.scope.c_str());
    // The node is needed to tell which card's list holds it; the record alone does not say.
    param_context *p = kd_param_get_by_route(rec.scope.c_str());
    if (!p || kd_param_get_type(p) == PARAMTYPE_NONE) {
        PROXY_LOG_PEER(KD_LOG_ERR, "[%s] Failed to sync, invalid scope %s\n", me(), rec.scope.c_str());
        return;
    }
    // Encoded once, then sent to the open link whose list contains the mirror. A link that is
    // applying a record has notify off and is passed over.
    const proxy_msg msg = proxy_msg_param(rec);
    for (auto &c : st().clients)
        if (c->notify && c->fd >= 0 && c->top_param && kd_param_is_related(c->top_param, p))
            proxy_send_msg(*c, msg);
}

void send_tree(proxy_client &c) { kd_param_visit(nullptr, send_one, &c); }

void slave_listen()
{
    plugin_load_info *pli = st().pli;
    // Only the address matters, as a non-null context. It is static because the registration
    // outlives this call.
    static int removed_tag;
    kd_cuvent_register_cb(pli, "on_param_insert", on_param_event, nullptr, CUVFLT_NONE);
    kd_cuvent_register_cb(pli, "on_param_update", on_param_event, nullptr, CUVFLT_NONE);
    kd_cuvent_register_cb(pli, "on_param_remove", on_param_event, &removed_tag, CUVFLT_NONE);
}

} // namespace proxy
