#include "mockp11/CallRecorder.h"

#include <cstdlib>
#include <fstream>

namespace pvmock {

void CallRecorder::Record(const nlohmann::ordered_json& call) {
    calls_.push_back(call);
    AppendToFile(call);
}

const char* CallRecorder::Dump() {
    dump_ = calls_.dump();
    return dump_.c_str();
}

void CallRecorder::Clear() {
    calls_ = nlohmann::ordered_json::array();
    dump_.clear();
}

// Opened per call so that every line is on disk even if the host is killed.
void CallRecorder::AppendToFile(const nlohmann::ordered_json& call) {
    const char* path = std::getenv("PVMOCK_RECORD");
    if (path == nullptr || *path == '\0') return;
    std::ofstream out(path, std::ios::app);
    out << call.dump() << '\n';
}

}  // namespace pvmock
