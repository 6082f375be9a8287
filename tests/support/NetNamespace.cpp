// SPDX-License-Identifier: MIT
#include "NetNamespace.h"

#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <climits>
#include <cstdlib>
#include <string_view>
#include <vector>

namespace {

// Marks the re-executed run, so that it brings loopback up and returns instead of calling unshare
// again without end.
constexpr const char* inside_variable = "METRIVOX_IN_NETNS";

// Empty means no problem. enterOwnNetworkNamespace() fills it and networkNamespaceProblem() hands
// out a reference to the same string.
std::string& problem()
{
    static std::string text;
    return text;
}

// Runs argv, standard output and error to /dev/null; true on exit 0.
bool runQuietly(const std::vector<std::string>& args)
{
    const pid_t pid = ::fork();
    if (pid < 0) {
        return false;
    }
    if (pid == 0) {
        if (std::FILE* null = std::fopen("/dev/null", "w")) {
            ::dup2(::fileno(null), STDOUT_FILENO);
            ::dup2(::fileno(null), STDERR_FILENO);
        }
        std::vector<char*> argv;
        for (const std::string& a : args) {
            argv.push_back(const_cast<char*>(a.c_str()));
        }
        argv.push_back(nullptr);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    int status = 0;
    // A signal can interrupt waitpid, so it is called again until the child's status is in.
    while (::waitpid(pid, &status, 0) < 0) {
    }
    // A tool that is not installed ends the child with 127 and so counts as a failure.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

} // namespace

void enterOwnNetworkNamespace(int argc, char** argv)
{
    const char* inside = std::getenv(inside_variable);
    if (inside != nullptr && std::string_view(inside) == "1") {
        if (!runQuietly({"ip", "link", "set", "lo", "up"})) {
            problem() = "inside the network namespace, `ip link set lo up` failed (is iproute2 "
                        "installed?)";
        }
        return;
    }
    std::string flags;
    for (const char* candidate : {"-n", "-rn"}) {
        // Plain -n needs root, so other users go straight to -rn, which maps them to root in a new
        // user namespace.
        if (std::string_view(candidate) == "-n" && ::geteuid() != 0) {
            continue;
        }
        // A trial run with `true`: after the real exec this process is gone and could not fall
        // back to running the tests here.
        if (runQuietly({"unshare", candidate, "true"})) {
            flags = candidate;
            break;
        }
    }
    if (flags.empty()) {
        problem() = "no network namespace of our own can be made here (`unshare -n` and "
                    "`unshare -rn` failed); the tests that need one are skipped";
        return;
    }
    // readlink adds no terminating null, so its returned length n bounds the string built below.
    std::array<char, PATH_MAX> self{};
    const ssize_t n = ::readlink("/proc/self/exe", self.data(), self.size() - 1);
    if (n <= 0) {
        problem() = "cannot find this program's own path to run it in a network namespace";
        return;
    }
    ::setenv(inside_variable, "1", 1);
    // The "--" keeps the program's own options from being read by unshare.
    std::vector<std::string> args = {"unshare", flags, "--", std::string(self.data(), n)};
    for (int i = 1; i < argc; ++i) {
        args.emplace_back(argv[i]);
    }
    std::vector<char*> exec_argv;
    // These pointers refer into args, which must not change from here until the exec.
    for (std::string& a : args) {
        exec_argv.push_back(a.data());
    }
    exec_argv.push_back(nullptr);
    ::execvp("unshare", exec_argv.data());
    ::unsetenv(inside_variable);
    // Reached only when execvp fails, since on success it does not return.
    problem() = "running this program under unshare failed; the tests that need a network "
                "namespace are skipped";
    return;
}

const std::string& networkNamespaceProblem()
{
    return problem();
}
