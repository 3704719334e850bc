// Notices that a request can trigger, to the bridge's log (standard error):
// each line the first time at once, then at most once a second with the
// count of those held back, so that a stream of bad requests cannot fill
// the log's file system.
#pragma once

namespace snmpbridge {

void request_notice(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

} // namespace snmpbridge
