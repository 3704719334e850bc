// Framework lifecycle: kd_frame_init builds every service in a fixed order,
// kd_frame_fini takes them down in the order that lets each still emit and
// unregister while it stops.
#include "frame_internal.h"

#include <kerrow/cuvent.h>
#include <kerrow/log.h>
#include <kerrow/param.h>
#include <kerrow/ref.h>

#include <ev.h>

#include <array>

namespace {

// Set by the "plugin" init step and null outside the time between that step and destroy_plugins,
// so users test it before each call.
plugin_manager *g_manager = nullptr;
kd_log_brakes g_client_brakes; /* loop thread only */

const char *me() { return kd_frame_plugin_get_name(nullptr); }

void step_loop() { kd::loop_init(); }
// The loop is fetched when the step runs, after the "loop" step has built it; the constant table
// holds only the function's address.
void step_remote() { remote_init(kd_frame_get_loop()); }
void step_plugins() { g_manager = kd_plugin_init_manager(); }
void step_store() { kd_store_init(); }
void stop_store() { kd_store_fini(); }
void step_worker() { kd_worker_init(kd_frame_get_loop()); }
void step_system() { kd_system_init(); }
void step_param() { kd_param_init(); }
void stop_param() { kd_param_fini(); }

// One entry of the start or stop table. The name serves only the debug trace.
struct Step {
    const char *name;
    void (*fn)();
};

// The order matters: each service may use those before it.
constexpr std::array kInitSteps{
    Step{"loop", step_loop},
    Step{"ref", kd_ref_init},
    Step{"cuvents", kd_cuvents_init},
    Step{"param", step_param},
    Step{"alarm", kd_alarm_init},
    Step{"carrier", kd_carrier_init},
    Step{"remote", step_remote},
    Step{"plugin", step_plugins},
    Step{"store", step_store},
    Step{"worker", step_worker},
    Step{"system", step_system},
    Step{"cfg", frame_init_cfg},
    Step{"settings_profile", setup_settings_profile},
};

void destroy_plugins()
{
    KD_LOG(KD_LOG_NOTICE, "[%s] Plugin Shutdown Initiated\n", me());
    if (g_manager && g_manager->destroy_manager)
        g_manager->destroy_manager();
    // Cleared so that a later load or unload logs an error and does not call into the destroyed
    // manager.
    g_manager = nullptr;
    KD_LOG(KD_LOG_NOTICE, "[%s] Plugin Shutdown Complete\n", me());
}

// Not the plain reverse of the start order. Carriers are released first, while the plug-ins are
// still loaded, and their service ends later. The event bus outlasts the services that emit or
// unregister as they stop, and references outlast the bus, which drops the contexts it still
// holds.
constexpr std::array kFiniSteps{
    Step{"carrier_release", kd_carrier_release_all},
    Step{"cfg", frame_fini_cfg},
    Step{"plugin", destroy_plugins},
    Step{"system", kd_system_fini},
    Step{"worker", kd_worker_fini},
    Step{"remote", remote_fini},
    Step{"param", stop_param},
    Step{"carrier", kd_carrier_fini},
    Step{"alarm", kd_alarm_fini},
    Step{"store", stop_store},
    Step{"cuvents", kd_cuvents_fini},
    Step{"ref", kd_ref_fini},
    Step{"loop", kd::loop_fini},
};

// The trace line comes before the call, so the last name in the log is the step that hung or
// crashed.
template <size_t N> void run_steps(const std::array<Step, N> &steps, const char *what)
{
    for (const Step &s : steps) {
        // Debug lines trace the order; tests read them through the log sink.
        KD_LOG(KD_LOG_DEBUG, "[%s] %s %s\n", me(), what, s.name);
        s.fn();
    }
}

} // namespace

int kd::network_restart_needed = 0;

// Init resets the object in place, so a pointer handed out earlier stays valid.
kd_log_brakes *kd::client_brakes() { return &g_client_brakes; }

// Works only on its arguments and hooks, so it can be driven without a bus or a timer.
void kd::alive_tick(AliveState &st, int &restart_needed, const AliveHooks &hooks)
{
    if (hooks.is_master()) {
        ++st.check_ntp_sync;
        // Counts only ticks spent as master: the hook runs on the 30th, the 60th and so on.
        if (st.check_ntp_sync % 30 == 0)
            hooks.request_ntp_synchronized();
        // The flag stays set until the time zone request succeeds, so a failed one is tried again
        // on the next master tick.
        if (st.init_tzname && hooks.request_timezone() >= 0) {
            hooks.request_ntp_synchronized();
            st.init_tzname = 0;
            KD_LOG(KD_LOG_NOTICE, "[%s] [system] bus cfgs initialized\n", me());
        }
    }
    // A countdown in ticks, master or not: from 3 it goes to 2, 1 and 0, and the restart happens
    // on the third call. At 0 it rests, so one request gives one restart.
    if (restart_needed > 0 && --restart_needed == 0)
        hooks.restart_networkd();
}

extern "C" void kd_frame_init(void)
{
    if (kd::loop_ready())
        return; // already up
    kd::network_restart_needed = 0;
    g_client_brakes = {};
    run_steps(kInitSteps, "init");
}

extern "C" void kd_frame_load_plugin(const char *name)
{
    if (g_manager && g_manager->load_plugin)
        g_manager->load_plugin(name);
    else
        KD_LOG(KD_LOG_ERR, "[%s] Cannot load plugin. Manager not initialized.\n", me());
}

extern "C" void kd_frame_unload_plugin(const char *name)
{
    if (g_manager && g_manager->unload_plugin)
        g_manager->unload_plugin(name);
    else
        KD_LOG(KD_LOG_ERR, "[%s] Cannot unload plugin. Manager not initialized.\n", me());
}

extern "C" void kd_frame_run(void)
{
    if (!kd::loop_ready())
        return;
    // Plug-ins register their carrier factories in init, after discovery:
    // bind once all the host's plug-ins are loaded.
    kd_carrier_bind_at_run();
    // Listeners run here, before the loop starts and after the carriers are bound.
    kd_cuvent_emit(nullptr, "frame run", nullptr);
    KD_LOG(KD_LOG_INFO, "[%s] Starting simple timer and stdin loop\n", me());
    // Blocks until the loop ends; the services stay up until kd_frame_fini.
    kd::loop_run();
    KD_LOG(KD_LOG_INFO, "[%s] Loop returned\n", me());
}

extern "C" void kd_frame_fini(void)
{
    // Without a running framework there is nothing to stop, so a call before init does nothing.
    if (!kd::loop_ready())
        return;
    KD_LOG(KD_LOG_NOTICE, "[%s] Shutdown Initiated\n", me());
    run_steps(kFiniSteps, "fini");
}
