// A shared library that is not a PKCS#11 module. With PVSTUCK_HANG set, opening it never ends:
// it ignores SIGTERM and sleeps, as a maker's module waiting for its service can. It first
// adds its process id to the file that PVSTUCK_RECORD names, so that a test can tell that the
// probe started and then see it gone.

#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <thread>

namespace {

// Bounded, so that a test that fails to end it leaves nothing behind for long.
constexpr std::chrono::seconds kHang{60};

__attribute__((constructor)) void HangWhileOpened() {
    if (std::getenv("PVSTUCK_HANG") == nullptr) return;
    std::signal(SIGTERM, SIG_IGN);
    if (const char* record = std::getenv("PVSTUCK_RECORD"))
        std::ofstream(record, std::ios::app) << getpid() << '\n';
    std::this_thread::sleep_for(kHang);
}

}  // namespace
