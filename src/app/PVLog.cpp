#include "app/PVLog.h"

#include <cstdio>
#include <ctime>
#include <mutex>

#include "platform/PrivateFile.h"

int AppLogLevel = INFO;

void LogTextToFile(std::string logText, LogLevels logLevel) {
    if (logLevel < AppLogLevel) return;
    // The token worker logs too: one line at a time, and the C library's time conversion,
    // which keeps the time zone in shared state, under the same lock.
    static std::mutex writing;
    std::lock_guard<std::mutex> lock(writing);
    std::time_t now = std::time(nullptr);
    char stamp[30];
    std::snprintf(stamp, sizeof stamp, "%.24s", std::ctime(&now));
    // One write of the whole line: lines of two hosts started at once do not interleave.
    PrivateFile::Append(kLogFileName, std::string(stamp) + ' ' + logText + '\n');
}
