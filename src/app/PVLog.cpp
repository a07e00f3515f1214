#include "app/PVLog.h"

#include <cstdio>
#include <ctime>
#include <mutex>

#include "platform/PrivateFile.h"

int AppLogLevel = INFO;

namespace {
// The token's worker and the desktop's thread both log: one line at a time, and the C
// library's time zone state, which every local-time conversion reads and may reload, is not
// theirs to share unguarded.
std::mutex logLock;
}  // namespace

void LogTextToFile(std::string logText, LogLevels logLevel) {
    if (logLevel < AppLogLevel) return;
    std::time_t now = std::time(nullptr);
    char local[26];
    char stamp[30];
    std::lock_guard<std::mutex> lock(logLock);
    std::snprintf(stamp, sizeof stamp, "%.24s", ctime_r(&now, local));
    // One write of the whole line: lines of two hosts started at once do not interleave.
    PrivateFile::Append(kLogFileName, std::string(stamp) + ' ' + logText + '\n');
}
