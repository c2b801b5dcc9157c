// korva-detect run as a user runs it: its records against the detector's
// own results on the same frames, and its exit status on bad input.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/videoio.hpp>

#include "DetectorTestUtil.h"
#include "TestTempDir.h"
#include "korva/KorvaCustomWD.h"

namespace {

namespace fs = std::filesystem;

const std::string kDemoModel = KORVA_SOURCE_DIR "/assets/models/Korva_WeaponDetection(GPU)_1.0";
const std::string kDemoVideo = KORVA_SOURCE_DIR "/assets/videos/AK47 Glock.mp4";
using korva::test::ModelDir;
using korva::test::RandomFrame;
using korva::test::TempDir;
using korva::test::WriteFile;

std::string ReadText(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

struct ToolResult {
    int exitCode = -1;
    std::string err;
};

struct RunLimits {
    long fileSizeBytes = -1;             // > 0: writes past this size fail, as on a full disk
    std::function<void(pid_t)> started;  // called with the running tool's process id
};

ToolResult RunTool(const std::vector<std::string>& args, const fs::path& dir, const RunLimits& limits = {}) {
    const fs::path err = dir / "stderr.txt";
    std::vector<std::string> argv = {KORVA_DETECT_EXE};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv;
    for (std::string& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int in = ::open("/dev/null", O_RDONLY);
        const int out = ::open("/dev/null", O_WRONLY);
        const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(in, 0);
        ::dup2(out, 1);
        ::dup2(e, 2);
        if (limits.fileSizeBytes > 0) {
            std::signal(SIGXFSZ, SIG_IGN);
            const rlimit size{static_cast<rlim_t>(limits.fileSizeBytes), static_cast<rlim_t>(limits.fileSizeBytes)};
            ::setrlimit(RLIMIT_FSIZE, &size);
        }
        ::execv(cargv[0], cargv.data());
        ::_exit(127);
    }
    ToolResult r;
    if (pid < 0) return r;
    if (limits.started) limits.started(pid);
    int status = 0;
    ::waitpid(pid, &status, 0);
    r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.err = ReadText(err);
    return r;
}

// Every file under `dir` with its content.
std::map<fs::path, std::string> Snapshot(const fs::path& dir) {
    std::map<fs::path, std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        if (fs::is_symlink(e.symlink_status())) {
            files[e.path()] = "-> " + fs::read_symlink(e.path()).string();
        } else if (e.is_regular_file()) {
            files[e.path()] = ReadText(e.path());
        }
    }
    return files;
}

// Detections of one JSON Lines record, as text the test can compare.
struct Record {
    std::string status;
    std::vector<std::string> detections;  // "class_id class confidence x y w h"
};
using Records = std::map<std::pair<std::string, long>, Record>;

Records ParseJsonLines(const std::string& text) {
    static const std::regex head(R"re(^\{"source":"([^"]*)","frame":(\d+),.*"status":"(\w+)")re");
    static const std::regex det(
        R"re(\{"class_id":(\d+),"class":"([^"]*)","confidence":([0-9.e-]+),"box":\[(-?\d+),(-?\d+),(-?\d+),(-?\d+)\]\})re");
    Records records;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        std::smatch m;
        if (!std::regex_search(line, m, head)) {
            ADD_FAILURE() << "unexpected record: " << line;
            continue;
        }
        Record& r = records[{m[1].str(), std::stol(m[2].str())}];
        r.status = m[3].str();
        for (std::sregex_iterator it(line.begin(), line.end(), det), end; it != end; ++it) {
            const std::smatch& d = *it;
            // The confidence must read back as the very float the detector returned.
            const float confidence = std::strtof(d[3].str().c_str(), nullptr);
            r.detections.push_back(d[1].str() + " " + d[2].str() + " " + std::to_string(korva::test::Bits(confidence)) +
                                   " " + d[4].str() + " " + d[5].str() + " " + d[6].str() + " " + d[7].str());
        }
    }
    return records;
}

std::vector<std::string> Expected(const std::vector<CustomObject>& objects) {
    std::vector<std::string> out;
    for (const CustomObject& o : objects) {
        out.push_back(std::to_string(o.classId) + " " + o.textA + " " + std::to_string(korva::test::Bits(o.confidence)) +
                      " " + std::to_string(o.box.x) + " " + std::to_string(o.box.y) + " " +
                      std::to_string(o.box.width) + " " + std::to_string(o.box.height));
    }
    return out;
}

void ExpectNoPartFiles(const fs::path& dir) {
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        EXPECT_EQ(e.path().filename().string().find(".part."), std::string::npos) << e.path();
    }
}

// ---- Good input: records equal RunInference on the same frames ---------------

struct Source {
    std::string name;                 // expected source name; empty: the only one there is
    std::string argument;             // relative to the temp folder
    std::vector<std::string> images;  // files read in order (empty: a video)
    std::string video;                // the video file, when not `argument` itself
};

struct GoodCase {
    std::string name;
    std::string model;
    float threshold;
    int maxFrames;  // 0: all
    std::function<std::vector<Source>(const fs::path&)> make;
};

void WriteNoise(const fs::path& p, cv::Size size, unsigned seed) {
    ASSERT_TRUE(cv::imwrite(p.string(), RandomFrame(size, CV_8UC3, seed)));
}

std::vector<Source> OneImage(const fs::path& t) {
    WriteNoise(t / "scene.png", {200, 150}, 1);
    return {{"scene", "scene.png", {"scene.png"}, ""}};
}

std::vector<Source> Folder(const fs::path& t) {
    fs::create_directories(t / "shots");
    WriteNoise(t / "shots" / "b.png", {320, 240}, 2);
    WriteNoise(t / "shots" / "a.jpg", {97, 211}, 3);
    WriteNoise(t / "shots" / "c.bmp", {640, 48}, 4);
    WriteFile(t / "shots" / "notes.txt", "not an image");
    return {{"shots", "shots", {"shots/a.jpg", "shots/b.png", "shots/c.bmp"}, ""}};
}

std::vector<Source> TwoSources(const fs::path& t) {
    std::vector<Source> s = Folder(t);
    WriteNoise(t / "door.png", {160, 120}, 5);
    s.push_back({"door", "door.png", {"door.png"}, ""});
    // Same file name elsewhere: a name and an annotated file of its own.
    fs::create_directories(t / "yard");
    WriteNoise(t / "yard" / "door.png", {130, 140}, 6);
    s.push_back({"door_2", "yard/door.png", {"yard/door.png"}, ""});
    return s;
}

std::vector<Source> DemoVideo(const fs::path&) { return {{"AK47 Glock", kDemoVideo, {}, kDemoVideo}}; }

// A URL goes through the stream path (FFmpeg reads file:// as it reads rtsp://).
std::vector<Source> StreamUrl(const fs::path&) { return {{"", "file://" + kDemoVideo, {}, kDemoVideo}}; }

class DetectToolGoodInput : public testing::TestWithParam<GoodCase> {};

TEST_P(DetectToolGoodInput, RecordsEqualTheDetectorsResults) {
    const GoodCase& c = GetParam();
    TempDir tmp;
    const std::vector<Source> sources = c.make(tmp.path());
    std::vector<std::string> args = {"--model", c.model, "--conf", std::to_string(c.threshold), "-q",
                                     "--jsonl", (tmp.path() / "out.jsonl").string(), "--out-dir",
                                     (tmp.path() / "annotated").string()};
    if (c.maxFrames > 0) args.insert(args.end(), {"--max-frames", std::to_string(c.maxFrames)});
    for (const Source& s : sources) {
        const bool asGiven = fs::path(s.argument).is_absolute() || s.argument.find("://") != std::string::npos;
        args.push_back(asGiven ? s.argument : (tmp.path() / s.argument).string());
    }
    const ToolResult run = RunTool(args, tmp.path());
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const Records records = ParseJsonLines(ReadText(tmp.path() / "out.jsonl"));

    KorvaCustomWD detector;
    std::string labelMap;
    ASSERT_TRUE(detector.Initialize(c.model, c.threshold, labelMap)) << detector.LastError();
    std::size_t expectedRecords = 0;
    std::size_t detections = 0;
    for (Source s : sources) {
        if (s.name.empty() && !records.empty()) s.name = records.begin()->first.first;
        std::vector<cv::Mat> frames;
        if (s.images.empty()) {
            cv::VideoCapture video(s.video);
            for (cv::Mat f; static_cast<int>(frames.size()) < c.maxFrames && video.read(f);) frames.push_back(f.clone());
        } else {
            for (const std::string& f : s.images) frames.push_back(cv::imread((tmp.path() / f).string()));
        }
        for (std::size_t i = 0; i < frames.size(); ++i) {
            ASSERT_FALSE(frames[i].empty());
            const auto found = records.find({s.name, static_cast<long>(i)});
            ASSERT_NE(found, records.end()) << s.name << " frame " << i;
            EXPECT_EQ(found->second.status, "inspected");
            const std::vector<std::string> expected = Expected(detector.RunInference(frames[i], s.name));
            EXPECT_EQ(found->second.detections, expected) << s.name << " frame " << i;
            detections += expected.size();
            // The annotated copy keeps the frame's size.
            if (!s.images.empty()) {
                const fs::path image(s.images[i]);
                const fs::path out = tmp.path() / "annotated" /
                                     (s.argument == s.images[0] ? fs::path(s.name + image.extension().string())
                                                                : fs::path(s.name) / image.filename());
                EXPECT_EQ(cv::imread(out.string()).size(), frames[i].size()) << out;
            }
        }
        if (s.images.empty() && s.argument == s.video) {
            cv::VideoCapture annotated((tmp.path() / "annotated" / (s.name + ".mp4")).string());
            ASSERT_TRUE(annotated.isOpened());
            EXPECT_EQ(annotated.get(cv::CAP_PROP_FRAME_COUNT), c.maxFrames);
            EXPECT_EQ(annotated.get(cv::CAP_PROP_FRAME_WIDTH), frames[0].cols);
            EXPECT_EQ(annotated.get(cv::CAP_PROP_FRAME_HEIGHT), frames[0].rows);
            EXPECT_EQ(annotated.get(cv::CAP_PROP_FPS), cv::VideoCapture(s.video).get(cv::CAP_PROP_FPS));
        }
        expectedRecords += frames.size();
    }
    EXPECT_EQ(records.size(), expectedRecords);
    EXPECT_GT(detections, 0u) << "no detection at all: the comparison saw nothing";
    ExpectNoPartFiles(tmp.path());
}

INSTANTIATE_TEST_SUITE_P(
    Sources, DetectToolGoodInput,
    testing::Values(GoodCase{"Image", ModelDir("v8_nc3"), 0.3f, 0, OneImage},
                    GoodCase{"Folder", ModelDir("v8_nc3"), 0.3f, 0, Folder},
                    GoodCase{"SeveralSourcesAtOnce", ModelDir("v5_nc3"), 0.3f, 0, TwoSources},
                    GoodCase{"DemoVideo", kDemoModel, 0.5f, 4, DemoVideo},
                    GoodCase{"StreamUrl", ModelDir("v8_nc3"), 0.3f, 3, StreamUrl}),
    [](const testing::TestParamInfo<GoodCase>& info) { return info.param.name; });

// ---- Bad input: a message, a documented status, nothing half-written --------

// A host's plug-in folder holding only a link to the library: ONNX Runtime
// is still found beside the library's real file, and the summary says so.
TEST(DetectToolPlugin, ThroughALinkStillFindsOnnxRuntime) {
    if (!korva::test::OnnxRuntimeExpected()) GTEST_SKIP() << "ONNX Runtime is not beside the build";
    TempDir tmp;
    fs::create_directories(tmp.path() / "plugins");
    const fs::path link = tmp.path() / "plugins" / fs::path(KORVA_PLUGIN_FILE).filename();
    std::error_code ec;
    fs::create_symlink(KORVA_PLUGIN_FILE, link, ec);
    if (ec) GTEST_SKIP() << "no symbolic links here: " << ec.message();
    WriteNoise(tmp.path() / "good.png", {120, 90}, 9);
    const ToolResult run = RunTool({"--model", ModelDir("v8_nc3"), "-q", "--plugin", link.string(), "--summary-json",
                                    (tmp.path() / "summary.json").string(), (tmp.path() / "good.png").string()},
                                   tmp.path());
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const std::string summary = ReadText(tmp.path() / "summary.json");
    EXPECT_NE(summary.find("\"engine\":\"onnxruntime"), std::string::npos) << summary;
}

struct BadCase {
    std::string name;
    // Prepares the temp folder and returns the arguments after the model's.
    std::function<std::vector<std::string>(const fs::path&)> args;
    int exitCode;
    std::string word;       // expected on standard error
    int records;            // lines in the JSON Lines file; -1: no file (the run stopped)
};

std::vector<std::string> With(const fs::path& t, std::vector<std::string> extra) {
    WriteNoise(t / "good.png", {120, 90}, 9);
    std::vector<std::string> args = {"--model", ModelDir("v8_nc3"), "-q", "--jsonl", (t / "out.jsonl").string()};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
}

class DetectToolBadInput : public testing::TestWithParam<BadCase> {};

TEST_P(DetectToolBadInput, ReportsAndExitsWithItsStatus) {
    const BadCase& c = GetParam();
    TempDir tmp;
    WriteFile(tmp.path() / "file.txt", "a plain file");
    const ToolResult run = RunTool(c.args(tmp.path()), tmp.path());
    EXPECT_EQ(run.exitCode, c.exitCode) << run.err;
    EXPECT_EQ(run.err.find('\x1b'), std::string::npos) << "a control character reached the terminal";
    // One line of ours names the fault (OpenCV and FFmpeg may add their own).
    const std::size_t line = run.err.find("korva-detect: error: ");
    ASSERT_NE(line, std::string::npos) << run.err;
    EXPECT_NE(run.err.substr(line, run.err.find('\n', line) - line).find(c.word), std::string::npos) << run.err;
    const fs::path jsonl = tmp.path() / "out.jsonl";
    EXPECT_EQ(fs::exists(jsonl), c.records >= 0);
    if (c.records >= 0) {
        const std::string text = ReadText(jsonl);
        EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), c.records) << text;
    }
    ExpectNoPartFiles(tmp.path());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DetectToolBadInput,
    testing::Values(
        BadCase{"MissingSource", [](const fs::path& t) { return With(t, {(t / "gone.mp4").string()}); }, 1,
                "gone.mp4 does not exist", 0},
        BadCase{"UndecodableImage",
                [](const fs::path& t) {
                    WriteFile(t / "broken.png", "\x89PNG not really");
                    return With(t, {(t / "broken.png").string()});
                },
                1, "cannot decode image", 0},
        BadCase{"UndecodableVideo",
                [](const fs::path& t) {
                    WriteFile(t / "broken.mp4", std::string(4096, 'x'));
                    return With(t, {(t / "broken.mp4").string()});
                },
                1, "broken.mp4", 0},
        BadCase{"FolderWithoutImages",
                [](const fs::path& t) {
                    fs::create_directories(t / "empty");
                    return With(t, {(t / "empty").string()});
                },
                1, "holds no image", 0},
        BadCase{"BrokenImageInFolder",
                [](const fs::path& t) {
                    fs::create_directories(t / "shots");
                    WriteNoise(t / "shots" / "a.png", {64, 48}, 7);
                    WriteFile(t / "shots" / "b.png", "not a png");
                    return With(t, {(t / "shots").string()});
                },
                1, "shots: cannot decode image", 2},
        BadCase{"OneBrokenAmongGood",
                [](const fs::path& t) { return With(t, {(t / "good.png").string(), (t / "gone.png").string()}); },
                1, "gone.png does not exist", 1},
        BadCase{"MissingModelFolder",
                [](const fs::path& t) {
                    auto a = With(t, {(t / "good.png").string()});
                    a[1] = (t / "no-model").string();
                    return a;
                },
                4, "does not exist", -1},
        BadCase{"LabelsDisagreeWithModel",
                [](const fs::path& t) {
                    fs::create_directories(t / "model");
                    fs::copy_file(ModelDir("v8_nc3") + "/model.onnx", t / "model" / "model.onnx");
                    WriteFile(t / "model" / "labels.txt", "only\ntwo\n");
                    auto a = With(t, {(t / "good.png").string()});
                    a[1] = (t / "model").string();
                    return a;
                },
                4, "refused model folder", -1},
        BadCase{"OutputFolderUnderAFile",
                [](const fs::path& t) { return With(t, {"-o", (t / "file.txt" / "out").string(), (t / "good.png").string()}); },
                5, "cannot create output folder", -1},
        BadCase{"RecordsUnderAFile",
                [](const fs::path& t) {
                    auto a = With(t, {(t / "good.png").string()});
                    a[4] = (t / "file.txt" / "out.jsonl").string();
                    return a;
                },
                5, "cannot write", -1},
        BadCase{"MissingPlugin",
                [](const fs::path& t) { return With(t, {"--plugin", (t / "none.so").string(), (t / "good.png").string()}); },
                3, "not found", -1},
        BadCase{"NotAPlugin",
                [](const fs::path& t) { return With(t, {"--plugin", (t / "file.txt").string(), (t / "good.png").string()}); },
                3, "cannot load the detector library", -1},
        BadCase{"UnknownClass",
                [](const fs::path& t) { return With(t, {"--classes", "rifle,bazooka", (t / "good.png").string()}); },
                2, "unknown class 'bazooka'", -1},
        BadCase{"ClassThresholdOfNoClass",
                [](const fs::path& t) { return With(t, {"--class-threshold", "bazooka=0.8", (t / "good.png").string()}); },
                2, "no class named 'bazooka'", -1},
        BadCase{"ZoneOfACameraNotASource",
                [](const fs::path& t) { return With(t, {"--zone", "nocam=0,0,1,0,1,1", (t / "good.png").string()}); },
                2, "camera 'nocam', which is none of the sources (good)", -1},
        BadCase{"MaskOfACameraNotASource",
                [](const fs::path& t) { return With(t, {"--mask", "good.png=0,0,1,0,1,1", (t / "good.png").string()}); },
                2, "--mask names camera 'good.png'", -1},
        BadCase{"UnknownSetting",
                [](const fs::path& t) { return With(t, {"--set", "no_such_key=1", (t / "good.png").string()}); },
                2, "'no_such_key': unknown key", -1},
        // Taken at the load (read-only entries are skipped there), refused by name when applied live.
        BadCase{"ReadOnlySettingRefusedLive",
                [](const fs::path& t) { return With(t, {"--set", "input_size=320", (t / "good.png").string()}); },
                2, "refused the setting input_size: read-only", -1},
        BadCase{"FrameTooLargeForTheDetector",
                [](const fs::path& t) {
                    EXPECT_TRUE(cv::imwrite((t / "strip.png").string(), cv::Mat(1, 16385, CV_8UC3, cv::Scalar::all(9))));
                    return With(t, {(t / "strip.png").string()});
                },
                1, "strip: frame not inspected", 1},
        BadCase{"ThresholdOutOfRange",
                [](const fs::path& t) { return With(t, {"--conf", "1.5", (t / "good.png").string()}); }, 2,
                "from 0 to 1", -1},
        BadCase{"NoSource", [](const fs::path& t) { return With(t, {}); }, 2, "no source given", -1},
        BadCase{"ControlCharactersInANameEscaped",
                [](const fs::path& t) { return With(t, {(t / "gone\x1b[2J\r.png").string()}); }, 1,
                "gone\\u001b[2J\\r.png does not exist", 0}),
    [](const testing::TestParamInfo<BadCase>& info) { return info.param.name; });

