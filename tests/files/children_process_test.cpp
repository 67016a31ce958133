// The program's children and their working folders through the real program: ffmpeg of a long
// media_convert ends with the program however it ends (SIGTERM past the grace, SIGKILL), its hidden
// folder in the user's folder goes with the stop or at the next start; a channel sidecar stopped with
// SIGSTOP ends with a program that is killed; and media_convert of a picture pattern names each picture.

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "common/fs.hpp"
#include "common/process.hpp"
#include "files/tool_program.hpp"

namespace nuvra {
namespace children_process {

namespace stdfs = std::filesystem;
using Json = nlohmann::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Generous: these bound a hang on a loaded machine, they do not measure speed.
constexpr auto kPatience = 120s;

void make_video(const stdfs::path& file, const std::string& source) {
    auto made = process::run({"ffmpeg", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i", source, "-c:v",
                              "mpeg4", "-q:v", "5", file.string()},
                             {}, kPatience);
    ASSERT_TRUE(made && made->status.success()) << (made ? made->stderr_text : made.error().display());
}

// Running, as opposed to gone or a zombie waiting for whoever adopted it.
bool process_running(pid_t pid) {
    std::ifstream stat_file(fmt::format("/proc/{}/stat", pid));
    const std::string stat((std::istreambuf_iterator<char>(stat_file)), {});
    const auto after_name = stat.rfind(") ");
    return after_name != std::string::npos && stat.at(after_name + 2) != 'Z';
}

// The processes below `program` whose command line holds `word`.
std::vector<pid_t> children_running(pid_t program, std::string_view word) {
    std::vector<pid_t> found;
    for (const pid_t child : process::descendants(program)) {
        auto command = fs::read_file(fmt::format("/proc/{}/cmdline", child));
        if (command && command->find(word) != std::string::npos) found.push_back(child);
    }
    return found;
}

template <class Condition>
bool eventually(Condition condition) {
    for (const auto deadline = Clock::now() + kPatience; Clock::now() < deadline; std::this_thread::sleep_for(20ms))
        if (condition()) return true;
    return condition();
}

// The hidden working folders of ffmpeg in `folder`.
std::vector<stdfs::path> working_folders(const stdfs::path& folder) {
    std::vector<stdfs::path> found;
    for (const auto& entry : stdfs::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with(".") && name.ends_with(".ffmpeg")) found.push_back(entry.path());
    }
    return found;
}

std::vector<std::string> names_in(const stdfs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : stdfs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    std::ranges::sort(names);
    return names;
}

// A 1 s video of 5 pictures (and one of 12) into frame%d.png: the answer names each picture, in the
// order of its number, the first as the destination, and counts them; no name that holds nothing.
TEST(ChildrenProcess, APicturePatternIsAnsweredWithEachPicture) {
    test::ToolProgram run("children-pattern");
    const struct {
        int pictures;
        std::string folder;
    } cases[] = {{5, "frames"}, {12, "dozen"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pictures);
        const stdfs::path video = run.shop / fmt::format("{}.mp4", c.folder);
        make_video(video, fmt::format("testsrc=size=64x48:rate={}:duration=1", c.pictures));
        const Json answer = run.data_tool({{"operation", "media_convert"},
                                           {"source", video.string()},
                                           {"destination", (run.shop / c.folder / "frame%d.png").string()}});
        ASSERT_EQ(answer["ok"], true) << answer.dump();
        const Json& value = answer["value"];
        std::vector<std::string> expected_names;
        Json expected_files = Json::array();
        for (int i = 1; i <= c.pictures; ++i) {
            expected_names.push_back(fmt::format("frame{}.png", i));
            expected_files.push_back((run.shop / c.folder / expected_names.back()).string());
        }
        EXPECT_EQ(value["count"], c.pictures);
        EXPECT_EQ(value["destination"], (run.shop / c.folder / "frame1.png").string());
        EXPECT_EQ(value["details"], (Json{{"format", nullptr}, {"files", expected_files}}));
        std::vector<std::string> sorted = expected_names;
        std::ranges::sort(sorted);
        EXPECT_EQ(names_in(run.shop / c.folder), sorted);
    }
    // One file under the destination's name is answered as ever.
    const Json single = run.data_tool({{"operation", "media_convert"},
                                       {"source", (run.shop / "frames.mp4").string()},
                                       {"destination", (run.shop / "still" / "clip.webm").string()},
                                       {"format", "webm"}});
    ASSERT_EQ(single["ok"], true) << single.dump();
    EXPECT_EQ(single["value"]["count"], 1);
    EXPECT_EQ(single["value"]["destination"], (run.shop / "still" / "clip.webm").string());
    EXPECT_EQ(single["value"]["details"], (Json{{"format", "webm"}}));
}

// A long conversion to WebM is under way (ffmpeg running, its hidden folder in the user's folder) when the
// program ends: by SIGTERM with the grace running out, or by SIGKILL. No ffmpeg runs on after the end; the
// stop removes the folder, and where the program was killed the next start does.
TEST(ChildrenProcess, FfmpegEndsWithTheProgramAndItsFolderGoes) {
    for (const int end : {SIGTERM, SIGKILL}) {
        SCOPED_TRACE(end == SIGTERM ? "SIGTERM" : "SIGKILL");
        test::ToolProgram run("children-long", {}, {{"NUVRA_DEV_SHUTDOWN_GRACE_MS", "1500"}});
        const stdfs::path video = run.shop / "long.mp4";
        make_video(video, "testsrc2=size=1280x720:rate=10:duration=30");

        std::thread call([&] {
            try {
                (void)run.data_tool({{"operation", "media_convert"},
                                     {"source", video.string()},
                                     {"destination", (run.shop / "long.webm").string()}});
            } catch (const std::exception&) {
                // The program ends before it answers.
            }
        });
        std::vector<pid_t> ffmpeg;
        ASSERT_TRUE(eventually([&] {
            ffmpeg = children_running(run.program.pid(), "ffmpeg");
            return !ffmpeg.empty() && !working_folders(run.shop).empty();
        })) << "no conversion under way";

        if (end == SIGTERM) {
            const auto status = run.program.terminate(kPatience);
            ASSERT_TRUE(status);
            EXPECT_TRUE(eventually([&] { return run.program.log().find("exiting without it") != std::string::npos; }))
                << run.program.log();
        } else {
            run.program.kill_now();
        }
        call.join();
        for (const pid_t pid : ffmpeg) EXPECT_TRUE(eventually([&] { return !process_running(pid); })) << pid;
        if (end == SIGTERM) {
            EXPECT_EQ(working_folders(run.shop), std::vector<stdfs::path>{});
        } else {
            EXPECT_EQ(working_folders(run.shop).size(), 1u);
        }

        test::HeadlessProgram again(run.home.path(), run.cloud.origin());
        EXPECT_EQ(again.call("get_authorized_file_roots")["ok"], true);
        EXPECT_EQ(working_folders(run.shop), std::vector<stdfs::path>{});
        EXPECT_EQ(names_in(run.shop), (std::vector<std::string>{"long.mp4"}));
    }
}

// A bound bot's channel sidecar, stopped with SIGSTOP, while the program is killed: it ends with it, and
// the next start finds no sidecar of the old program left to write what the new one sends.
TEST(ChildrenProcess, AStoppedSidecarEndsWithAKilledProgram) {
    test::TempDir dir;
    const stdfs::path home = stdfs::canonical(dir.path());
    const stdfs::path loopback = home / "loopback";
    stdfs::create_directories(loopback / "dingtalk" / "shop-bot" / "inbox");
    test::LocalCloud cloud;
    const std::vector<process::EnvChange> env{{"NUVRA_CHANNEL_LOOPBACK", loopback.string()},
                                              {"NUVRA_CHANNEL_FAULT", std::nullopt}};
    std::optional<test::HeadlessProgram> program(std::in_place, home, cloud.origin(), env);
    ASSERT_EQ(program->call("save_expert", {{"expert", {{"id", "manager"}, {"name", "店长"}, {"role", "r"},
                                                        {"description", ""}, {"avatarLabel", "店"}, {"status", "ready"}}}})["ok"],
              true);
    ASSERT_EQ(program->call("save_channel_binding",
                            {{"request", {{"expertId", "manager"}, {"channel", "dingtalk"}, {"externalBotId", "shop-bot"},
                                          {"displayName", "shop-bot"}, {"secret", "secret-shop-bot"}}}})["ok"],
              true);
    std::vector<pid_t> sidecars;
    ASSERT_TRUE(eventually([&] {
        sidecars = children_running(program->pid(), "channel-sidecar.py");
        return !sidecars.empty();
    })) << "no channel sidecar";
    for (const pid_t sidecar : sidecars) ASSERT_EQ(::kill(sidecar, SIGSTOP), 0);

    program->kill_now();
    for (const pid_t sidecar : sidecars) EXPECT_TRUE(eventually([&] { return !process_running(sidecar); })) << sidecar;
    program.reset();
    program.emplace(home, cloud.origin(), env);
    EXPECT_EQ(program->call("get_channel_bindings")["ok"], true);
    for (const pid_t sidecar : sidecars) EXPECT_FALSE(process_running(sidecar)) << sidecar;
}

}  // namespace children_process
}  // namespace nuvra
