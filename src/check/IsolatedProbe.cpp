/*
 * Runs a TokenProbe in a forked child and brings its report back to the parent as JSON through a
 * pipe. Run makes the pipe and the child; Child probes, writes and exits without returning;
 * Collect reads in the parent until the child ends or the deadline passes, and hands a late child
 * to Stop. An outcome holds either the parsed report or a sentence that says why there is none.
 * The child's exit status decides whether the text in the pipe is used at all.
 */
#include "check/IsolatedProbe.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <thread>

#include "check/TokenProbe.h"

namespace {

using std::chrono::duration_cast;
using std::chrono::milliseconds;

// How often the child's state is looked at while it works.
constexpr milliseconds kTick{20};

// A pipe may take only part of the text in one write, so the loop goes on from the first byte not
// yet taken. A write that a signal interrupted is tried again.
bool WriteAll(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        ssize_t wrote = write(fd, text.data() + done, text.size() - done);
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) return false;
        done += static_cast<size_t>(wrote);
    }
    return true;
}

// What is in the pipe now; false once it is at its end.
bool ReadAvailable(int fd, std::string& into) {
    char chunk[4096];
    for (;;) {
        // The descriptor must be non-blocking, as Run makes it. Otherwise this read would wait for
        // the child, and Collect could not keep its deadline.
        ssize_t got = read(fd, chunk, sizeof chunk);
        if (got > 0) {
            into.append(chunk, static_cast<size_t>(got));
            continue;
        }
        if (got < 0 && errno == EINTR) continue;
        // Zero means that every write end is closed. An error such as EAGAIN means only that
        // nothing is waiting now, so the pipe still counts as open.
        return got < 0;
    }
}

// Rounds to the nearest tenth and leaves out a zero tenth: 1460 ms gives 15 tenths and "1.5", 4012
// ms gives 40 tenths and "4".
std::string Seconds(milliseconds time) {
    const long tenths = static_cast<long>((time.count() + 50) / 100);
    return std::to_string(tenths / 10) + (tenths % 10 ? "." + std::to_string(tenths % 10) : "");
}

}  // namespace

IsolatedProbe::Outcome IsolatedProbe::Run(const std::string& path, Clock::time_point deadline) {
    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0) return {std::nullopt, "no pipe for the probe"};
    const pid_t child = fork();
    if (child < 0) {
        close(pipeFds[0]);
        close(pipeFds[1]);
        return {std::nullopt, "the probe could not be started"};
    }
    if (child == 0) {
        close(pipeFds[0]);
        Child(path, pipeFds[1]);
    }
    // The parent's copy of the write end must go, or the pipe would never come to its end while
    // the parent reads it.
    close(pipeFds[1]);
    fcntl(pipeFds[0], F_SETFL, O_NONBLOCK);
    Outcome outcome = Collect(child, pipeFds[0], deadline);
    close(pipeFds[0]);
    return outcome;
}

void IsolatedProbe::Child(const std::string& path, int out) {
    const pid_t parent = getppid();
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The death signal is not sent for a parent that died before prctl was called. A changed
    // parent id shows that this happened between the two looks, so the child ends by itself.
    if (getppid() != parent) _exit(1);
    // What a module prints must not reach the launcher's settings or the terminal's report.
    int quiet = open("/dev/null", O_RDWR);
    for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) dup2(quiet, fd);
    // Stays 1 unless the whole report was written, so an exception or a broken pipe reaches
    // Collect as a failure and not as half a report.
    int status = 1;
    try {
        Json probe = TokenProbe().Probe(path);
        // With the replace handler, bytes that are not UTF-8 become replacement characters; the
        // strict default would throw and lose the whole report.
        if (WriteAll(out, probe.dump(-1, ' ', false, Json::error_handler_t::replace))) status = 0;
    } catch (...) {
    }
    // No exit handlers: they belong to the parent.
    _exit(status);
}

IsolatedProbe::Outcome IsolatedProbe::Collect(pid_t child, int in, Clock::time_point deadline) {
    const Clock::time_point started = Clock::now();
    std::string report;
    int status = 0;
    bool open = true;
    for (;;) {
        // A child whose own children keep the pipe open has ended all the same.
        if (waitpid(child, &status, WNOHANG) == child) {
            // The child may have written its last bytes after the previous read, so the pipe is
            // emptied once more before the report is parsed.
            ReadAvailable(in, report);
            break;
        }
        // Reading while the child still works matters for a long report: a full pipe would block
        // the child's write until the deadline.
        if (open) open = ReadAvailable(in, report);
        const Clock::time_point now = Clock::now();
        if (now >= deadline) {
            Stop(child);
            return {std::nullopt, "it did not answer within " +
                                      Seconds(duration_cast<milliseconds>(now - started)) +
                                      " s and was stopped"};
        }
        pollfd ready{in, POLLIN, 0};
        const auto left = duration_cast<milliseconds>(deadline - now);
        // Waiting on the pipe wakes the loop as soon as data comes. Once the pipe is at its end,
        // poll would return at once each time and the loop would spin, so it sleeps instead.
        // Neither wait is longer than a tick or the time left.
        if (open)
            poll(&ready, 1, static_cast<int>(std::min(left, kTick).count()));
        else
            std::this_thread::sleep_for(std::min(left, kTick));
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return {std::nullopt, Ended(status)};
    try {
        return {Json::parse(report), ""};
    } catch (const Json::exception&) {
        return {std::nullopt, "the probe's report could not be read"};
    }
}

// Returns only after waitpid has collected the child, so no zombie stays behind. SIGKILL cannot be
// caught or ignored, which is why the last wait may block.
void IsolatedProbe::Stop(pid_t child) {
    kill(child, SIGTERM);
    const Clock::time_point killAt = Clock::now() + kGrace;
    int status = 0;
    while (Clock::now() < killAt) {
        if (waitpid(child, &status, WNOHANG) == child) return;
        std::this_thread::sleep_for(kTick);
    }
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
}

// Expects a status that Collect has turned down: death by a signal, or an exit status other than
// 0.
std::string IsolatedProbe::Ended(int status) {
    if (WIFSIGNALED(status))
        return "the module crashed the probe (signal " + std::to_string(WTERMSIG(status)) + ")";
    return "the probe ended without a report (exit status " + std::to_string(WEXITSTATUS(status)) +
           ")";
}