// ---- Paths: no output over an input, another output or a user's file ---------

// The line of ours that holds `word`, or npos.
bool ErrorLineHas(const std::string& err, const std::string& word) {
    for (std::size_t line = err.find("korva-detect: error: "); line != std::string::npos;
         line = err.find("korva-detect: error: ", line + 1)) {
        if (err.substr(line, err.find('\n', line) - line).find(word) != std::string::npos) return true;
    }
    return false;
}

struct PathCase {
    std::string name;
    // Prepares the temp folder, which holds in/clip.mp4, in/good.png and
    // model/ (a copy of a test model), and returns the arguments after the
    // model's.
    std::function<std::vector<std::string>(const fs::path&)> args;
    int exitCode;
    std::string word;                  // in our error line; empty: none looked for
    std::vector<std::string> changes;  // files the run may create or change; every other file stays as it was
    long fileSizeBytes;                // > 0: writing past this size fails, as on a full disk
};

class DetectToolPaths : public testing::TestWithParam<PathCase> {};

TEST_P(DetectToolPaths, LeavesEveryOtherFileAsItWas) {
    const PathCase& c = GetParam();
    TempDir tmp;
    const fs::path& t = tmp.path();
    fs::create_directories(t / "in");
    fs::create_directories(t / "out");
    fs::copy_file(kDemoVideo, t / "in" / "clip.mp4");
    WriteNoise(t / "in" / "good.png", {120, 90}, 9);
    fs::copy(ModelDir("v8_nc3"), t / "model");
    WriteFile(t / "stderr.txt", "");
    std::vector<std::string> args = {"--model", (t / "model").string(), "-q"};
    const std::vector<std::string> extra = c.args(t);
    args.insert(args.end(), extra.begin(), extra.end());
    const std::map<fs::path, std::string> before = Snapshot(t);

    RunLimits limits;
    limits.fileSizeBytes = c.fileSizeBytes;
    const ToolResult run = RunTool(args, t, limits);
    EXPECT_EQ(run.exitCode, c.exitCode) << run.err;
    if (!c.word.empty()) {
        EXPECT_TRUE(ErrorLineHas(run.err, c.word)) << run.err;
    }

    std::map<fs::path, std::string> after = Snapshot(t);
    after.erase(t / "stderr.txt");
    for (const std::string& changed : c.changes) {
        EXPECT_EQ(after.count(t / changed), 1u) << changed << " was not written";
        after.erase(t / changed);
    }
    for (const auto& [path, content] : before) {
        if (path == t / "stderr.txt" || std::count(c.changes.begin(), c.changes.end(), fs::relative(path, t).string())) {
            continue;
        }
        const auto found = after.find(path);
        if (found == after.end()) {
            ADD_FAILURE() << path << " is gone";
            continue;
        }
        EXPECT_TRUE(found->second == content) << path << " was changed";
        after.erase(found);
    }
    for (const auto& left : after) ADD_FAILURE() << left.first << " was written";
}

