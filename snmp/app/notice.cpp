#include "notice.h"

#include <kerrow/log.h>

#include <cstdarg>
#include <iostream>

namespace snmpbridge {

namespace {
kd_log_brakes g_brakes; // the program's only thread
} // namespace

void request_notice(const char *fmt, ...)
{
    char text[8192]; // a value snmpd passes is shorter
    va_list ap;
    va_start(ap, fmt);
    const int passed = kd_log_brake_vformat(kd_log_brakes_at(&g_brakes, fmt), text, sizeof text, fmt, ap);
    va_end(ap);
    if (passed)
        std::cerr << text << std::endl;
}

} // namespace snmpbridge
