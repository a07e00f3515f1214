// In-process costs of the core: the DER structures the host builds, the certificate record,
// card and signer identity it reads from a token certificate, and the signatures on a SoftHSM
// token. PV_BENCH_TOKEN names a folder made by scripts/make-demo-token.sh.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <string>

#include "HeadlessUi.h"
#include "app/PVLog.h"
#include "cert/PVTools.h"
#include "cert/PVX509Decoder.h"
#include "host/RequestParser.h"
#include "host/SignedDataBuilder.h"
#include "host/TokenSigner.h"
#include "platform/Codec.h"
#include "platform/SignatureCheck.h"
#include "platform/SignerIdentity.h"
#include "token/TokenManager.h"

namespace {

constexpr const char* kModule = "/usr/lib/softhsm/libsofthsm2.so";
constexpr const char* kKeyId = "signer";

// The same identifier as kKeyId with its terminating zero, 7 bytes in all; the two must be changed
// together.
Bytes KeyIdBytes() { return Bytes{'s', 'i', 'g', 'n', 'e', 'r', 0}; }
constexpr const char* kPin = "123456";

// Set by main before the benchmarks run. SignerDer reads it once and keeps the result, so a later
// change would have no effect on the certificate.
std::filesystem::path tokenDir;

Bytes ReadFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

const Bytes& SignerDer() {
    static const Bytes der = ReadFile(tokenDir / "certs" / "signer.der");
    return der;
}

// Parsed on first use and then kept, so the builder benchmarks that call it in their loops do not
// parse the certificate on each round. A certificate that cannot be parsed throws.
const SignerIdentity& Signer() {
    static const SignerIdentity signer = [] {
        std::string error;
        std::optional<SignerIdentity> identity = SignerIdentity::FromDer(SignerDer(), error);
        if (!identity) throw std::runtime_error(error);
        return *identity;
    }();
    return signer;
}

// Repeats the letters A to Z: byte 25 is 'Z' and byte 26 is 'A' again. The result is plain ASCII,
// so BM_GenCMSSign can use the same bytes as text.
Bytes Pattern(std::size_t size) {
    Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<unsigned char>('A' + i % 26);
    return bytes;
}

// One logged-in token for the whole process, as the host keeps it between requests.
struct Token {
    // Declaration order matters: tokens is built on ui and signer on tokens, and members are
    // initialised from the top down and destroyed in reverse.
    HeadlessUi ui{kPin};
    TokenManager tokens{ui};
    TokenSigner signer{tokens};