std::vector<std::string> Paths(const fs::path& t, const std::vector<std::string>& relative) {
    std::vector<std::string> out;
    for (const std::string& r : relative) out.push_back(r[0] == '-' ? r : (t / r).string());
    return out;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DetectToolPaths,
    testing::Values(
        PathCase{"RecordsOverTheirSource", [](const fs::path& t) { return Paths(t, {"--jsonl", "in/clip.mp4", "in/clip.mp4"}); },
                 2, "is input video", {}, -1},
        PathCase{"AnnotatedCopyOverAnotherSource",
                 [](const fs::path& t) {
                     fs::copy_file(t / "in" / "clip.mp4", t / "out" / "clip.mp4");
                     return Paths(t, {"-o", "out", "in/clip.mp4", "out/clip.mp4"});
                 },
                 2, "annotated video", {}, -1},
        PathCase{"RecordsAndCsvInOneFile",
                 [](const fs::path& t) { return Paths(t, {"--jsonl", "F", "--csv", "F", "in/good.png"}); }, 2,
                 "CSV output", {}, -1},
        PathCase{"RecordsThroughALinkToTheSource",
                 [](const fs::path& t) {
                     fs::create_symlink(t / "in" / "clip.mp4", t / "out" / "link.jsonl");
                     return Paths(t, {"--jsonl", "out/link.jsonl", "in/clip.mp4"});
                 },
                 2, "is input video", {}, -1},
        PathCase{"RecordsOverAHardLinkToTheSource",
                 [](const fs::path& t) {
                     fs::create_hard_link(t / "in" / "clip.mp4", t / "out" / "hard.jsonl");
                     return Paths(t, {"--jsonl", "out/hard.jsonl", "in/clip.mp4"});
                 },
                 2, "is input video", {}, -1},
        PathCase{"SummaryOverAModelFile",
                 [](const fs::path& t) { return Paths(t, {"--summary-json", "model/../model/labels.txt", "in/good.png"}); },
                 2, "model file", {}, -1},
        PathCase{"AnnotatedImagesOverTheirFolder",
                 [](const fs::path& t) { return Paths(t, {"-o", ".", "in"}); }, 2, "annotated image", {}, -1},
        PathCase{"UsersTemporaryVideoKept",
                 [](const fs::path& t) {
                     WriteFile(t / "out" / "clip.part.mp4", "the user's own file");
                     return Paths(t, {"-o", "out", "--max-frames=2", "in/clip.mp4"});
                 },
                 2, "clip.part.mp4", {}, -1},
        PathCase{"UsersTemporaryRecordsKept",
                 [](const fs::path& t) {
                     WriteFile(t / "out" / "records.part.jsonl", "the user's own file");
                     return Paths(t, {"--jsonl", "out/records.jsonl", "in/good.png"});
                 },
                 2, "records.part.jsonl", {}, -1},
        PathCase{"LinkAtTheWriteProbeLeftAlone",
                 [](const fs::path& t) {
                     WriteFile(t / "victim.txt", "not to be truncated");
                     fs::create_symlink(t / "victim.txt", t / "out" / ".korva-detect-write-check");
                     return Paths(t, {"-o", "out", "in/good.png"});
                 },
                 0, "", {"out/good.png"}, -1},
        PathCase{"DiskFullWhileWritingTheVideo",
                 [](const fs::path& t) { return Paths(t, {"-o", "out", "--max-frames=8", "in/clip.mp4"}); }, 5,
                 "annotated video", {"out/clip.part.mp4"}, 64 << 10}),
    [](const testing::TestParamInfo<PathCase>& info) { return info.param.name; });

