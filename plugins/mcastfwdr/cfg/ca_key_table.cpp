// The CA key table: receiver public keys with their entitlement key ids,
// and the key-file line parser and writer.
#include "cfg/ca_key_table.h"

#include "base/status_queue.h"

#include <biss2ca_ekid.h>
#include <kd/write_all.h>

#include <cstdio>
#include <cstring>
#include <new>
#include <string>

namespace {

// Holds receiver keys in a list where each addition goes through ca_key_table_push_known, which
// checks the PEM, obtains its key id and refuses duplicates before it appends. The parser turns
// key-file text into such additions and answers where to resume, so a caller can feed a file in
// chunks; the writer produces the same line format. Unique ids rest on a walk over the entries,
// while candidate_id only says where that search begins. The length is kept by hand and has to
// move with each append and removal.
bool id_used(const ca_key_table &t, unsigned id)
{
    for (const ca_key_entry &e : mcf::records<ca_key_entry>(t.entries))
        if (e.id == id)
            return true;
    return false;
}

// With ids 0, 1 and 3 taken and the search starting at 1, this answers 2 and leaves 3 as the next
// start. The start moves on even if the append then fails, which only leaves a gap.
unsigned next_free_id(ca_key_table &t)
{
    unsigned id = t.candidate_id;
    while (id_used(t, id))
        ++id;
    t.candidate_id = id + 1;
    return id;
}

// Where the search for a free id starts again after `deleted` left.
void reset_candidate(ca_key_table &t, unsigned deleted)
{
    // The deleted entry must already be out of the list. With ids 0, 1 and 2, deleting 1 sets the
    // start to 2, so the next key gets 3; deleting 2 finds no later entry and sets 0, so the next
    // key gets 2 again. The start need not be free itself, as next_free_id still skips ids in use.
    const auto *first = static_cast<const ca_key_entry *>(mcf_list_next(t.entries, nullptr));
    if (!first) {
        t.candidate_id = 0;
        return;
    }
    if (deleted <= first->id) {
        t.candidate_id = 1;
        return;
    }
    unsigned pos = 1;
    for (const ca_key_entry &e : mcf::records<ca_key_entry>(t.entries)) {
        if (pos > 1 && e.id >= deleted) {
            t.candidate_id = pos;
            return;
        }
        ++pos;
    }
    t.candidate_id = 0;
}

void copy_name(char (&out)[CA_KEY_NAME_SIZE], const char *name)
{
    size_t i = 0;
    for (; name && name[i] && i + 1 < sizeof out; ++i) {
        // Where char is signed, bytes above 0x7f would be negative, fall below 0x20 and turn into
        // '_'. Quotes and line feeds are replaced because the parser pairs quotes and ends a
        // record at a line feed.
        const auto c = static_cast<unsigned char>(name[i]);
        // The name stands between "; " separators on one line of the key file.
        out[i] = c < 0x20 || c == 0x7f || c == '"' ? '_' : char(c);
    }
    out[i] = '\0';
}

} // namespace

