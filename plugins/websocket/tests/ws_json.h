// The card's replies read as JSON (jansson).
#pragma once

#include <jansson.h>

#include <initializer_list>
#include <memory>
#include <string>

namespace wstest {

struct json_deleter {
    void operator()(json_t *j) const { json_decref(j); }
};
using json_ptr = std::unique_ptr<json_t, json_deleter>;

inline json_ptr parse(const std::string &text)
{
    json_error_t err;
    return json_ptr(json_loadb(text.data(), text.size(), 0, &err));
}

// obj["a"]["b"]... or null.
inline json_t *at(json_t *j, std::initializer_list<const char *> path)
{
    for (const char *k : path)
        j = j ? json_object_get(j, k) : nullptr;
    return j;
}

} // namespace wstest
