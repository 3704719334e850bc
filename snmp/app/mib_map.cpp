// Loading the device MIB and translating between OIDs, sub-OIDs, CLI
// references and choice numbers.
#include "mib_map.h"

#include "cli.h"
#include "notice.h"
#include "timezones.h"

#include <kerrow/path.h>

#include <charconv>
#include <cstdint>
#include <iostream>

#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>

namespace snmpbridge {

namespace {

// Leaf descriptions carry the CLI reference and textual conventions carry the choice list behind
// these exact texts. They are matched byte for byte, trailing space included.
constexpr std::string_view kCliRefMarker = "(DO NOT MODIFY) Tessmar CLI Ref: ";
constexpr std::string_view kChoiceMarker = "(DO NOT MODIFY) Choice of: ";
constexpr std::string_view kThisCard = "proxy/carrier_8/";

// The node that sub-OIDs are counted from. load_mib must set it before walking, because get_suboid
// stops climbing there.
const tree *root_mibtree = nullptr;

// The next component of a sub-OID at p (after its "."), advancing p.
std::string_view next_component(std::string_view s, size_t &p)
{
    // Each call on a position short of the end consumes at least one character, either the dot or
    // a digit, so loops that run until p reaches the size end even on input such as "..".
    if (p < s.size() && s[p] == '.')
        ++p;
    const size_t e = std::min(s.find('.', p), s.size());
    const std::string_view c = s.substr(p, e - p);
    p = e;
    return c;
}

// Compares digit strings without converting them, so length cannot overflow. With leading zeros
// gone the longer string is the larger number: "010" becomes "10" and beats "9" by size, and equal
// sizes compare as text. One character is kept, so "000" still reads as "0".
int compare_component(std::string_view a, std::string_view b)
{
    while (a.size() > 1 && a.front() == '0')
        a.remove_prefix(1);
    while (b.size() > 1 && b.front() == '0')
        b.remove_prefix(1);
    if (a.size() != b.size())
        return a.size() < b.size() ? -1 : 1;
    return a.compare(b) < 0 ? -1 : a.compare(b) > 0 ? 1 : 0;
}

// An OID sub-identifier (32 bits) written in decimal digits only.
bool parse_subid(std::string_view c, uint64_t &out, std::string &why)
{
    if (c.empty() || c.find_first_not_of("0123456789") != std::string_view::npos) {
        why = "not a decimal number";
        return false;
    }
    // 64 bits leave room to see a value just past the limit: 4294967296 parses but is then
    // refused, while longer numbers fail in from_chars itself.
    const auto r = std::from_chars(c.data(), c.data() + c.size(), out);
    if (r.ec != std::errc() || out > UINT32_MAX) {
        why = "out of range";
        return false;
    }
    return true;
}

// Takes the text from behind the marker to the end of that line, or to the end of the text when no
// newline follows, without trailing blanks.
std::string text_after_marker(std::string_view text, std::string_view marker, size_t at)
{
    std::string_view rest = text.substr(at + marker.size());
    return str_rtrim(rest.substr(0, rest.find('\n')));
}

// Peels components off the end of the sub-OID until the remainder is a known leaf, then puts the
// peeled numbers into its "%d" places. With ".3.1.3" mapped to "proxy/carrier_%d/input/%d/name",
// ".3.1.3.3.4" peels 4, then 3, and gives "proxy/carrier_3/input/4/name". The partial form of
// ".3.1.3.3" gives "proxy/carrier_3/input/".
filled_ref fill(std::string_view suboid, bool partial)
{
    const auto &table = mib().suboid_to_cliref_raw;
    std::string s(suboid);
    std::vector<std::string> indices;
    auto found = table.find(s);
    while (found == table.end()) {
        // Each turn shortens s, so an unknown sub-OID ends here as an empty string and answers a
        // result with ok false.
        if (s.empty())
            return {};
        auto [before, last] = split_suboid(s);
        uint64_t v = 0;
        std::string why;
        if (parse_subid(last, v, why))
            indices.insert(indices.begin(), std::to_string(v));
        else
            request_notice("Non-integer oid id parsed in the following suboid: %s\nError message: %s", s.c_str(),
                           why.c_str());
        s = std::move(before);
        found = table.find(s);
    }
    filled_ref r;
    r.cliref_raw = found->second;
    r.cliref = found->second;
    size_t pos = 0;
    for (const std::string &i : indices) {
        const size_t at = r.cliref.find("%d", pos);
        // More indices than "%d" places is a failure in both modes. A reference without any "%d"
        // therefore accepts no index at all, not even a trailing ".0".
        if (at == std::string::npos)
            return {};
        r.cliref.replace(at, 2, i);
        pos = at + i.size();
    }
    const size_t left = r.cliref.find("%d", pos);
    if (left != std::string::npos) {
        if (!partial)
            return {};
        r.cliref.resize(left);
    }
    // Done after filling, since the slot number is only known then: "proxy/carrier_8/system/name"
    // becomes "system/name". cliref_raw keeps the full form, which is the key of the choice
    // tables.
    if (r.cliref.starts_with(kThisCard))
        r.cliref.erase(0, kThisCard.size());
    r.ok = true;
    return r;
}

// Peers are handled by the loop and children by recursion, so the depth follows the tree's levels
// and not the number of siblings.
void walk(const tree *node)
{
    for (; node; node = node->next_peer) {
        if (node->child_list)
            walk(node->child_list);
        else if (node->type)
            populate_mappings(node);
    }
}

} // namespace

const std::string &choices_timezone_str()
{
    // Built on the first call and kept for the life of the program, so the returned reference
    // stays valid. The zone array ends with a null pointer.
    static const std::string joined = [] {
        std::string s;
        for (const char *const *z = kd::cfg::kTimezones; *z; ++z) {
            if (!s.empty())
                s += ", ";
            s += *z;
        }
        return s;
    }();
    return joined;
}

// Numeric order is what puts ".1.2" before ".1.10", which plain text order would not. The sub-OID
// map is sorted by this, so its lookups also treat ".01" and ".1" as the same key.
int oidCompare(std::string_view a, std::string_view b)
{
    size_t pa = 0, pb = 0;
    while (pa < a.size() && pb < b.size()) {
        const int c = compare_component(next_component(a, pa), next_component(b, pb));
        if (c != 0)
            return c;
    }
    // All shared components were equal, so the one with components left is the larger: ".1.2"
    // sorts before ".1.2.0".
    const bool a_more = pa < a.size(), b_more = pb < b.size();
    return a_more == b_more ? 0 : a_more ? 1 : -1;
}

// An empty k is a prefix of everything, and an r that runs out first does not match.
bool oid_begins_with(std::string_view r, std::string_view k)
{
    size_t pr = 0, pk = 0;
    while (pk < k.size()) {
        if (pr >= r.size())
            return false;
        if (compare_component(next_component(r, pr), next_component(k, pk)) != 0)
            return false;
    }
    return true;
}

// References and pointers into these tables hold until load_mib replaces their contents.
mib_tables &mib()
{
    static mib_tables tables;
    return tables;
}

// Answers an empty string, with a notice, for a node that is not a leaf or has no marker;
// populate_mappings then leaves the leaf out.
std::string get_cliref_raw(const tree *node)
{
    if (node->child_list || !node->type) {
        std::cerr << "Non-leaf nodes should not be queried for cliref" << std::endl;
        return {};
    }
    const std::string_view desc = node->description ? node->description : "";
    const size_t at = desc.find(kCliRefMarker);
    if (at == std::string_view::npos) {
        std::cerr << "Node missing 'Tessmar CLI Ref' in MIB: " << node->label << std::endl;
        return {};
    }
    // Text ahead of the marker is only worth a notice; the reference is still used.
    if (at != 0)
        std::cerr << "CLI reference not first in description of mibtree " << node->label << std::endl;
    return text_after_marker(desc, kCliRefMarker, at);
}

// Climbs from the node to the root, putting each number in front, so the root's own number is left
// out and the root itself gives an empty string.
std::string get_suboid(const tree *node)
{
    std::string s;
    for (; node && node != root_mibtree; node = node->parent)
        s.insert(0, "." + std::to_string(node->subid));
    return s;
}

// Pairs by position: the first text goes with the first enumeration entry, whatever its number.
// With "Off, On, Auto" and entries 0 and 1, Off gets 0 and On gets 1; Auto finds no entry left, so
// it stays unpaired and a notice is written. A comma always separates, so a choice text cannot
// contain one.
choices_enum pair_choices(std::string_view list, const enum_list *enums, std::string_view leaf)
{
    choices_enum c;
    size_t p = 0;
    bool more_pieces = false;
    for (;;) {
        const size_t comma = list.find(',', p);
        const std::string piece = str_trim(list.substr(p, comma == std::string_view::npos ? list.npos : comma - p));
        if (!enums) {
            more_pieces = true;
            break;
        }
        // emplace keeps the first pairing when a text or a number occurs twice.
        c.text_to_number.emplace(piece, enums->value);
        c.number_to_text.emplace(enums->value, piece);
        enums = enums->next;
        if (comma == std::string_view::npos)
            break;
        p = comma + 1;
    }
    if (more_pieces)
        std::cerr << "More choices in description than in enumeration found for syntax of mibtree " << leaf
                  << std::endl;
    else if (enums)
        std::cerr << "More choices in enumeration than in description found for syntax of mibtree " << leaf
                  << std::endl;
    return c;
}

void populate_mappings(const tree *node)
{
    if (node->child_list || !node->type) {
        std::cerr << "Should not attempt to populate_mappings on non-leaf node" << std::endl;
        return;
    }
    const std::string_view name = node->label ? node->label : "";
    // Table index objects carry no reference of their own.
    if (name.ends_with("Ind") && node->ranges)
        return;
    const std::string raw = get_cliref_raw(node);
    if (raw.empty())
        return;
    const std::string suboid = get_suboid(node);
    mib_tables &t = mib();
    t.suboid_to_cliref_raw.insert_or_assign(suboid, raw);
    // The index list belongs to the row node, the parent of the column, and is copied in its
    // declared order. Scalars get no entry.
    if (node->parent && node->parent->indexes) {
        std::vector<std::string> names;
        for (const index_list *i = node->parent->indexes; i; i = i->next)
            names.emplace_back(i->ilabel ? i->ilabel : "");
        t.suboid_to_index_vec.insert_or_assign(suboid, std::move(names));
    }
    if (!node->enums)
        return;
    const int tc = node->tc_index;
    // From here on a failure costs only the choices: the leaf already has its reference, and
    // choice_number will answer -1 for it.
    if (tc < 0) {
        std::cerr << "No proper description for syntax of mibtree " << name << std::endl;
        return;
    }
    t.cliref_raw_to_tc_index.insert_or_assign(raw, tc);
    // Leaves that share a convention share one choice table, built from the first such leaf met.
    if (t.tc_index_to_choices_enum.contains(tc))
        return;
    const char *tc_name = get_tc_descriptor(tc);
    std::string list;
    // This convention's texts come from the program's own zone list instead of a marker in its
    // description.
    if (tc_name && std::string_view(tc_name) == "ChoicesTimezone") {
        list = choices_timezone_str();
    } else {
        const char *d = get_tc_description(tc);
        const std::string_view desc = d ? d : "";
        const size_t at = desc.find(kChoiceMarker);
        if (at == std::string_view::npos) {
            std::cerr << "No proper description for syntax of mibtree " << name << std::endl;
            return;
        }
        if (at != 0)
            std::cerr << "Choice reference not first in description of mib textual-convention " << name << std::endl;
        list = text_after_marker(desc, kChoiceMarker, at);
    }
    t.tc_index_to_choices_enum.emplace(tc, pair_choices(list, node->enums, name));
}

bool load_mib()
{
    // Starting from empty tables keeps entries of an earlier load from surviving a second call.
    mib() = {};
    root_mibtree = nullptr;
    static const bool initialised = [] {
        // The library drops descriptions unless told to keep them, and both markers are read from
        // descriptions, so this must come before any MIB is read.
        netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_SAVE_MIB_DESCRS, 1);
        init_mib();
        return true;
    }();
    (void)initialised;
    // The directory is registered first so that modules the file imports can be found while it is
    // read.
    add_mibdir(kd::rooted(MIB_DIR).c_str());
    read_mib(kd::rooted(MIB_FILE).c_str());
    root_mibtree = find_tree_node("slv", -1);
    if (!root_mibtree) {
        std::cerr << "MIB root node slv not found" << std::endl;
        return false;
    }
    // Starts at the children, so the root's own peers are not visited.
    walk(root_mibtree->child_list);
    return true;
}

