// The browser's side of native-messaging hosts, for timing: starts each command given after a
// "--" with pipes on its standard input and output, sends Ping requests and waits for each
// answer. With several commands, request i goes to every host in turn before request i + 1, so
// that whatever the machine does at a moment lands on all of them alike. Prints one JSON
// object per command, one per line:
//   {"first_answer_ns": <from just before its start to the end of its first answer>,
//    "round_trip_ns": [<from the first byte sent to the last byte read, per timed request>],
//    "answer_bytes": <length of the last answer>, "answer": "<its first 300 bytes>",
//    "exit_status": <the command's exit status after its input was closed>}
//
//   pvbench_client [--requests N] [--frame-bytes N] [--shape NAME] [--ping-first]
//                  [--origin TEXT] [--relay] -- command [args...] [-- command [args...]]...
//
// --frame-bytes makes every timed request body exactly N bytes long:
// {"action":"Ping","text":"xx..."}. With --shape other than "text", the bytes are instead a value
// of a member that no action reads, {"action":"Ping","nonce":"shape","form":...}: "arrays"
// [0,0,...], "strings" ["","",...], "objects" [{"a":0},{"a":0},...] or "nested" [[[...]]].
// --ping-first sends one small Ping and waits for its answer before the timed requests, so that
// they do not include the command's start-up. --origin adds the page's origin to every Ping, as
// the browser's extension adds it to every request.
// --relay lets the caller make the hosts warm before the timed requests, as a browser does
// (a window shown, a signature made): after the start it prints {"pids": [...]}, then for each
// line "I BODY" on standard input sends BODY to host I and prints {"answer": "<the answer>"},
// until a line "go".
#include <fcntl.h>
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

std::string Frame(const std::string& body) {
    std::string frame(4, '\0');
    const auto length = static_cast<std::uint32_t>(body.size());
    for (int i = 0; i < 4; ++i) frame[i] = static_cast<char>((length >> (8 * i)) & 0xFF);
    return frame + body;
}

std::string PingBody(std::size_t frameBytes, const std::string& origin) {
    const std::string head = "{\"action\":\"Ping\",\"text\":\"";
    const std::string tail = origin.empty() ? "\"}" : "\",\"origin\":\"" + origin + "\"}";
    if (frameBytes == 0) return head + "x" + tail;
    if (frameBytes < head.size() + tail.size()) Fail("--frame-bytes is too small for a request");
    return head + std::string(frameBytes - head.size() - tail.size(), 'x') + tail;
}

// A JSON array of `bytes` bytes: the shape's items, then blanks up to the size.
std::string ShapeValue(const std::string& shape, std::size_t bytes) {
    if (bytes < 2) Fail("--frame-bytes is too small for a request");
    if (shape == "nested") {
        const std::size_t levels = bytes / 2;
        return std::string(levels, '[') + std::string(bytes - 2 * levels, ' ') +
               std::string(levels, ']');
    }
    std::string item;
    if (shape == "arrays") {
        item = "0";
    } else if (shape == "strings") {
        item = "\"\"";
    } else if (shape == "objects") {
        item = "{\"a\":0}";
    } else {
        Fail("unknown shape " + shape);
    }
    std::string value = "[";
    if (item.size() + 2 <= bytes) value += item;
    while (value.size() + 1 + item.size() + 1 <= bytes) {
        value += ',';
        value += item;
    }
    value.append(bytes - value.size() - 1, ' ');
    return value + "]";
}

std::string ShapeBody(const std::string& shape, std::size_t frameBytes, const std::string& origin) {
    if (shape == "text" || frameBytes == 0) return PingBody(frameBytes, origin);
    const std::string head = "{\"action\":\"Ping\",\"nonce\":\"shape\",\"form\":";
    if (frameBytes < head.size() + 1) Fail("--frame-bytes is too small for a request");
    return head + ShapeValue(shape, frameBytes - head.size() - 1) + "}";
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

struct Host {
    char** argv = nullptr;
    pid_t pid = 0;
    int toHost = -1;
    int fromHost = -1;
    Clock::time_point started;
    long long firstAnswer = 0;
    std::vector<long long> roundTrips;
    std::string answer;
    int status = 0;
};

long long Since(Clock::time_point from) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - from).count();
}