// ---- Streams: Motion-JPEG over HTTP from a loopback server ----------------------

struct Serve {
    enum Kind { kImage, kRaw, kStall, kFlood } kind;
    std::string bytes;
};

// A picture named in the case table; encoded only when the test runs, so
// listing the tests runs no codec (TSan builds list them at build time,
// without the suppressions of the run).
std::string Jpeg(unsigned seed) { return "\x01jpeg:" + std::to_string(seed) + "\x01"; }

// `bytes` with each Jpeg() mark replaced by the encoded picture.
std::string WithPictures(std::string bytes) {
    for (std::size_t at = bytes.find("\x01jpeg:"); at != std::string::npos; at = bytes.find("\x01jpeg:", at)) {
        const std::size_t end = bytes.find('\x01', at + 1);
        const unsigned seed = static_cast<unsigned>(std::stoul(bytes.substr(at + 6, end - at - 6)));
        std::vector<unsigned char> encoded;
        EXPECT_TRUE(cv::imencode(".jpg", RandomFrame({160, 120}, CV_8UC3, seed), encoded));
        bytes.replace(at, end + 1 - at, std::string(encoded.begin(), encoded.end()));
        at += encoded.size();
    }
    return bytes;
}

Serve Frame(const std::string& jpeg) { return {Serve::kImage, jpeg}; }
Serve Raw(const std::string& bytes) { return {Serve::kRaw, bytes}; }