std::pair<bool, std::string> translate_oid_to_suboid(std::string_view oid)
{
    // The prefix must end at a component boundary: ".1.3.6.1.4.1.57321.3.650"
    // lies outside the MIB.
    if (!oid.starts_with(OID_PREFIX_STR))
        return {false, {}};
    const std::string_view rest = oid.substr(OID_PREFIX_STR.size());
    if (!rest.empty() && rest.front() != '.')
        return {false, {}};
    // The bare prefix is accepted and gives an empty sub-OID, which split_suboid refuses with a
    // notice.
    return {true, std::string(rest)};
}

std::string translate_suboid_to_oid(std::string_view suboid)
{
    std::string s(OID_PREFIX_STR);
    s += suboid;
    return s;
}

// Cuts at the last dot, which goes with neither half: ".2.1.3" gives ".2.1" and "3". Without a dot
// the first half is empty, which lets the loop in fill end.
std::pair<std::string, std::string> split_suboid(std::string_view suboid)
{
    if (suboid.empty()) {
        request_notice("Unable to split empty suboid");
        return {};
    }
    const size_t dot = suboid.rfind('.');
    if (dot == std::string_view::npos) {
        request_notice("Suboid not properly prefixed with '.' character: %.*s", int(suboid.size()), suboid.data());
        return {std::string(), std::string(suboid)};
    }
    return {std::string(suboid.substr(0, dot)), std::string(suboid.substr(dot + 1))};
}

