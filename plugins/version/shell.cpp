// The version plug-in's entry points; the engine does the work.
#include "version_internal.h"

#include <kd/exception_text.h>
#include <kerrow/frame.h>
#include <kerrow/log.h>
#include <kerrow/plugin.h>

#include <type_traits>

// Passes the plug-in's start and stop on to the version namespace and catches whatever it throws,
// since both entry points are noexcept and an escaping exception would end the process.
extern "C" KD_API void version_init(plugin_load_info *pli) noexcept;
extern "C" KD_API cuvent_action version_fini(void) noexcept;

// The build stops here if either signature no longer converts to the function type the framework
// declares for it.
static_assert(std::is_convertible_v<decltype(&version_init), kd_frame_plugin_init>);
static_assert(std::is_convertible_v<decltype(&version_fini), kd_frame_plugin_fini>);

extern "C" KD_API void version_init(plugin_load_info *pli) noexcept
{
    try {
        version::init(pli);
    } catch (...) {
        KD_LOG(KD_LOG_ERR, "[%s] Out of memory starting the version plug-in\n", kd_frame_plugin_get_name(pli));
    }
}

extern "C" KD_API cuvent_action version_fini(void) noexcept
{
    try {
        return version::fini();
    } catch (...) {
        KD_LOG(KD_LOG_ERR, "[%s] Stopping: %s\n", kd_frame_plugin_get_name(version::version_cfg_get_pli()),
               kd::exception_text());
        return CUVACT_SUCCESS;
    }
}
