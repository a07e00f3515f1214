// The token's own share of a warm PDF signature, with nothing of the host around it: loads the
// PKCS#11 module, opens a session on the first slot with a token and logs in once. Then, for
// each line "N" on standard input, it times N rounds of what the host asks of the token per
// request (the private-key search with the host's template, then C_SignInit and C_Sign with
// CKM_SHA256_RSA_PKCS over 77 bytes, the size of the signed attributes) and prints the N
// times in nanoseconds on one line.
//
//   pvbench_p11_floor MODULE PIN KEY_ID
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "FloorToken.h"

namespace {
constexpr std::size_t kSignedBytes = 77;
}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: pvbench_p11_floor MODULE PIN KEY_ID\n");
        return 2;
    }
    FloorToken token(argv[1]);
    token.OpenSession();
    token.Login(argv[2]);
    const std::string keyId = argv[3];
    FloorToken::Bytes data(kSignedBytes);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<CK_BYTE>(i * 7 + 1);

    std::string line;
    while (std::getline(std::cin, line)) {
        const long rounds = std::atol(line.c_str());
        std::string out;
        for (long i = 0; i < rounds; ++i) {
            const auto start = std::chrono::steady_clock::now();
            token.SearchAndSign(keyId, data);
            const auto end = std::chrono::steady_clock::now();
            if (i) out += ' ';
            out += std::to_string(
                std::chrono::duration_cast<std::chrono::nanoseconds>(end - start).count());
        }
        std::cout << out << std::endl;
    }
    return 0;
}