namespace mcf {

// No entry is added until every check has passed. A known_id is taken on trust and must belong to
// this very PEM; append_table hands over the one from its temporary table, which saves deriving it
// twice.
ca_key_entry *ca_key_table_push_known(ca_key_table *t, const char *name, const char *pem, const uint8_t *known_id)
{
    if (!t || !pem)
        return nullptr;
    if (t->length >= CA_KEY_TABLE_MAX)
        return nullptr;
    const size_t n = std::strlen(pem);
    if (n >= CA_KEY_PEM_SIZE) {
        MCF_POST_LOG_OUTSIDE(SQ_LOG_INFO, "Key refused: PEM of %zu characters (at most %d)", n, CA_KEY_PEM_SIZE - 1);
        return nullptr;
    }
    // The key file puts the PEM between quotes without escaping, so a quote inside would end it
    // early at the next read.
    if (std::strchr(pem, '"')) {
        MCF_POST_LOG_OUTSIDE(SQ_LOG_INFO, "Key refused: PEM holds a double quote");
        return nullptr;
    }
    // Only public keys are kept (and written to a readable file).
    if (std::strstr(pem, "PRIVATE KEY")) {
        MCF_POST_LOG_OUTSIDE(SQ_LOG_WARN, "Key refused: the text holds a private key");
        return nullptr;
    }
    uint8_t key_id[8];
    if (known_id)
        std::memcpy(key_id, known_id, sizeof key_id);
    else if (biss2ca_pub_key_pem_to_ekid(key_id, pem) != 0) {
        MCF_POST_LOG_OUTSIDE(SQ_LOG_INFO, "Failed to get keyid from pem");
        return nullptr;
    }
    // Duplicates are told by key id, so two differing texts that give the same id count as one
    // key.
    if (const ca_key_entry *twin = ca_key_table_get_entry_by_key_id(t, key_id)) {
        MCF_POST_LOG_OUTSIDE(SQ_LOG_INFO, "Key %s refused: already present", twin->key_id_str);
        return nullptr;
    }
    const unsigned id = next_free_id(*t);
    auto *e = static_cast<ca_key_entry *>(mcf_list_append(t->entries));
    if (!e)
        return nullptr;
    e->id = id;
    // The copy includes the terminator and fits because n was checked against CA_KEY_PEM_SIZE
    // above.
    std::memcpy(e->key_pem, pem, n + 1);
    std::memcpy(e->key_id, key_id, sizeof key_id);
    biss2ca_ekid_to_string(e->key_id_str, sizeof e->key_id_str, key_id);
    copy_name(e->key_name, name);
    e->ca_id = -1;
    ++t->length;
    return e;
}

// A scan in three states: look for an opening quote, collect the PEM up to the closing one, then
// skip the name and key id. A line feed ends a record only in the last state, since the PEM has
// line feeds of its own.
const char *ca_key_table_parse(ca_key_table *t, const char *buf, size_t len, ca_key_parse_counts *counts)
{
    if (!buf)
        return buf;
    // A full table consumes nothing, so a caller has to stop on the full flag or the length
    // instead of offering the same bytes again.
    if (!t || t->length >= CA_KEY_TABLE_MAX || len == 0) {
        if (counts && t && t->length >= CA_KEY_TABLE_MAX)
            counts->full = true;
        return buf;
    }
    enum { between, in_pem, after_pem } state = between;
    const char *line = buf; // opening quote of the line being read
    const char *pem = nullptr;
    size_t pem_len = 0;
    const char *p = buf;
    const char *const end = buf + len;
    std::string text;
    for (; p < end && *p; ++p) {
        switch (state) {
        case between:
            if (*p == '"') {
                state = in_pem;
                line = p;
                pem = p + 1;
            }
            break;
        case in_pem:
            if (*p == '"') {
                pem_len = size_t(p - pem);
                state = after_pem;
            }
            break;
        case after_pem:
            if (*p != '\n')
                break;
            state = between;
            // The PEM is a slice of the buffer without a terminator, and the push needs a C
            // string.
            text.assign(pem, pem_len);
            // Counted before the push, so the difference from pushed is the number of refused
            // lines, duplicates included; read_csv reports such a difference as damage.
            if (counts)
                ++counts->records;
            if (ca_key_table_push(t, nullptr, text.c_str()) && counts)
                ++counts->pushed;
            if (t->length >= CA_KEY_TABLE_MAX) {
                if (counts)
                    counts->full = true;
                return p + 1;
            }
            break;
        }
    }
    // For the text "A"; ; X, a line feed and then "B, the answer is offset 9, the quote before B.
    // read_csv moves that rest to the front of its buffer and reads on behind it.
    return state == between ? p : line;
}

} // namespace mcf

