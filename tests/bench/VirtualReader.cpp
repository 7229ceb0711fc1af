/*
 * Runs the bench's Python tools as child processes and turns what they print into C++ values.
 * Nearly all bench operations build an argument list and hand it to tool(), which adds the state
 * folder and driver to the environment and turns a nonzero exit into an exception. Beneath it,
 * run() spawns the child and collects both output streams until they close. The object keeps only
 * the folder path and a started flag; the child processes do the rest. The constructor must have
 * made the folder before a command runs, and the destructor stops the bench before deleting it.
 */
#include "VirtualReader.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <stdexcept>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace qwzbench {

namespace {

// A variable that is set but empty counts as unset, so TMPDIR="" still gives the fallback.
std::string envOr(const char* name, const char* fallback)
{
    const char* value = std::getenv(name);
    return value && *value ? value : fallback;
}

// Strips the end only, which is enough to drop the newline after a tool's output; leading blanks
// stay.
std::string trim(std::string s)
{
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' '))
        s.pop_back();
    return s;
}

} // namespace

std::string VirtualReader::toolsDir()
{
    return envOr("QWZ_SOURCE_DIR", QWZ_BENCH_SOURCE_DIR) + "/tools";
}

std::string VirtualReader::readerNamePrefix(int reader)
{
    return "QWZ Virtual Reader " + std::to_string(reader);
}

VirtualReader::Result VirtualReader::run(const std::vector<std::string>& args,
                                         const std::vector<std::string>& extraEnv, const std::string& cwd)
{
    if (args.empty())
        throw std::invalid_argument("VirtualReader::run: no program");
    std::vector<std::string> env;
    // Inherited variables that extraEnv sets again are left out, so the child sees one value for
    // each. The comparison includes the '=': "A=1" replaces "A=2" but leaves "AB=2" alone. Entries
    // must have the form NAME=value; without an '=' the compared length is 0, which matches every
    // inherited entry.
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        bool replaced = false;
        for (const auto& extra : extraEnv)
            replaced = replaced || entry.compare(0, extra.find('=') + 1, extra, 0, extra.find('=') + 1) == 0;
        if (!replaced)
            env.push_back(entry);
    }
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    // argv and envp only point into the strings of args and env, so neither vector may change
    // before the spawn.
    std::vector<char*> argv;
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& e : env)
        envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);

    // Close-on-exec keeps the pipe ends themselves out of the child. The copies that dup2 puts on
    // 1 and 2 lack that flag and survive the exec.
    int out[2];
    int err[2];
    if (pipe2(out, O_CLOEXEC) != 0)
        throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
    if (pipe2(err, O_CLOEXEC) != 0) {
        close(out[0]);
        close(out[1]);
        throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    if (!cwd.empty())
        posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // The parent's write ends must go, or read() would never report end of file and the loop below
    // would not finish.
    close(out[1]);
    close(err[1]);
    // posix_spawnp returns the error number instead of setting errno, hence strerror(rc).
    if (rc != 0) {
        close(out[0]);
        close(err[0]);
        throw std::runtime_error("cannot run " + args[0] + ": " + std::strerror(rc));
    }
    Result result;
    // Both pipes are polled together: draining one to its end first could hang forever with a
    // child blocked on the other, full one.
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    int open = 2;
    while (open > 0) {
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            // A stream closed without pending data may report only POLLHUP, so that also leads to
            // read(), which then returns 0.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            char buf[4096];
            const ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                sinks[i]->append(buf, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                close(fds[i].fd);
                // poll() ignores negative descriptors, so the finished stream drops out while the
                // other goes on.
                fds[i].fd = -1;
                --open;
            }
        }
    }
    // Only has work to do when poll() failed and the loop was left early.
    for (auto& f : fds)
        if (f.fd >= 0)
            close(f.fd);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A child ended by a signal gets 128 plus the signal number, as in a shell: SIGKILL (9) gives
    // 137.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

VirtualReader::VirtualReader()
{
    // mkdtemp overwrites the six X's in place, so the pattern afterwards holds the real folder
    // name.
    std::string pattern = envOr("TMPDIR", "/tmp") + "/qwz-bench-XXXXXX";
    if (!mkdtemp(pattern.data()))
        throw std::runtime_error("VirtualReader: cannot make a state folder: " + std::string(std::strerror(errno)));
    dir = pattern;
}

