// The parameter pattern's callbacks, shared by every row.
#include "param/mcf_param.h"

#include "base/status_queue.h"
#include "base/mcf_state.h"

#include <kerrow/cuvent.h>
#include <kerrow/ref.h>
#include <kerrow/store.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace mcf::param {

// Turns the framework's parameter callbacks into reads and writes of plug-in records, driven by
// tables of leaf descriptors. A callback arrives with only a param_context; find picks the
// descriptor for it, and the record comes from the parameter's user data. Reads then go through
// the descriptor's reader, while set_value parses and checks the text before it calls the applier.
// make_row and make_leaf build the parameters that these callbacks later serve. The remaining
// helpers find sibling parameters, announce updates and write lists of ids to the store.
bool parse_int32(std::string_view text, int32_t *out)
{
    // Refused before the copy is made: an empty text would have no first character to test below,
    // and 40 characters leave ample room for a 32-bit number.
    if (text.empty() || text.size() > 40)
        return false;
    const std::string s(text);
    // strtoll skips leading blanks by itself, so " 5" has to be turned away here; trailing blanks
    // fail the end test below.
    if (std::isspace(static_cast<unsigned char>(s[0])))
        return false;
    // strtoll sets errno only on failure and never clears it, so an old value would look like an
    // overflow.
    errno = 0;
    char *end = nullptr;
    // Base 0 lets the prefix choose the base: "0x10" gives 16 and "010" gives 8. "08" is refused,
    // because parsing stops at the 8 and *end is not the terminator.
    const long long v = std::strtoll(s.c_str(), &end, 0);
    if (errno || end == s.c_str() || *end != '\0' || v < INT32_MIN || v > INT32_MAX)
        return false;
    *out = static_cast<int32_t>(v);
    return true;
}

const leaf *find(std::span<const leaf> table, param_context *p)
{
    const char *label = kd_param_get_label(p);
    if (!label)
        return nullptr;
    const param_control rw = kd_param_get_readwrite(p);
    // One label may stand in a table twice with different access, as "Pid Out" does among the
    // remap leaves. A match on both label and access wins at once; otherwise the first leaf with
    // the label is the answer.
    const leaf *by_label = nullptr;
    for (const leaf &l : table) {
        if (std::strcmp(l.label, label) != 0)
            continue;
        if (l.rw == rw)
            return &l;
        by_label = by_label ? by_label : &l;
    }
    return by_label;
}

int number_value(std::span<const leaf> t, param_context *p)
{
    const leaf *l = find(t, p);
    // A missing descriptor or reader yields 0, so the framework gets a number in either case.
    return l && l->number ? l->number(kd_param_get_userdata(p)) : 0;
}
int number_min(std::span<const leaf> t, param_context *p)
{
    const leaf *l = find(t, p);
    return l ? l->min : 0;
}
int number_max(std::span<const leaf> t, param_context *p)
{
    const leaf *l = find(t, p);
    return l ? l->max : 0;
}
int number_step(std::span<const leaf> t, param_context *p)
{
    const leaf *l = find(t, p);
    // An unknown parameter gets step 1, the same as the descriptor's default.
    return l ? l->step : 1;
}
const char *text_value(std::span<const leaf> t, param_context *p)
{
    const leaf *l = find(t, p);
    return l && l->text ? l->text(kd_param_get_userdata(p)) : "";
}

namespace {
int count_of(const char *const *table)
{
    int n = 0;
    // A null table counts as empty, which covers a CHOICE leaf without choices and a table that
    // could not be allocated.
    while (table && table[n])
        ++n;
    return n;
}

// Any client may send refused values as fast as it likes (an SNMP manager
// walking every value out of range): braked.
void refuse(param_context *p, const leaf *l, const char *text, const char *why)
{
    MCF_POST_LOG_OUTSIDE(SQ_LOG_INFO, "%s: '%s' refused (%s)", kd_param_get_scope(p),
                         l && l->secret ? "..." : (text ? text : ""), why);
}
} // namespace