void Start(Host& host) {
    int toHost[2], fromHost[2];
    if (pipe2(toHost, O_CLOEXEC) != 0 || pipe2(fromHost, O_CLOEXEC) != 0) Fail("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, toHost[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, fromHost[1], STDOUT_FILENO);
    host.started = Clock::now();
    if (posix_spawnp(&host.pid, host.argv[0], &actions, nullptr, host.argv, environ) != 0) {
        Fail(std::string("cannot start ") + host.argv[0]);
    }
    posix_spawn_file_actions_destroy(&actions);
    close(toHost[0]);
    close(fromHost[1]);
    host.toHost = toHost[1];
    host.fromHost = fromHost[0];
}

long long RoundTrip(Host& host, const std::string& frame) {
    const Clock::time_point sent = Clock::now();
    WriteAll(host.toHost, frame.data(), frame.size());
    host.answer = ReadAnswer(host.fromHost);
    const long long elapsed = Since(sent);
    if (host.firstAnswer == 0) host.firstAnswer = Since(host.started);
    return elapsed;
}

// The caller's requests, each to the host it names, until "go".
void Relay(std::vector<Host>& hosts) {
    std::printf("{\"pids\": [");
    for (std::size_t i = 0; i < hosts.size(); ++i) std::printf("%s%d", i ? ", " : "", hosts[i].pid);
    std::printf("]}\n");
    std::fflush(stdout);
    char* line = nullptr;
    std::size_t capacity = 0;
    ssize_t length;
    while ((length = getline(&line, &capacity, stdin)) > 0) {
        std::string text(line, static_cast<std::size_t>(length));
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
        if (text == "go") break;
        const std::size_t space = text.find(' ');
        const std::size_t index = std::strtoul(text.c_str(), nullptr, 10);
        if (space == std::string::npos || index >= hosts.size()) Fail("bad relay line: " + text);
        Host& host = hosts[index];
        const std::string frame = Frame(text.substr(space + 1));
        WriteAll(host.toHost, frame.data(), frame.size());
        host.answer = ReadAnswer(host.fromHost);
        std::printf("{\"answer\": %s}\n", JsonQuoted(host.answer).c_str());
        std::fflush(stdout);
    }
    std::free(line);
}

void Finish(Host& host) {
    close(host.toHost);
    waitpid(host.pid, &host.status, 0);
    close(host.fromHost);
}

void Report(const Host& host) {
    std::printf("{\"first_answer_ns\": %lld, \"round_trip_ns\": [", host.firstAnswer);
    for (std::size_t i = 0; i < host.roundTrips.size(); ++i) {
        std::printf("%s%lld", i ? ", " : "", host.roundTrips[i]);
    }
    std::printf("], \"answer_bytes\": %zu, \"answer\": %s, \"exit_status\": %d}\n",
                host.answer.size(), JsonQuoted(host.answer.substr(0, 300)).c_str(),
                WIFEXITED(host.status) ? WEXITSTATUS(host.status) : 128 + WTERMSIG(host.status));
}

}  // namespace

int main(int argc, char** argv) {
    long requests = 1;
    std::size_t frameBytes = 0;
    bool pingFirst = false;
    std::string shape = "text";
    bool relay = false;
    std::string origin;
    int arg = 1;
    for (; arg < argc && std::strcmp(argv[arg], "--") != 0; ++arg) {
        if (std::strcmp(argv[arg], "--ping-first") == 0) {
            pingFirst = true;
            continue;
        }
        if (std::strcmp(argv[arg], "--relay") == 0) {
            relay = true;
            continue;
        }
        if (arg + 1 >= argc) Fail(std::string("no value for ") + argv[arg]);
        if (std::strcmp(argv[arg], "--requests") == 0) {
            requests = std::atol(argv[++arg]);
        } else if (std::strcmp(argv[arg], "--frame-bytes") == 0) {
            frameBytes = std::strtoull(argv[++arg], nullptr, 10);
        } else if (std::strcmp(argv[arg], "--shape") == 0) {
            shape = argv[++arg];
        } else if (std::strcmp(argv[arg], "--origin") == 0) {
            origin = argv[++arg];
        } else {
            Fail(std::string("unknown option ") + argv[arg]);
        }
    }
    // Each "--" ends the arguments before it and starts a command.
    std::vector<Host> hosts;
    for (; arg < argc; ++arg) {
        if (std::strcmp(argv[arg], "--") != 0) continue;
        argv[arg] = nullptr;
        if (arg + 1 < argc && std::strcmp(argv[arg + 1], "--") != 0) {
            hosts.push_back(Host{});
            hosts.back().argv = argv + arg + 1;
        }
    }
    if (hosts.empty() || requests < 1) {
        Fail(
            "usage: pvbench_client [--requests N] [--frame-bytes N] [--shape NAME] [--ping-first] "
            "[--origin TEXT] [--relay] -- command [args...] [-- command [args...]]...");
    }
    signal(SIGPIPE, SIG_IGN);

    const std::string frame = Frame(ShapeBody(shape, frameBytes, origin));
    const std::string ping = Frame(PingBody(0, origin));
    for (Host& host : hosts) {
        Start(host);
        if (pingFirst) RoundTrip(host, ping);
    }
    if (relay) Relay(hosts);
    for (long i = 0; i < requests; ++i) {
        for (Host& host : hosts) host.roundTrips.push_back(RoundTrip(host, frame));
    }
    for (Host& host : hosts) Finish(host);
    for (const Host& host : hosts) Report(host);
    return 0;
}