// Serves one connection: the response head, then the script. A stall holds
// the connection open until the client closes it (or 20 s pass); a flood
// sends bytes until the client goes (at most 128 MiB).
class MjpegServer {
public:
    explicit MjpegServer(std::vector<Serve> script) : script_(std::move(script)) {
        listen_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (::bind(listen_, reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(listen_, 1) != 0 ||
            ::getsockname(listen_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
            ADD_FAILURE() << "no loopback server";
        }
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { Run(); });
    }
    ~MjpegServer() {
        done_ = true;
        thread_.join();
        ::close(listen_);
    }
    int Port() const { return port_; }
    // Waits until the script reaches a stall; false when it never does.
    bool WaitStalling() {
        std::unique_lock<std::mutex> lock(mutex_);
        return stalled_.wait_for(lock, std::chrono::seconds(60), [this] { return stalling_; });
    }
    // Whether the client closed the connection during a stall or flood.
    bool ClosedByClient() const { return closedByClient_; }
    // The request head the client sent (read once the client is done).
    std::string Request() {
        std::lock_guard<std::mutex> lock(mutex_);
        return request_;
    }

private:
    bool WaitFor(int fd, short events, int seconds) {
        for (int slice = 0; slice < seconds * 10 && !done_; ++slice) {
            pollfd p{fd, events, 0};
            if (::poll(&p, 1, 100) > 0) return true;
        }
        return false;
    }
    bool SendAll(int fd, const std::string& bytes) {
        for (std::size_t sent = 0; sent < bytes.size();) {
            if (!WaitFor(fd, POLLOUT, 20)) return false;
            const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) return false;
            sent += static_cast<std::size_t>(n);
        }
        return true;
    }
    void Run() {
        if (!WaitFor(listen_, POLLIN, 60)) return;
        const int fd = ::accept(listen_, nullptr, nullptr);
        if (fd < 0) return;
        std::string request;
        char chunk[4096];
        while (request.find("\r\n\r\n") == std::string::npos && WaitFor(fd, POLLIN, 20)) {
            const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
            if (n <= 0) break;
            request.append(chunk, static_cast<std::size_t>(n));
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            request_ = request;
        }
        bool open = SendAll(fd, "HTTP/1.0 200 OK\r\nContent-Type: multipart/x-mixed-replace; boundary=frame\r\n\r\n");
        for (const Serve& step : script_) {
            if (!open) break;
            if (step.kind == Serve::kImage) {
                open = SendAll(fd, "--frame\r\nContent-Type: image/jpeg\r\nContent-Length: " +
                                       std::to_string(step.bytes.size()) + "\r\n\r\n" + step.bytes + "\r\n");
            } else if (step.kind == Serve::kRaw) {
                open = SendAll(fd, step.bytes);
            } else if (step.kind == Serve::kStall) {
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    stalling_ = true;
                }
                stalled_.notify_all();
                if (WaitFor(fd, POLLIN, 20)) closedByClient_ = ::recv(fd, chunk, sizeof chunk, 0) <= 0;
                break;
            } else {
                const std::string flood(1 << 20, 'x');
                for (int i = 0; i < 128 && open; ++i) open = SendAll(fd, flood);
                closedByClient_ = !open;
                break;
            }
        }
        ::close(fd);
    }

    std::vector<Serve> script_;
    int listen_ = -1;
    int port_ = 0;
    std::thread thread_;
    std::atomic<bool> done_{false};
    std::atomic<bool> closedByClient_{false};
    std::mutex mutex_;
    std::condition_variable stalled_;
    bool stalling_ = false;
    std::string request_;
};