const char **fresh_choices(std::span<const std::string> texts)
{
    // One pointer for each text and one for the closing null, followed by the characters. For "No"
    // and "A" with 8-byte pointers that is 3 * 8 + 3 + 2 = 29 bytes.
    size_t bytes = (texts.size() + 1) * sizeof(char *);
    for (const std::string &t : texts)
        bytes += t.size() + 1;
    auto **table = static_cast<const char **>(std::malloc(bytes));
    if (!table)
        return nullptr;
    // The characters start right behind the pointer array, so releasing the one block releases the
    // texts too.
    char *text = reinterpret_cast<char *>(table + texts.size() + 1);
    for (size_t i = 0; i < texts.size(); ++i) {
        std::memcpy(text, texts[i].c_str(), texts[i].size() + 1);
        table[i] = text;
        text += texts[i].size() + 1;
    }
    table[texts.size()] = nullptr;
    // Registers the malloc block with the reference system, since readers release it with
    // kd_ref_free_safe and not with free.
    kd_ref_init_ptr(table, nullptr);
    return table;
}

namespace {
// The choices of `l` for the record: its own table, or the one built for it.
struct choices_now {
    const char **table;
    explicit choices_now(const leaf &l, void *rec)
        : table(l.choices_of ? l.choices_of(rec) : const_cast<const char **>(l.choices))
    {}
    ~choices_now()
    {
        // kd_ref_free_safe takes the address of the pointer, hence the local copy.
        void *p = table;
        kd_ref_free_safe(&p);
    }
    // A copy would release the same table a second time.
    choices_now(const choices_now &) = delete;
    choices_now &operator=(const choices_now &) = delete;
    int count() const { return count_of(table); }
};
} // namespace

const char *choice_value(std::span<const leaf> t, param_context *p)
{
    const leaf *l = find(t, p);
    if (!l)
        return "";
    void *rec = kd_param_get_userdata(p);
    // The text reader comes first: a leaf with a table built per read has no stable index to look
    // up.
    if (l->text)
        return l->text(rec);
    if (!l->index)
        return "";
    // A leaf read by index has a constant table, maybe chosen by the record.
    const char *const *table = l->choices_of ? l->choices_of(rec) : l->choices;
    const int i = l->index(rec);
    // The index comes from the record and may lie outside the table, which then reads as an empty
    // text. The table is not released here, so an index leaf must not use fresh_choices.
    return i >= 0 && i < count_of(table) ? table[i] : "";
}

const char **choice_table(std::span<const leaf> t, param_context *p)
{
    // Stands in when there is no table, so that the caller can walk the result without a null
    // test.
    static const char *none[] = {nullptr};
    const leaf *l = find(t, p);
    if (l && l->choices_of) {
        // A table built here is handed to the caller, who releases it.
        const char **table = l->choices_of(kd_param_get_userdata(p));
        return table ? table : none;
    }
    return l && l->choices ? const_cast<const char **>(l->choices) : none;
}

const char *help_text(std::span<const leaf> t, param_context *p)
{
    const leaf *l = find(t, p);
    return l ? l->help : nullptr;
}

param_set_result set_value(std::span<const leaf> t, param_context *p, const char *text)
{
    const leaf *l = find(t, p);
    void *rec = kd_param_get_userdata(p);
    if (!l || !rec || !text)
        return PARAM_SET_FAILURE;
    // Stays -1 when the leaf has no applier, so such a write ends as a refusal.
    int rc = -1;
    switch (l->type) {
    case PARAMTYPE_NUMBER: {
        int32_t v = 0;
        if (!parse_int32(text, &v)) {
            refuse(p, l, text, "not a number");
            return PARAM_SET_FAILURE;
        }
        if (v < l->min || v > l->max) {
            refuse(p, l, text, ("outside " + std::to_string(l->min) + ".." + std::to_string(l->max)).c_str());
            return PARAM_SET_FAILURE;
        }
        // Steps count from min, not from 0: with min 1 and step 5 the values 1, 6 and 11 pass and
        // 10 fails. The 64-bit subtraction keeps v - min from overflowing when min is far below
        // zero.
        if (l->step != -1 && l->step > 0 && (int64_t(v) - l->min) % l->step != 0) {
            refuse(p, l, text, ("not a multiple of the step " + std::to_string(l->step)).c_str());
            return PARAM_SET_FAILURE;
        }
        rc = l->apply_number ? l->apply_number(rec, v) : -1;
        break;
    }
    case PARAMTYPE_STRING: rc = l->apply_text ? l->apply_text(rec, text) : -1; break;
    case PARAMTYPE_CHOICE: {
        // Has to outlive the applier call below, which receives a pointer into this table.
        const choices_now now(*l, rec);
        const int n = now.count();
        int idx = -1;
        // The first equal text wins, so of two equal labels only the earlier index can reach the
        // applier.
        for (int i = 0; i < n && idx < 0; ++i)
            if (std::strcmp(now.table[i], text) == 0)
                idx = i;
        if (idx < 0) {
            refuse(p, l, text, "not one of the choices");
            return PARAM_SET_FAILURE;
        }
        rc = l->apply_choice ? l->apply_choice(rec, idx, now.table[idx]) : -1;
        break;
    }
    default: return PARAM_SET_FAILURE;
    }
    if (rc != 0) {
        refuse(p, l, text, "not accepted");
        return PARAM_SET_FAILURE;
    }
    return PARAM_SET_SUCCESS;
}

