#include "app/PVLog.h"

#include <cstdio>
#include <ctime>

#include "platform/PrivateFile.h"

int AppLogLevel = INFO;

void LogTextToFile(std::string logText, LogLevels logLevel) {
    if (logLevel < AppLogLevel) return;
    std::time_t now = std::time(nullptr);
    char stamp[30];
    std::snprintf(stamp, sizeof stamp, "%.24s", std::ctime(&now));
    // One write of the whole line: lines of two hosts started at once do not interleave.
    PrivateFile::Append(kLogFileName, std::string(stamp) + ' ' + logText + '\n');
}