// The folder goes last because the stop command is still pointed at it. The error_code overload
// keeps a failed removal from throwing out of the destructor.
VirtualReader::~VirtualReader()
{
    try {
        stop();
    } catch (...) {
        // A destructor must not throw; the pids are gone or were never ours.
    }
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

// Returns the tool's stdout untrimmed. On failure its stderr becomes the exception text, or a
// generic message naming the subcommand, args[0], when stderr is empty.
std::string VirtualReader::tool(const std::vector<std::string>& args)
{
    std::vector<std::string> full{"/usr/bin/python3", toolsDir() + "/virtual-reader"};
    full.insert(full.end(), args.begin(), args.end());
    const Result r = run(full, {"VIRTUAL_READER_DIR=" + dir, "VIRTUAL_READER_DRIVER=" QWZ_BENCH_DRIVER});
    if (r.status != 0) {
        std::string message = trim(r.err);
        throw std::runtime_error(message.empty() ? "virtual-reader " + args.at(0) + " failed" : message);
    }
    return r.out;
}

void VirtualReader::start(int readers)
{
    // The bench ends by itself should this process die without stopping it.
    tool({"start", "--readers", std::to_string(readers), "--owner", std::to_string(getpid())});
    // Set only after the tool succeeded, so an instance whose start was refused never sends a
    // stop.
    started = true;
}

void VirtualReader::stop()
{
    if (!started)
        return;
    // Cleared before the call, so that after a failed stop the destructor does not try again.
    started = false;
    tool({"stop"});
}

void VirtualReader::insert(const std::string& image, const std::string& key, int reader, const std::string& fault)
{
    std::vector<std::string> args{"insert", "--image", image, "--reader", std::to_string(reader)};
    if (!key.empty())
        args.insert(args.end(), {"--key", key});
    if (!fault.empty())
        args.insert(args.end(), {"--fault", fault});
    tool(args);
}

void VirtualReader::remove(int reader)
{
    tool({"remove", "--reader", std::to_string(reader)});
}

// Reads two digits at a time: "65920080" gives 65 92 00 80. The newline is trimmed first, and a
// leftover single digit would be ignored.
std::vector<std::uint8_t> VirtualReader::ef(const std::string& fid, int reader)
{
    const std::string hex = trim(tool({"ef", fid, "--reader", std::to_string(reader)}));
    std::vector<std::uint8_t> bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return bytes;
}

// Expects a count followed by pairs of command and status, separated by white space. Comparing the
// count with the pairs read reveals cut-off output; a count of 0 alone gives an empty log.
std::vector<Apdu> VirtualReader::apduLog(int reader)
{
    std::istringstream lines(tool({"apdus", "--reader", std::to_string(reader)}));
    std::size_t count = 0;
    if (!(lines >> count))
        throw std::runtime_error("virtual-reader apdus: no count");
    std::vector<Apdu> log;
    Apdu a;
    while (lines >> a.command >> a.status)
        log.push_back(a);
    if (log.size() != count)
        throw std::runtime_error("virtual-reader apdus: the log does not match its count");
    return log;
}

std::vector<std::string> VirtualReader::apdus(int reader)
{
    std::vector<std::string> commands;
    for (const auto& a : apduLog(reader))
        commands.push_back(a.command);
    return commands;
}

int VirtualReader::addReader()
{
    return std::stoi(tool({"add-reader"}));
}

void VirtualReader::removeReader(int reader)
{
    tool({"remove-reader", "--reader", std::to_string(reader)});
}

// Calls run() directly because making a card needs no bench, which lets it be static. The returned
// paths are put together from the folder name, not checked on disk.
DemoCard VirtualReader::makeDemoCard(const std::string& folder, const std::vector<std::string>& options)
{
    std::vector<std::string> args{"/usr/bin/python3", toolsDir() + "/bench/make-demo-card", "--out", folder};
    args.insert(args.end(), options.begin(), options.end());
    const Result r = run(args);
    if (r.status != 0)
        throw std::runtime_error("make-demo-card failed: " + trim(r.err));
    return {folder + "/card.ddd", folder + "/card-key.pem", folder + "/card-pub.pem"};
}

} // namespace qwzbench
