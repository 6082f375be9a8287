// SPDX-License-Identifier: MIT
#include "DeviceChoice.h"

#include "VelmMetrivoxPlugIn.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <string>

// Turns the text a user gives for a device into one listed name, and gets the lists of names from
// this process or from a fresh child. What ties the functions together is the order of the list:
// names are printed counted from 1, and a number given by the user is read as that same position.
// The child is this program run again with the `devices` argument, and its "N: NAME" output is
// parsed back into names. Nothing is kept between calls, so a number only has meaning against the
// list it was read from.
extern char** environ;

namespace {

std::string lower(std::string_view text)
{
    std::string out(text);
    // Taken as unsigned char because std::tolower is undefined for negative values, which the
    // bytes of a non-ASCII name can be.
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

} // namespace

std::vector<std::string> captureDeviceNames(const AlcApi& api)
{
    std::vector<std::string> names;
    const ALCchar* list = api.alcGetString(api.context, nullptr, ALC_CAPTURE_DEVICE_SPECIFIER);
    // Names one after another, each ended by a NUL, the list by a second NUL.
    for (const ALCchar* at = list; at != nullptr && *at != '\0'; at += std::strlen(at) + 1) {
        names.emplace_back(at);
    }
    return names;
}

CaptureDevices probeCaptureDevices(const AlcApi& api)
{
    CaptureDevices devices;
    for (std::string& name : captureDeviceNames(api)) {
        ALCdevice* device =
            api.alcCaptureOpenDevice(api.context, name.c_str(), velm::capture_frequency,
                                     AL_FORMAT_STEREO16, velm::capture_device_frames);
        const bool opens =
            device != nullptr && api.alcGetError(api.context, device) == ALC_NO_ERROR;
        if (device != nullptr) {
            api.alcCaptureCloseDevice(api.context, device);
        }
        (opens ? devices.openable : devices.unopenable).push_back(std::move(name));
    }
    return devices;
}

DeviceMatch matchDevice(std::string_view wanted, const std::vector<std::string>& names)
{
    DeviceMatch match;
    std::size_t number = 0;
    const char* end = wanted.data() + wanted.size();
    const auto [ptr, ec] = std::from_chars(wanted.data(), end, number);
    if (!wanted.empty() && ec == std::errc{} && ptr == end) {
        if (number >= 1 && number <= names.size()) {
            match.kind = DeviceMatch::Kind::found;
            match.name = names[number - 1];
        } else {
            match.kind = DeviceMatch::Kind::not_listed;
        }
        return match;
    }
    const std::string want = lower(wanted);
    std::vector<std::size_t> parts;
    for (std::size_t i = 0; i < names.size(); ++i) {
        const std::string name = lower(names[i]);
        if (name == want) {
            match.kind = DeviceMatch::Kind::found; // a whole name wins over parts of others
            match.name = names[i];
            return match;
        }
        if (!want.empty() && name.find(want) != std::string::npos) {
            parts.push_back(i);
        }
    }
    if (parts.size() == 1) {
        match.kind = DeviceMatch::Kind::found;
        match.name = names[parts[0]];
    } else if (parts.size() > 1) {
        match.kind = DeviceMatch::Kind::ambiguous;
        for (std::size_t i : parts) {
            match.matches.push_back(fmt::format("{}: {}", i + 1, names[i]));
        }
    }
    return match;
}

std::string numberedDevices(const std::vector<std::string>& names)
{
    std::string out;
    for (std::size_t i = 0; i < names.size(); ++i) {
        out += fmt::format("{}: {}\n", i + 1, names[i]);
    }
    return out;
}

std::vector<std::string> devicesFromChildProcess()
{
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
        return {};
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    std::string self = "/proc/self/exe";
    std::string name = "velm-metrivox";
    std::string command = "devices";
    char* argv[] = {name.data(), command.data(), nullptr};
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, self.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[1]);
    std::string out;
    if (rc == 0) {
        char buffer[4096];
        for (;;) {
            // The read answers 0 only when no write end is open any more, which is why the parent
            // closed its own copy first.
            const ssize_t n = ::read(pipe_fds[0], buffer, sizeof buffer);
            if (n > 0) {
                out.append(buffer, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                break;
            }
        }
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
    ::close(pipe_fds[0]);
    // "N: NAME" lines, numbered from 1.
    std::vector<std::string> names;
    std::size_t at = 0;
    while (at < out.size()) {
        std::size_t end = out.find('\n', at);
        if (end == std::string::npos) {
            end = out.size();
        }
        const std::string line = out.substr(at, end - at);
        // Only a line with the next expected number is taken: after two names it must start with
        // "3: ". Other lines are skipped and do not advance the count.
        const std::string prefix = std::to_string(names.size() + 1) + ": ";
        if (line.rfind(prefix, 0) == 0) {
            names.push_back(line.substr(prefix.size()));
        }
        at = end + 1;
    }
    return names;
}
