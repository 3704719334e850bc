// What an exception caught with `catch (...)` says, for the log line that
// tells what was dropped: no exception may leave a C entry or a callback,
// and none is dropped without a word.
#pragma once

#include <exception>

namespace kd {

// Inside a handler only: the caught exception's what(), "unknown exception"
// for one that is not a std::exception. The text lives as long as the
// handler that called this.
inline const char *exception_text() noexcept
{
    try {
        throw;
    } catch (const std::exception &e) {
        return e.what();
    } catch (...) {
        return "unknown exception";
    }
}

} // namespace kd
