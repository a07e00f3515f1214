#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace pvmock {

// Every call the module receives, in order, for tests to inspect afterwards; with PVMOCK_RECORD
// set, also appended to that file one JSON line per call, for a host running as its own process.
class CallRecorder {
  public:
    void Record(const nlohmann::ordered_json& call);
    // The calls as a JSON array text, valid until the next Dump or Clear.
    const char* Dump();
    void Clear();

  private:
    static void AppendToFile(const nlohmann::ordered_json& call);

    nlohmann::ordered_json calls_ = nlohmann::ordered_json::array();
    std::string dump_;
};

}  // namespace pvmock