struct StreamCase {
    std::string name;
    std::vector<Serve> script;
    std::vector<std::string> options;
    bool interrupt;  // Ctrl+C once the server stalls
    int exitCode;
    std::string word;  // in our error line; empty: none looked for
    int records;       // lines in the JSON Lines file; -1: any number
};

class DetectToolStreams : public testing::TestWithParam<StreamCase> {};

TEST_P(DetectToolStreams, EndsWithItsStatus) {
    const StreamCase& c = GetParam();
    TempDir tmp;
    std::vector<Serve> script = c.script;
    for (Serve& part : script) part.bytes = WithPictures(part.bytes);
    MjpegServer server(std::move(script));
    const std::string port = std::to_string(server.Port());
    // A password with an unencoded '/' and '#': it must show nowhere.
    const std::string url = "http://admin:s3cr/et#PW@127.0.0.1:" + port + "/live";
    std::vector<std::string> args = {"--model", ModelDir("v8_nc3"), "--jsonl", (tmp.path() / "out.jsonl").string()};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.push_back(url);
    std::thread interrupter;
    RunLimits limits;
    if (c.interrupt) {
        limits.started = [&](pid_t pid) {
            interrupter = std::thread([&server, pid] {
                if (server.WaitStalling()) ::kill(pid, SIGINT);
            });
        };
    }
    const ToolResult run = RunTool(args, tmp.path(), limits);
    if (interrupter.joinable()) interrupter.join();
    EXPECT_EQ(run.exitCode, c.exitCode) << run.err;
    if (!c.word.empty()) {
        EXPECT_TRUE(ErrorLineHas(run.err, c.word)) << run.err;
    }
    EXPECT_EQ(run.err.find("s3cr"), std::string::npos) << run.err;
    // The credentials went to the server alone, whole ("admin:s3cr/et#PW").
    EXPECT_NE(server.Request().find("\r\nAuthorization: Basic YWRtaW46czNjci9ldCNQVw==\r\n"), std::string::npos)
        << server.Request();
    EXPECT_NE(run.err.find("source 127.0.0.1_" + port + "_live (stream)"), std::string::npos) << run.err;
    if (c.records >= 0) {
        const std::string text = ReadText(tmp.path() / "out.jsonl");
        EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), c.records) << text;
    }
    if (c.interrupt) {
        EXPECT_TRUE(server.ClosedByClient()) << "Ctrl+C waited for the stalled stream";
    }
}

