#include "app/PVLog.h"

#include <cstdio>
#include <ctime>
#include <fstream>

int AppLogLevel = INFO;

void LogTextToFile(std::string logText, LogLevels logLevel) {
    if (logLevel < AppLogLevel) return;
    std::time_t now = std::time(nullptr);
    char stamp[30];
    std::snprintf(stamp, sizeof stamp, "%.24s", std::ctime(&now));
    std::ofstream LogFile(kLogFileName, std::ios::out | std::ios::app);
    LogFile << stamp << ' ' << logText << std::endl;
}