    Token() {
        // The driver is loaded before the login, and a failure of either throws, so a Token that
        // exists is logged in.
        OpResult loaded = tokens.LoadTokenDrivers(kModule);
        if (!loaded.success) throw std::runtime_error(loaded.text);
        OpResult login = tokens.TokenLogin(SecretText(kPin));
        if (!login.success) throw std::runtime_error(login.text);
    }
};

// Built on the first call and not at program start, because main must first point SOFTHSM2_CONF at
// the token folder. Benchmarks that need no token never load the module.
Token& TheToken() {
    static Token token;
    return token;
}

// A request of `members` members of 26 bytes each (40,000 make 1 MiB) that no action reads,
// the action and the nonce last, so that the request is read whole to serve it. Linear reading
// takes twice as long for twice the members.
std::string ManyMemberRequest(int members) {
    std::string body = "{";
    char member[64];
    for (int i = 0; i < members; ++i) {
        // Zero padding keeps all members the same length up to index 9,999,999, so the body grows
        // evenly with the count. The closing comma is valid because the action always follows.
        std::snprintf(member, sizeof member, "\"m%07d\":\"value-%07d\",", i, i);
        body += member;
    }
    return body + "\"action\":\"Ping\",\"nonce\":\"n\"}";
}

void BM_ReadManyMembers(benchmark::State& state) {
    const std::string body = ManyMemberRequest(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        Json request = RequestParser::Parse(body);
        // Both values sit behind the many members, so a parser that stopped early would fail here
        // instead of looking fast.
        if (JsonText(request, "nonce") != "n" || JsonText(request, "action") != "Ping")
            state.SkipWithError("the members after the many were not read");
        benchmark::DoNotOptimize(request);
    }
    // Reported as bytes per second, which stays about level between the two sizes when reading is
    // linear.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
    state.counters["body_bytes"] = static_cast<double>(body.size());
}
BENCHMARK(BM_ReadManyMembers)->Arg(40000)->Arg(80000)->Unit(benchmark::kMillisecond);

void BM_DigestInfo(benchmark::State& state) {
    // 32 bytes is the length of a SHA-256 digest. The digest and the identifier are prepared
    // outside the loop, so that only the building of the structure is timed.
    const Bytes digest = Pattern(32);
    const std::string oid = PVTools::GetHashOid("SHA256");
    for (auto _ : state) benchmark::DoNotOptimize(SignedDataBuilder::DigestInfo(oid, digest));
}
BENCHMARK(BM_DigestInfo);

void BM_AuthenticatedAttributesSet(benchmark::State& state) {
    const Bytes digest = Pattern(32);
    for (auto _ : state) {
        benchmark::DoNotOptimize(SignedDataBuilder::AuthenticatedAttributesSet(digest));
    }
}
BENCHMARK(BM_AuthenticatedAttributesSet);

void BM_Pkcs7Detached(benchmark::State& state) {
    const Bytes digest = Pattern(32);
    // Filler of the length a 2048-bit RSA key produces; no token takes part in this benchmark.
    const Bytes signature = Pattern(256);
    const std::string oid = PVTools::GetHashOid("SHA256");
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            SignedDataBuilder::Pkcs7Detached(oid, Signer(), digest, signature));
    }
}
BENCHMARK(BM_Pkcs7Detached);

void BM_CmsWithContent(benchmark::State& state) {
    const Bytes content = Pattern(static_cast<std::size_t>(state.range(0)));
    const Bytes signature = Pattern(256);
    const std::string oid = PVTools::GetHashOid("SHA256");
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            SignedDataBuilder::CmsWithContent(oid, Signer(), content, signature));
    }
    // The arguments are content sizes in bytes, 100 << 10 being 102,400 and 700 << 10 being
    // 716,800, so the rate counts content and not the finished structure.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_CmsWithContent)->Arg(100 << 10)->Arg(700 << 10)->Unit(benchmark::kMicrosecond);

void BM_SignerIdentityFromDer(benchmark::State& state) {
    std::string error;
    // Calls FromDer directly, since Signer() would return its kept result and leave no parsing to
    // measure.
    for (auto _ : state) benchmark::DoNotOptimize(SignerIdentity::FromDer(SignerDer(), error));
}
BENCHMARK(BM_SignerIdentityFromDer);

void BM_CertRecord(benchmark::State& state) {
    // One decoder serves all iterations, so its construction is not timed.
    PVX509Decoder decoder;
    const Bytes& der = SignerDer();
    for (auto _ : state)
        benchmark::DoNotOptimize(decoder.GetX509CertDetails(der.data(), der.size()));
}
BENCHMARK(BM_CertRecord)->Unit(benchmark::kMicrosecond);

void BM_CertCard(benchmark::State& state) {
    PVX509Decoder decoder;
    const Bytes& der = SignerDer();
    for (auto _ : state) benchmark::DoNotOptimize(decoder.GetX509CertHTML(der.data(), der.size()));
}
BENCHMARK(BM_CertCard)->Unit(benchmark::kMicrosecond);

// Marks the run as failed with the operation's own text. It does not leave the caller's loop.
void Require(benchmark::State& state, const OpResult& result) {
    if (!result.success) state.SkipWithError(result.text.c_str());
}

