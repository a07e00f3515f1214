// The least a native-messaging host can do: read a 4-byte little-endian length and that much
// JSON, and answer with one JSON object framed the same way. It answers the way the real host
// answers an unknown action, so both produce the same bytes for the same request.
#include <cstdint>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>

namespace {

using Json = nlohmann::ordered_json;

std::string Text(const Json& request, const char* name) {
    auto it = request.find(name);
    if (it == request.end() || !it->is_string()) return {};
    return it->get<std::string>();
}

bool Answer(const std::string& body) {
    const auto length = static_cast<std::uint32_t>(body.size());
    const unsigned char header[4] = {
        static_cast<unsigned char>(length), static_cast<unsigned char>(length >> 8),
        static_cast<unsigned char>(length >> 16), static_cast<unsigned char>(length >> 24)};
    return std::fwrite(header, 1, 4, stdout) == 4 &&
           std::fwrite(body.data(), 1, body.size(), stdout) == body.size() &&
           std::fflush(stdout) == 0;
}

}  // namespace

int main() {
    for (;;) {
        unsigned char header[4];
        if (std::fread(header, 1, 4, stdin) != 4) return 0;
        const std::uint32_t length = header[0] | header[1] << 8 | header[2] << 16 |
                                     static_cast<std::uint32_t>(header[3]) << 24;
        std::string body(length, '\0');
        if (std::fread(body.data(), 1, length, stdin) != length) return 0;
        Json request = Json::parse(body, nullptr, false);
        if (!request.is_object()) request = Json::object();
        Json response = Json::object();
        response["status_cd"] = 0;
        response["result"] = "PVHost Error: echo: " + Text(request, "text");
        response["nonce"] = Text(request, "nonce");
        if (!Answer(response.dump(-1, ' ', false, Json::error_handler_t::replace))) return 1;
    }
}
