// The forwarder's plug-in entries, which the framework resolves by name.
// Loop thread.
#pragma once

#include <kerrow/plugin.h>

extern "C" {

KD_API void mcastfwdr_init(plugin_load_info *pli) noexcept;
KD_API cuvent_action mcastfwdr_fini(void) noexcept;

} // extern "C"
