// The browser's side of a native-messaging host, for timing: starts the command given after
// "--" with pipes on its standard input and output, sends Ping requests one after another and
// waits for each answer. Prints one JSON object:
//   {"first_answer_ns": <from just before the start to the end of the first answer>,
//    "round_trip_ns": [<from the first byte sent to the last byte read, per request>],
//    "answer_bytes": <length of the last answer>, "answer": "<its first 300 bytes>",
//    "exit_status": <the command's exit status after its input was closed>}
//
//   pvbench_client [--requests N] [--frame-bytes N] -- command [args...]
//
// --frame-bytes makes every request body exactly N bytes long: {"action":"Ping","text":"xx..."}.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void Fail(const std::string& text) {
    std::fprintf(stderr, "pvbench_client: %s\n", text.c_str());
    std::exit(2);
}

std::string PingBody(std::size_t frameBytes) {
    const std::string head = "{\"action\":\"Ping\",\"text\":\"";
    const std::string tail = "\"}";
    if (frameBytes == 0) return head + "x" + tail;
    if (frameBytes < head.size() + tail.size()) Fail("--frame-bytes is too small for a request");
    return head + std::string(frameBytes - head.size() - tail.size(), 'x') + tail;
}

void WriteAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t wrote = write(fd, data, size);
        if (wrote < 0) Fail(std::string("write to the host failed: ") + std::strerror(errno));
        data += wrote;
        size -= static_cast<std::size_t>(wrote);
    }
}

bool ReadAll(int fd, char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t got = read(fd, data, size);
        if (got <= 0) return false;
        data += got;
        size -= static_cast<std::size_t>(got);
    }
    return true;
}

std::string ReadAnswer(int fd) {
    unsigned char header[4];
    if (!ReadAll(fd, reinterpret_cast<char*>(header), 4)) Fail("the host closed its output");
    const std::uint32_t length =
        header[0] | header[1] << 8 | header[2] << 16 | static_cast<std::uint32_t>(header[3]) << 24;
    std::string body(length, '\0');
    if (!ReadAll(fd, body.data(), length)) Fail("the host closed its output inside an answer");
    return body;
}

std::string JsonQuoted(const std::string& text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
            out += escaped;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

}  // namespace

int main(int argc, char** argv) {
    long requests = 1;
    std::size_t frameBytes = 0;
    int arg = 1;
    for (; arg < argc && std::strcmp(argv[arg], "--") != 0; ++arg) {
        if (arg + 1 >= argc) Fail(std::string("no value for ") + argv[arg]);
        if (std::strcmp(argv[arg], "--requests") == 0) {
            requests = std::atol(argv[++arg]);
        } else if (std::strcmp(argv[arg], "--frame-bytes") == 0) {
            frameBytes = std::strtoull(argv[++arg], nullptr, 10);
        } else {
            Fail(std::string("unknown option ") + argv[arg]);
        }
    }
    if (arg + 1 >= argc || requests < 1) {
        Fail("usage: pvbench_client [--requests N] [--frame-bytes N] -- command [args...]");
    }
    signal(SIGPIPE, SIG_IGN);

    const std::string body = PingBody(frameBytes);
    std::string frame(4, '\0');
    const auto length = static_cast<std::uint32_t>(body.size());
    for (int i = 0; i < 4; ++i) frame[i] = static_cast<char>((length >> (8 * i)) & 0xFF);
    frame += body;

    int toHost[2], fromHost[2];
    if (pipe(toHost) != 0 || pipe(fromHost) != 0) Fail("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, toHost[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, fromHost[1], STDOUT_FILENO);
    for (int fd : {toHost[0], toHost[1], fromHost[0], fromHost[1]}) {
        posix_spawn_file_actions_addclose(&actions, fd);
    }

    const Clock::time_point start = Clock::now();
    pid_t pid = 0;
    if (posix_spawnp(&pid, argv[arg + 1], &actions, nullptr, argv + arg + 1, environ) != 0) {
        Fail(std::string("cannot start ") + argv[arg + 1]);
    }
    close(toHost[0]);
    close(fromHost[1]);

    std::vector<long long> roundTrips;
    long long firstAnswer = 0;
    std::string answer;
    for (long i = 0; i < requests; ++i) {
        const Clock::time_point sent = Clock::now();
        WriteAll(toHost[1], frame.data(), frame.size());
        answer = ReadAnswer(fromHost[0]);
        const Clock::time_point answered = Clock::now();
        roundTrips.push_back(
            std::chrono::duration_cast<std::chrono::nanoseconds>(answered - sent).count());
        if (i == 0) {
            firstAnswer =
                std::chrono::duration_cast<std::chrono::nanoseconds>(answered - start).count();
        }
    }
    close(toHost[1]);
    int status = 0;
    waitpid(pid, &status, 0);
    close(fromHost[0]);

    std::printf("{\"first_answer_ns\": %lld, \"round_trip_ns\": [", firstAnswer);
    for (std::size_t i = 0; i < roundTrips.size(); ++i) {
        std::printf("%s%lld", i ? ", " : "", roundTrips[i]);
    }
    std::printf("], \"answer_bytes\": %zu, \"answer\": %s, \"exit_status\": %d}\n", answer.size(),
                JsonQuoted(answer.substr(0, 300)).c_str(),
                WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
    return 0;
}
