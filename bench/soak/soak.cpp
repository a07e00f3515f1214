// Many PDF signing requests through one host's message loop on a real token, with the resident
// memory taken after the first thousand and at the end: a host that the browser keeps running
// all day must not grow with the requests it has served.
//
//   pvsoak MODULE PIN REQUESTS
//
// The token must hold the key identifier "signer" (scripts/make-demo-token.sh makes one).
// Exits non-zero when a request fails or, over at least 10,000 requests, the memory after the
// last one exceeds the memory after the first thousand by more than 5 %.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>

#include "../HeadlessUi.h"
#include "app/PVLog.h"
#include "host/PVNativeMessagingHost.h"
#include "platform/Codec.h"
#include "token/TokenUiRelay.h"

namespace {

constexpr int kChunk = 1000;
constexpr double kAllowedGrowth = 0.05;

long ResidentKiB() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

std::string Frame(const std::string& body) {
    std::string frame(4, '\0');
    for (int i = 0; i < 4; ++i) frame[i] = static_cast<char>((body.size() >> (8 * i)) & 0xFF);
    return frame + body;
}

// Standard input that repeats one request frame `count` times, made as it is read, so that the
// soak itself holds no more memory at the end than after the first thousand.
struct RepeatedInput {
    std::string frame;
    long count = 0;
    size_t at = 0;

    static ssize_t Read(void* cookie, char* buffer, size_t size) {
        auto* self = static_cast<RepeatedInput*>(cookie);
        size_t given = 0;
        while (given < size && self->count > 0) {
            const size_t n = std::min(size - given, self->frame.size() - self->at);
            std::memcpy(buffer + given, self->frame.data() + self->at, n);
            given += n;
            self->at += n;
            if (self->at == self->frame.size()) {
                self->at = 0;
                --self->count;
            }
        }
        return static_cast<ssize_t>(given);
    }
};

// Standard output that checks each answer as it arrives and keeps only a partial frame.
struct CheckedOutput {
    std::string pending;
    long answers = 0;
    long failed = 0;
    long rssAfterFirstChunk = -1;

    static ssize_t Write(void* cookie, const char* data, size_t size) {
        auto* self = static_cast<CheckedOutput*>(cookie);
        self->pending.append(data, size);
        while (self->pending.size() >= 4) {
            size_t length = 0;
            for (int i = 0; i < 4; ++i)
                length |= static_cast<size_t>(static_cast<unsigned char>(self->pending[i]))
                          << (8 * i);
            if (self->pending.size() < 4 + length) break;
            self->Answer(self->pending.substr(4, length));
            self->pending.erase(0, 4 + length);
        }
        return static_cast<ssize_t>(size);
    }

    void Answer(const std::string& body) {
        Json answer = Json::parse(body, nullptr, false);
        if (!answer.is_object() || answer.value("status_cd", 0) != 1) {
            if (failed++ == 0) std::cerr << "failed answer: " << body.substr(0, 300) << "\n";
        }
        if (++answers % kChunk == 0) {
            const long rss = ResidentKiB();
            if (rssAfterFirstChunk < 0) rssAfterFirstChunk = rss;
            std::cout << "requests " << answers << " rss_kib " << rss << std::endl;
        }
    }
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::cerr << "usage: pvsoak MODULE PIN REQUESTS\n";
        return 2;
    }
    const long requests = std::atol(argv[3]);
    SelectionState selection;
    HeadlessUi ui(argv[2], &selection, "signer");
    TokenUiRelay relay(ui, [&ui] { ui.Wake(); });
    TokenManager tokens(relay);
    RepeatedInput input{"", requests};
    CheckedOutput output;
    std::FILE* in = fopencookie(&input, "r", {RepeatedInput::Read, nullptr, nullptr, nullptr});
    std::FILE* out = fopencookie(&output, "w", {nullptr, CheckedOutput::Write, nullptr, nullptr});
    {
        PVNativeMessagingHost host(ui, relay, tokens, selection, in, out);
        OpResult loaded = host.LoadTokenDrivers(argv[1]);
        // What a portal does first: the user takes the certificate.
        OpResult chosen = loaded.success ? host.GetSelCertFromToken() : loaded;
        if (!chosen.success) {
            std::cerr << chosen.text << "\n";
            return 1;
        }
        const std::string thumbprint = JsonText(Json::parse(chosen.text), "CertThumbPrint");
        input.frame = Frame(Json{
            {"action", "PdfSignFromToken"},
            {"hash", "n4bQgYhMfWWaL+qgxVrQFaO/TxsrC4Is0V1sFbDwCgg="},
            {"certThumbPrint", thumbprint},
            {"hashAlgorithm", "SHA256"},
            {"nonce", "soak"}}.dump());
        host.CheckForInwordMsgFromBrowser();
    }
    std::fclose(in);
    std::fclose(out);
    const long afterFirstChunk = output.rssAfterFirstChunk;
    const long failed = output.failed + (requests - output.answers);
    const long atEnd = ResidentKiB();
    std::cout << "at the end rss_kib " << atEnd << "\n";
    std::cout << "failed " << failed << " pin_prompts " << ui.prompts << "\n";
    if (failed > 0 || ui.prompts != 1) return 1;
#if defined(__SANITIZE_ADDRESS__)
    std::cout << "memory not judged: AddressSanitizer keeps freed memory in quarantine\n";
    return 0;
#else
    if (afterFirstChunk <= 0) return 0;
    const double growth =
        static_cast<double>(atEnd - afterFirstChunk) / static_cast<double>(afterFirstChunk);
    std::cout << "rss growth after the first " << kChunk << ": " << growth * 100 << " %\n";
    if (requests < 10 * kChunk) return 0;
    return growth <= kAllowedGrowth ? 0 : 1;
#endif
}
