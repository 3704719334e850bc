/*
 * Supplies a parameter tree whose getters and setters all work on one global set of values. build
 * resets those values, creates the root and hangs the parameters below it with their callbacks.
 * Setters check the text before storing it, so a refused set changes neither the value nor the
 * count of sets. Texts and option tables are handed out as newly allocated, reference-counted
 * memory. Nothing here locks the values.
 */
#include "probe.h"

#include <kerrow/ref.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace probe {
namespace {

values g_values;

// A separate copy for each read, so a later set cannot change or free a text already handed out.
// Null when memory runs out.
const char *fresh(const std::string &s)
{
    char *out = strdup(s.c_str());
    if (out)
        kd_ref_init_ptr(out, nullptr);
    return out;
}

const char **table(std::initializer_list<const char *> items)
{
    // One entry more than the items, left null by calloc as the end mark: three choices take four
    // pointers.
    auto **t = static_cast<const char **>(std::calloc(items.size() + 1, sizeof(const char *)));
    if (!t)
        return nullptr;
    size_t i = 0;
    for (const char *s : items)
        t[i++] = s; // static texts: the reader releases only the table
    kd_ref_init_ptr(t, nullptr);
    return t;
}

const char *help_text(param_context *) { return "Any text at all."; }
const char *text_value(param_context *) { return fresh(g_values.text); }
param_set_result text_set(param_context *, const char *t)
{
    g_values.text = t ? t : "";
    ++g_values.sets;
    return PARAM_SET_SUCCESS;
}

int level_value(param_context *) { return g_values.level; }
int level_min(param_context *) { return 0; }
int level_max(param_context *) { return 100; }
int step_one(param_context *) { return 1; }
param_set_result level_set(param_context *, const char *t)
{
    if (!t || !*t)
        return PARAM_SET_FAILURE;
    char *end = nullptr;
    // strtol sets errno on overflow but does not clear it, so an old error would otherwise refuse
    // a good number.
    errno = 0;
    long v = std::strtol(t, &end, 10);
    // The whole text must be a number in range: "100" is taken, while "101", "-1" and "7x" are
    // refused.
    if (errno || *end || v < 0 || v > 100)
        return PARAM_SET_FAILURE;
    g_values.level = static_cast<int>(v);
    ++g_values.sets;
    return PARAM_SET_SUCCESS;
}

const char *mode_value(param_context *) { return fresh(g_values.mode); }
const char **mode_choices(param_context *) { return table({"Off", "On", "Auto"}); }
param_set_result mode_set(param_context *, const char *t)
{
    // The match is exact and case-sensitive, so "on" is refused; a null text matches nothing and
    // fails too.
    for (const char *c : {"Off", "On", "Auto"})
        if (t && !std::strcmp(t, c)) {
            g_values.mode = c;
            ++g_values.sets;
            return PARAM_SET_SUCCESS;
        }
    return PARAM_SET_FAILURE;
}

const char *flags_value(param_context *) { return fresh(g_values.flags); }
const char **flags_options(param_context *) { return table({"red", "green", "blue"}); }
param_set_result flags_set(param_context *, const char *t)
{
    std::string_view rest = t ? t : "";
    // Takes one item per turn: "red,blue" yields "red", then "blue". An unknown item ends the call
    // before anything is stored, and an empty or null text skips the loop and clears the set.
    while (!rest.empty()) {
        const size_t comma = rest.find(',');
        std::string_view item = rest.substr(0, comma);
        if (item != "red" && item != "green" && item != "blue")
            return PARAM_SET_FAILURE;
        rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
    }
    // Stored as given, so the order of the items is kept.
    g_values.flags = t ? t : "";
    ++g_values.sets;
    return PARAM_SET_SUCCESS;
}

const char *secret_value(param_context *) { return fresh(g_values.secret); }
param_set_result secret_set(param_context *, const char *t)
{
    g_values.secret = t ? t : "";
    ++g_values.sets;
    return PARAM_SET_SUCCESS;
}

// The user data is not an address but the row's index, packed into the pointer by build.
int row_value(param_context *p) { return static_cast<int>(reinterpret_cast<intptr_t>(kd_param_get_userdata(p))); }

// A variable that is set but empty counts as unset and gives the fallback.
int env_int(const char *name, int fallback)
{
    const char *v = std::getenv(name);
    return v && *v ? std::atoi(v) : fallback;
}

} // namespace

values &current() { return g_values; }

param_context *build(plugin_load_info *pli)
{
    // Each build starts from the defaults, with the count of sets back at 0, whatever an earlier
    // tree left behind.
    g_values = values{};
    // Zero, negative or unset leaves the framework's own limit untouched.
    if (const int prints = env_int("PROBE_MAX_PRINTS", 0); prints > 0)
        max_param_prints = prints;
    param_context *root = kd_param_create_cfg(pli);
    if (!root)
        return nullptr;
    kd_param_alloc_string(root, nullptr, "Text", PARAMCTRL_RDWR, help_text, text_value, text_set, nullptr);
    kd_param_alloc_number(root, nullptr, "Level", PARAMCTRL_RDWR, nullptr, level_value, level_min, level_max, step_one,
                          level_set, nullptr);
    kd_param_alloc_choice(root, nullptr, "Mode", PARAMCTRL_RDWR, nullptr, mode_value, mode_choices, mode_set, nullptr);
    kd_param_alloc_set(root, nullptr, "Flags", PARAMCTRL_RDWR, nullptr, flags_value, flags_options, flags_set, nullptr);
    kd_param_alloc_string(root, nullptr, "Secret", PARAMCTRL_WRONLY, nullptr, secret_value, secret_set, nullptr);
    param_context *rows = kd_param_alloc_table(root, nullptr, "Rows", nullptr);
    const int count = env_int("PROBE_ROWS", 3);
    // With the default of 3 the rows show 0, 1 and 2. A count of 0 or less leaves the table empty,
    // and a table that could not be made is skipped.
    for (int i = 0; rows && i < count; ++i) {
        param_context *row = kd_param_alloc_row(rows, nullptr, nullptr);
        kd_param_alloc_number(row, nullptr, "Value", PARAMCTRL_RDONLY, nullptr, row_value, level_min, level_max,
                              step_one, nullptr, reinterpret_cast<void *>(static_cast<intptr_t>(i)));
    }
    return root;
}

} // namespace probe