// Cuts at the last slash: "input/1/name" gives "input/1" and "name". A reference without a slash
// is all name.
std::pair<std::string, std::string> split_cliref(std::string_view cliref)
{
    if (cliref.empty()) {
        std::cerr << "Unable to split empty cliref" << std::endl;
        return {};
    }
    const size_t slash = cliref.rfind('/');
    if (slash == std::string_view::npos)
        return {std::string(), std::string(cliref)};
    return {std::string(cliref.substr(0, slash)), std::string(cliref.substr(slash + 1))};
}

filled_ref translate_suboid_to_cliref_cliref_raw(std::string_view suboid) { return fill(suboid, false); }

filled_ref translate_suboid_to_cliref_partial(std::string_view suboid) { return fill(suboid, true); }

// Goes from reference to convention to number. The key is the raw reference with its "%d" still in
// place, and the text must match exactly, case included.
long choice_number(const std::string &cliref_raw, const std::string &text)
{
    const mib_tables &t = mib();
    const auto tc = t.cliref_raw_to_tc_index.find(cliref_raw);
    if (tc == t.cliref_raw_to_tc_index.end())
        return -1;
    const auto c = t.tc_index_to_choices_enum.find(tc->second);
    if (c == t.tc_index_to_choices_enum.end())
        return -1;
    const auto n = c->second.text_to_number.find(text);
    return n == c->second.text_to_number.end() ? -1 : n->second;
}

// The pointer leads into the tables, so the caller must not free it or keep it across a load_mib.
const std::string *choice_text(const std::string &cliref_raw, long number)
{
    const mib_tables &t = mib();
    const auto tc = t.cliref_raw_to_tc_index.find(cliref_raw);
    if (tc == t.cliref_raw_to_tc_index.end())
        return nullptr;
    const auto c = t.tc_index_to_choices_enum.find(tc->second);
    // The range check comes before the narrowing cast; otherwise, where long has 64 bits,
    // 4294967297 would turn into 1 and find a choice nobody asked for.
    if (c == t.tc_index_to_choices_enum.end() || number < INT32_MIN || number > INT32_MAX)
        return nullptr;
    const auto n = c->second.number_to_text.find(static_cast<int>(number));
    return n == c->second.number_to_text.end() ? nullptr : &n->second;
}

} // namespace snmpbridge