// The token's share of a GST signature: the key search and the token hashing and signing the
// text. GenCMSSign is this plus everything the host adds around it.
void BM_TokenSignText(benchmark::State& state) {
    Token& token = TheToken();
    const Bytes content = Pattern(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        // The key is looked up again in each iteration, so the search counts towards the time
        // along with the signature.
        KeyLookup key = token.tokens.GetTokenPvtKey(kKeyId);
        if (!key.found) {
            state.SkipWithError(key.text.c_str());
            // SkipWithError does not end a range-based loop by itself; without the break the code
            // below would sign with a key that was not found.
            break;
        }
        OpResult signature = token.tokens.TokenSignData(key.hKey, content, "SHA256");
        Require(state, signature);
    }
}
BENCHMARK(BM_TokenSignText)->Arg(100 << 10)->Arg(700 << 10)->Unit(benchmark::kMillisecond);

void BM_GenCMSSign(benchmark::State& state) {
    Token& token = TheToken();
    // The signer takes the certificate as Base64 text; encoding it here keeps that cost out of the
    // loop.
    const std::string cert = Codec::Base64Encode(SignerDer());
    const Bytes pattern = Pattern(static_cast<std::size_t>(state.range(0)));
    const std::string text(pattern.begin(), pattern.end());
    for (auto _ : state)
        Require(state,
                token.signer.GenCMSSign(text, "SHA256", {kKeyId, KeyIdBytes(), cert, 0, {}}));
}
BENCHMARK(BM_GenCMSSign)->Arg(100 << 10)->Arg(700 << 10)->Unit(benchmark::kMillisecond);

void BM_GenPkcs7Sign(benchmark::State& state) {
    Token& token = TheToken();
    const std::string cert = Codec::Base64Encode(SignerDer());
    // This path is handed a finished digest in Base64, not the text to hash as in BM_GenCMSSign,
    // so its cost does not depend on a document size.
    const std::string digest = Codec::Base64Encode(Pattern(32));
    for (auto _ : state)
        Require(state,
                token.signer.GenPkcs7Sign(digest, "SHA256", {kKeyId, KeyIdBytes(), cert, 0, {}}));
}
BENCHMARK(BM_GenPkcs7Sign)->Unit(benchmark::kMillisecond);

// The check every signature passes before it is answered: the certificate's public key over the
// PDF path's 77 signed bytes.
void BM_SignatureCheck(benchmark::State& state) {
    Token& token = TheToken();
    const Bytes attributes = SignedDataBuilder::AuthenticatedAttributesSet(Pattern(32));
    KeyLookup key = token.tokens.GetTokenPvtKey(kKeyId);
    // Signed once before the loop, so that the token's work is not timed. The check passes only if
    // signer.der holds the public half of the key found under kKeyId.
    OpResult signature = token.tokens.TokenSignData(key.hKey, attributes, "SHA256");
    Require(state, signature);
    // The signature comes back as Base64 text; if it does not decode, the empty value is passed to
    // the check.
    const Bytes bytes = Codec::Base64Decode(signature.text).value_or(Bytes());
    for (auto _ : state)
        if (!SignatureCheck::VerifiesData(SignerDer(), "SHA256", attributes, bytes))
            state.SkipWithError("the signature does not verify");
}
BENCHMARK(BM_SignatureCheck)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    // Runs first so that the library takes its own flags out of argc and argv.
    benchmark::Initialize(&argc, argv);
    const char* dir = std::getenv("PV_BENCH_TOKEN");
    // An empty variable counts as unset, as it would otherwise make the paths below relative to
    // the working directory.
    if (!dir || !*dir) {
        std::cerr << "pvbench_core: set PV_BENCH_TOKEN to a folder made by "
                     "scripts/make-demo-token.sh\n";
        return 2;
    }
    tokenDir = dir;
    // Must come before the first TheToken() call, since SoftHSM finds its configuration through
    // this variable when it is initialised. The last argument replaces a value already in the
    // environment, so the run uses the token in this folder.
    setenv("SOFTHSM2_CONF", (tokenDir / "softhsm2.conf").c_str(), 1);
    // The host's default level: only milestones and errors reach the log file.
    AppLogLevel = INFO;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