const Serve kStall{Serve::kStall, ""};
const Serve kFlood{Serve::kFlood, ""};

INSTANTIATE_TEST_SUITE_P(
    Cases, DetectToolStreams,
    testing::Values(
        StreamCase{"ImagesWithoutLengthThenClose",
                   {Raw("--frame\r\nContent-Type: image/jpeg\r\n\r\n" + Jpeg(1) + "\r\n"),
                    Raw("--frame\r\nContent-Type: image/jpeg\r\n\r\n" + Jpeg(2) + "\r\n--frame--\r\n")},
                   {}, false, 0, "", 2},
        StreamCase{"CorruptImageIsAFailedFrame", {Frame(Jpeg(1)), Frame("\xff\xd8 not a picture"), Frame(Jpeg(2))}, {},
                   false, 1, "cannot decode part 2", 3},
        StreamCase{"ImageAnnouncedOverTheBound",
                   {Frame(Jpeg(1)), Raw("--frame\r\nContent-Type: image/jpeg\r\nContent-Length: 999999999999\r\n\r\n"),
                    kFlood},
                   {}, false, 1, "MiB bound", 1},
        StreamCase{"ImageWithoutLengthOverTheBound",
                   {Frame(Jpeg(1)), Raw("--frame\r\nContent-Type: image/jpeg\r\n\r\n"), kFlood}, {}, false, 1,
                   "MiB bound", 1},
        StreamCase{"StallEndsTheSourceAsFailed", {Frame(Jpeg(1)), Frame(Jpeg(2)), Frame(Jpeg(3)), kStall},
                   {"--stall-timeout", "0.5"}, false, 1, "stalled", 3},
        StreamCase{"CtrlCDuringAStall", {Frame(Jpeg(1)), Frame(Jpeg(2)), Frame(Jpeg(3)), kStall}, {}, true, 130, "",
                   -1}),
    [](const testing::TestParamInfo<StreamCase>& info) { return info.param.name; });

}  // namespace