extern "C" {

ca_key_table *ca_key_table_ctor(void)
{
    // The braces zero the length and the candidate, so the first key gets id 0.
    auto *t = new (std::nothrow) ca_key_table{};
    if (!t)
        return nullptr;
    t->entries = mcf_list_ctor(sizeof(ca_key_entry));
    if (!t->entries) {
        delete t;
        return nullptr;
    }
    return t;
}

void ca_key_table_dtor(ca_key_table *t)
{
    if (!t)
        return;
    // Entries live in the list, so pointers handed out by a push or a lookup end with the table.
    mcf_list_dtor(t->entries);
    delete t;
}

ca_key_entry *ca_key_table_push(ca_key_table *t, const char *name, const char *pem)
{
    return mcf::ca_key_table_push_known(t, name, pem, nullptr);
}

int ca_key_table_delete(ca_key_table *t, unsigned int id)
{
    ca_key_entry *e = ca_key_table_get_entry_by_id(t, id);
    // A null table is covered by the lookup, which then finds nothing. After the removal only the
    // id is used, no longer the entry.
    if (!e || mcf_list_remove(t->entries, e) != 0)
        return -1;
    --t->length;
    reset_candidate(*t, id);
    return 0;
}

const char *ca_key_table_load_part(ca_key_table *t, const char *buf, size_t len)
{
    return mcf::ca_key_table_parse(t, buf, len, nullptr);
}

int ca_key_table_write(const ca_key_table *t, int fd)
{
    if (!t || fd < 0)
        return -1;
    std::string line;
    // The first failed write ends the loop and leaves a partial file, which is why
    // cfg_ca_store_keys writes to a temporary name and renames it only on success. An empty table
    // writes nothing and answers 0.
    for (const ca_key_entry &e : mcf::records<ca_key_entry>(t->entries)) {
        line.assign("\"").append(e.key_pem).append("\"; ").append(e.key_name).append("; ").append(e.key_id_str);
        line.push_back('\n');
        if (!kd::write_all(fd, line))
            return -1;
    }
    return 0;
}

ca_key_entry *ca_key_table_get_entry_by_id(const ca_key_table *t, unsigned int id)
{
    for (ca_key_entry &e : mcf::records<ca_key_entry>(t ? t->entries : nullptr))
        if (e.id == id)
            return &e;
    return nullptr;
}

ca_key_entry *ca_key_table_get_entry_by_key_id(const ca_key_table *t, const uint8_t key_id[8])
{
    for (ca_key_entry &e : mcf::records<ca_key_entry>(t ? t->entries : nullptr))
        if (std::memcmp(e.key_id, key_id, sizeof e.key_id) == 0)
            return &e;
    return nullptr;
}

const ca_key_entry *ca_key_table_get_entry(const ca_key_table *t, int index)
{
    // Each call walks from the front, so visiting 3000 keys by position takes about 4.5 million
    // steps.
    int i = 0;
    for (ca_key_entry &e : mcf::records<ca_key_entry>(t && index >= 0 ? t->entries : nullptr))
        if (i++ == index)
            return &e;
    return nullptr;
}

int ca_key_table_get_length(const ca_key_table *t) { return t ? int(t->length) : 0; }

// The 0 for a missing entry is also a valid id, so check the pointer to tell the two apart.
unsigned int ca_key_entry_get_id(const ca_key_entry *e) { return e ? e->id : 0; }
const char *ca_key_entry_get_key_pem(const ca_key_entry *e) { return e ? e->key_pem : nullptr; }
const char *ca_key_entry_get_key_name(const ca_key_entry *e) { return e ? e->key_name : nullptr; }
const char *ca_key_entry_get_key_id_str(const ca_key_entry *e) { return e ? e->key_id_str : nullptr; }
int ca_key_entry_get_ca_id(const ca_key_entry *e) { return e ? e->ca_id : -1; }
void ca_key_entry_set_ca_id(ca_key_entry *e, int ca_id)
{
    if (e)
        e->ca_id = ca_id;
}
int ca_key_entry_set_key_name(ca_key_entry *e, const char *name)
{
    // A null name leaves the old one in place, while an empty string clears it.
    if (!e || !name)
        return -1;
    copy_name(e->key_name, name);
    return 0;
}
// Compared rather than subtracted, because the difference of unsigned ids would wrap. Both entries
// must exist.
int ca_key_entry_cmp_id(const ca_key_entry *a, const ca_key_entry *b) { return a->id < b->id ? -1 : a->id > b->id; }

} // extern "C"