param_context *make_row(param_context *table, const char *prefix, int id, const char *label)
{
    const std::string key = std::string(prefix) + "_" + std::to_string(id);
    return kd_param_alloc_row(table, key.c_str(), label);
}

param_context *make_leaf(param_context *row, const leaf &l, const callbacks &cb, void *rec)
{
    // A read-only leaf gets no setter at all, so set_value is not reachable through it.
    const bool writable = l.rw != PARAMCTRL_RDONLY;
    param_context *p = nullptr;
    const kd_param_helpf help = l.help ? cb.help : nullptr;
    switch (l.type) {
    case PARAMTYPE_NUMBER:
        // A getter is passed only when the descriptor has a reader for it; a write-only leaf
        // therefore has a null one.
        p = kd_param_alloc_number(row, l.key, l.label, l.rw, help, l.number ? cb.value : nullptr, cb.min, cb.max,
                                  cb.step, writable ? cb.set : nullptr, rec);
        break;
    case PARAMTYPE_STRING:
        // A secret gets no getter even if its descriptor has a text reader.
        p = kd_param_alloc_string(row, l.key, l.label, l.rw, help, l.secret || !l.text ? nullptr : cb.text,
                                  writable ? cb.set : nullptr, rec);
        break;
    case PARAMTYPE_CHOICE:
        p = kd_param_alloc_choice(row, l.key, l.label, l.rw, help, l.index || l.text ? cb.choice : nullptr, cb.choices,
                                  writable ? cb.set : nullptr, rec);
        break;
    default: break;
    }
    if (p && l.auto_notify > 0)
        kd_param_init_auto_notify(p, l.auto_notify);
    return p;
}

param_context *sibling(param_context *p, const char *key)
{
    const char *route = kd_param_get_scope(p);
    if (!route || !key)
        return nullptr;
    std::string r(route);
    const size_t slash = r.rfind('/');
    if (slash == std::string::npos)
        return nullptr;
    // Keeps the slash, so for "a/b/pid_in" and the key "pid_out" the route becomes "a/b/pid_out".
    r.resize(slash + 1);
    r += key;
    param_context *s = kd_param_get_by_route(r.c_str());
    // The lookup result counts as found only if its type is not PARAMTYPE_NONE.
    return kd_param_get_type(s) == PARAMTYPE_NONE ? nullptr : s;
}

void announce(param_context *p)
{
    if (p && kd_param_get_type(p) != PARAMTYPE_NONE)
        kd_cuvent_emit(mcf_pli, "on_param_update", p);
}

void log_not_added(const char *what, int id, limits::id_range range)
{
    // A negative id stands for "next free one", so failing there is reported as a full range. The
    // last branch is for an id inside the range that still could not be added.
    if (id < 0)
        MCF_POST_LOG_OUTSIDE(SQ_LOG_WARN, "No %s added: every id of %d..%d is taken", what, range.first, range.last);
    else if (!range.holds(id))
        MCF_POST_LOG_OUTSIDE(SQ_LOG_WARN, "No %s added: id %d lies outside %d..%d", what, id, range.first, range.last);
    else
        MCF_POST_LOG_OUTSIDE(SQ_LOG_WARN, "No %s %d added", what, id);
}

// The cast prints the id as unsigned, so a negative id would give a large number and not a minus
// sign in the key.
std::string pid_map_key(int output_id) { return "mcastfwdr/pidmap_keys_" + std::to_string(unsigned(output_id)); }

int save_id_list(const char *key, std::span<const int> ids)
{
    // Always the whole list: a list cut short would lose rows at the next start.
    std::string text;
    for (int id : ids) {
        if (!text.empty())
            text += ',';
        text += std::to_string(id);
    }
    // An empty list is stored as an empty text and answers 0. The ids 1, 2 and 3 are stored as
    // "1,2,3" and answer 5.
    if (kd_store_save_string(mcf_pli, key, text.c_str()) != 0)
        return -1;
    return int(text.size());
}

} // namespace mcf::param
