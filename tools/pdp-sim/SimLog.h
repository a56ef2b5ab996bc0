// The simulator's log: timestamped lines on standard error, one writer at a time.
#pragma once

namespace sentrel::pdpsim {

void simLog(const char *format, ...) __attribute__((format(printf, 1, 2)));
// Silences simLog (tests that run the simulator in-process and want quiet output).
void setSimLogEnabled(bool enabled);

} // namespace sentrel::pdpsim
