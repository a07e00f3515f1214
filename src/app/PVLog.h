#pragma once

#include <string>

enum LogLevels : int { DEBUG = 1, INFO = 2, EXCEPTION = 3 };

// Threshold: a line is written when its level is at or above it. Any integer is accepted,
// as the settings file may hold one outside the enumeration.
extern int AppLogLevel;

inline constexpr const char* kLogFileName = "PVSignerExtHostLog.txt";

// Appends one time-stamped line to the log file in the working directory; every line is on
// disk when the call returns. A file that cannot be opened loses the line silently.
void LogTextToFile(std::string logText, LogLevels logLevel);

// Whether a line of this level would be written: lets callers skip building costly texts.
inline bool LogEnabled(LogLevels logLevel) { return logLevel >= AppLogLevel; }
