// SPDX-License-Identifier: MIT
// The program's commands and the C API in one process, both on the one engine of
// libvelm-metrivox.so.0: the plug-in's module is one per process, so while a command runs it
// a C API engine is refused (VMX_ERR_BUSY), and while an engine runs a command does not start.
#include "Cli.h"
#include "velm_metrivox.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <ostream>
#include <streambuf>
#include <string>
#include <utility>
#include <vector>

namespace {

// A stream's text, kept whole; the first time `mark` appears in it, `on_mark` runs on the
// writing thread, outside the lock (it may write here itself). Writers may be several threads
// (the display's writer and the plug-in's device list).
class MarkedText : public std::streambuf
{
  public:
    MarkedText(std::string mark, std::function<void()> on_mark)
        : mark_(std::move(mark)), on_mark_(std::move(on_mark))
    {
    }
    std::string text()
    {
        const std::lock_guard lock(mutex_);
        return text_;
    }

  protected:
    int_type overflow(int_type c) override
    {
        if (traits_type::eq_int_type(c, traits_type::eof())) {
            return traits_type::not_eof(c);
        }
        const char ch = traits_type::to_char_type(c);
        xsputn(&ch, 1);
        return c;
    }
    std::streamsize xsputn(const char* s, std::streamsize n) override
    {
        bool now_marked = false;
        {
            const std::lock_guard lock(mutex_);
            text_.append(s, static_cast<std::size_t>(n));
            if (!marked_ && text_.find(mark_) != std::string::npos) {
                marked_ = true;
                now_marked = true;
            }
        }
        if (now_marked) {
            on_mark_();
        }
        return n;
    }

  private:
    std::mutex mutex_;
    std::string text_;
    std::string mark_;
    std::function<void()> on_mark_;
    bool marked_ = false;
};

struct CommandRun
{
    int code = -1;
    std::string out;
    std::string err;
};

// runCli with the program's name first; `on_start` runs once the command's plug-in has started
// (its device list is written), inside the command's run.
CommandRun runCommand(
    std::vector<std::string> args, std::function<void()> on_start = [] {})
{
    args.insert(args.begin(), "velm-metrivox");
    std::vector<char*> argv;
    for (std::string& a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    const std::string started = "Available Capture Devices are:";
    MarkedText out_text(started, on_start);
    MarkedText err_text(started, on_start);
    std::ostream out(&out_text);
    std::ostream err(&err_text);
    CommandRun run;
    run.code = runCli(static_cast<int>(args.size()), argv.data(), out, err);
    run.out = out_text.text();
    run.err = err_text.text();
    return run;
}

vmx_config monoConfig()
{
    vmx_config c;
    vmx_config_default(&c);
    c.sample_rate = 48000;
    c.channels = 1;
    return c;
}

} // namespace

TEST(LibraryAndCommand, AnEngineIsRefusedWhileACommandRunsThePlugIn)
{
    std::optional<vmx_status> during;
    std::string why;
    const CommandRun run = runCommand({"demo", "--seconds", "1"}, [&] {
        const vmx_config c = monoConfig();
        vmx_engine* engine = nullptr;
        during = vmx_create(&c, &engine);
        why = vmx_last_error(nullptr);
        vmx_destroy(engine);
    });
    EXPECT_EQ(run.code, 0) << run.err;
    ASSERT_TRUE(during.has_value()) << "the demo never started its plug-in: " << run.err;
    EXPECT_EQ(*during, VMX_ERR_BUSY)
        << "vmx_create answered " << vmx_status_name(*during) << " while the demo ran the plug-in";
    EXPECT_NE(why.find("another engine is running in this process"), std::string::npos) << why;

    // The command's end gives the module back.
    const vmx_config c = monoConfig();
    vmx_engine* engine = nullptr;
    EXPECT_EQ(vmx_create(&c, &engine), VMX_OK) << vmx_last_error(nullptr);
    vmx_destroy(engine);
}

TEST(LibraryAndCommand, ACommandDoesNotStartWhileAnEngineRuns)
{
    const vmx_config c = monoConfig();
    vmx_engine* engine = nullptr;
    ASSERT_EQ(vmx_create(&c, &engine), VMX_OK) << vmx_last_error(nullptr);

    bool started = false;
    const CommandRun run = runCommand({"demo", "--seconds", "1"}, [&] { started = true; });
    EXPECT_EQ(run.code, 1);
    EXPECT_FALSE(started) << "the demo ran the plug-in under the engine";
    EXPECT_NE(run.err.find("velm-metrivox: the engine is already running in this process"),
              std::string::npos)
        << run.err;

    // The engine goes on as before: a second of silence runs its steps.
    std::vector<float> silence(48000, 0.0f);
    vmx_result result{};
    EXPECT_EQ(vmx_process(engine, silence.data(), silence.size(), &result), VMX_OK)
        << vmx_last_error(engine);
    EXPECT_GT(result.frames_run, 0u);
    vmx_destroy(engine);

    EXPECT_EQ(runCommand({"--version"}).code, 0);
}
