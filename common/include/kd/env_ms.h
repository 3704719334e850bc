// A wait the environment may stretch: tests on slow or loaded machines,
// where a simulated peer may answer later, set it; the product keeps its
// own.
#pragma once

#include <cstdlib>

namespace kd {

// `fallback` ms, or what the environment variable `name` says where that is
// a whole number of 1 to 60000 ms.
inline int env_ms(const char *name, int fallback)
{
    const char *v = std::getenv(name);
    if (!v || !*v)
        return fallback;
    char *end = nullptr;
    const long n = std::strtol(v, &end, 10);
    return *end || n < 1 || n > 60000 ? fallback : int(n);
}

} // namespace kd
