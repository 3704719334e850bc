#include "notice.h"

#include <kerrow/log.h>

#include <cstdarg>
#include <iostream>
#include <string>

namespace snmpbridge {

namespace {
kd_log_brakes g_brakes; // the program's only thread
} // namespace

void request_notice(const char *fmt, ...)
{
    std::string text(8192, '\0'); // a value snmpd passes is shorter
    va_list ap;
    va_start(ap, fmt);
    const int passed = kd_log_brake_vformat(kd_log_brakes_at(&g_brakes, fmt), text.data(), text.size(), fmt, ap);
    va_end(ap);
    if (passed)
        std::cerr << text.c_str() << std::endl;
}

} // namespace snmpbridge
