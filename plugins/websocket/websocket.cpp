// The websocket plug-in: the web front end (HTTP, HTTPS and websocket) on
// the chassis master. Only the two entries are exported.
#include "ws.h"

#include <kd/exception_text.h>
#include <kerrow/frame.h>
#include <kerrow/log.h>
#include <kerrow/plugin.h>

#include <type_traits>

extern "C" {
KD_API void websocket_init(plugin_load_info *pli) noexcept;
KD_API cuvent_action websocket_fini(void) noexcept;
}

static_assert(std::is_same_v<decltype(&websocket_init), void (*)(plugin_load_info *) noexcept>);
static_assert(std::is_convertible_v<decltype(&websocket_init), kd_frame_plugin_init>);
static_assert(std::is_convertible_v<decltype(&websocket_fini), kd_frame_plugin_fini>);

extern "C" void websocket_init(plugin_load_info *pli) noexcept
{
    try {
        ws::ws_init(pli);
    } catch (...) {
        KD_LOG(KD_LOG_ERR, "[%s] Failed to start: %s\n", kd_frame_plugin_get_name(pli), kd::exception_text());
    }
}

extern "C" cuvent_action websocket_fini(void) noexcept
{
    try {
        ws::ws_fini();
    } catch (...) {
        KD_LOG(KD_LOG_ERR, "[%s] Stopping: %s\n", ws::me(), kd::exception_text());
    }
    return CUVACT_SUCCESS;
}
