// The proxy plug-in's entry points; the engine does the work.
#include "proxy_internal.h"

#include <kerrow/log.h>
#include <kerrow/frame.h>
#include <kerrow/plugin.h>

#include <type_traits>

extern "C" KD_API void proxy_init(plugin_load_info *pli) noexcept;
extern "C" KD_API cuvent_action proxy_fini(void) noexcept;

// Stops the build if an entry point's signature no longer converts to the pointer type the
// framework declares for it.
static_assert(std::is_convertible_v<decltype(&proxy_init), kd_frame_plugin_init>);
static_assert(std::is_convertible_v<decltype(&proxy_fini), kd_frame_plugin_fini>);

extern "C" KD_API void proxy_init(plugin_load_info *pli) noexcept
{
    // An exception leaving a noexcept function would call std::terminate, so both entry points
    // catch everything here.
    try {
        proxy::init(pli);
    } catch (...) {
        // The function returns void, so a failed start is reported by this line alone.
        KD_LOG(KD_LOG_ERR, "[%s] Out of memory starting the proxy\n", kd_frame_plugin_get_name(pli));
    }
}

extern "C" KD_API cuvent_action proxy_fini(void) noexcept
{
    try {
        return proxy::fini();
    } catch (...) {
        KD_LOG(KD_LOG_ERR, "[%s] Stopping: %s\n", proxy::me(), kd::exception_text());
        // A stop that threw still returns success to the caller.
        return CUVACT_SUCCESS;
    }
}
