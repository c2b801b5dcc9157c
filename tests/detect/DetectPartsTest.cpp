// The parts of korva-detect that decide something on their own: option
// parsing, source naming, record text, settings, percentiles, contrast.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include <opencv2/core.hpp>

#include "Annotation.h"
#include "DetectorSetup.h"
#include "FrameRecord.h"
#include "Options.h"
#include "Progress.h"
#include "Sources.h"
#include "Summary.h"
#include "TestTempDir.h"

namespace {

using namespace korva::detect;

// ---- Options -------------------------------------------------------------------

struct OptionCase {
    std::string name;
    std::vector<std::string> args;
    std::string error;  // empty: parses
    std::function<bool(const Options&)> check;
};

class OptionsTest : public testing::TestWithParam<OptionCase> {};

TEST_P(OptionsTest, ReadsTheCommandLineOrSaysWhatIsWrong) {
    const OptionCase& c = GetParam();
    std::vector<const char*> argv = {"korva-detect"};
    for (const std::string& a : c.args) argv.push_back(a.c_str());
    Options o;
    std::string error;
    const bool ok = ParseOptions(static_cast<int>(argv.size()), argv.data(), o, error);
    if (c.error.empty()) {
        ASSERT_TRUE(ok) << error;
        EXPECT_TRUE(c.check(o));
    } else {
        EXPECT_FALSE(ok);
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
    }
}

const auto kAny = [](const Options&) { return true; };

INSTANTIATE_TEST_SUITE_P(
    Table, OptionsTest,
    testing::Values(
        OptionCase{"Minimal", {"-m", "M", "v.mp4"}, "",
                   [](const Options& o) {
                       return o.modelFolder == "M" && o.sources == std::vector<std::string>{"v.mp4"} &&
                              o.confidence == 0.5f && o.nmsIou < 0 && o.maxFrames < 0;
                   }},
        OptionCase{"InlineValuesAndLists",
                   {"--model=M", "--conf=0.25", "--nms", "0.6", "--classes", "rifle,,0", "--max-frames=7",
                    "--set", "a=b=c", "x", "--", "-dash.png"},
                   "",
                   [](const Options& o) {
                       return o.confidence == 0.25f && o.nmsIou == 0.6 &&
                              o.classes == std::vector<std::string>{"rifle", "0"} && o.maxFrames == 7 &&
                              o.settings.size() == 1 && o.settings[0].first == "a" &&
                              o.settings[0].second == "b=c" &&
                              o.sources == std::vector<std::string>{"x", "-dash.png"};
                   }},
        OptionCase{"HelpNeedsNothingElse", {"--help"}, "", [](const Options& o) { return o.help; }},
        OptionCase{"ConfAboveOne", {"-m", "M", "--conf", "1.01", "x"}, "from 0 to 1", kAny},
        OptionCase{"ConfNotANumber", {"-m", "M", "--conf", "0.5x", "x"}, "from 0 to 1", kAny},
        OptionCase{"NmsNan", {"-m", "M", "--nms", "nan", "x"}, "from 0 to 1", kAny},
        OptionCase{"MaxFramesZero", {"-m", "M", "--max-frames", "0", "x"}, ">= 1", kAny},
        OptionCase{"ThreadsNegative", {"-m", "M", "--threads", "-2", "x"}, ">= 1", kAny},
        OptionCase{"MissingValue", {"-m", "M", "x", "--jsonl"}, "needs a value", kAny},
        OptionCase{"FlagWithValue", {"-m", "M", "--quiet=1", "x"}, "takes no value", kAny},
        OptionCase{"Unknown", {"-m", "M", "--frobnicate", "x"}, "unknown option --frobnicate", kAny},
        OptionCase{"SetWithoutKey", {"-m", "M", "--set", "=1", "x"}, "KEY=VALUE", kAny},
        OptionCase{"AlarmRules",
                   {"-m", "M", "--class-threshold", "knife=0.8", "--class-off=rifle", "--zone",
                    "0,0,1,0,1,1", "--mask", "cam=0,0,0.5,0,0.5,0.5", "--confirm", "3/5", "x"},
                   "",
                   [](const Options& o) {
                       const std::vector<std::tuple<std::string, std::string, std::vector<double>>> want = {
                           {"class_threshold", "knife", {0.8}},
                           {"class_enabled", "rifle", {0.0}},
                           {"zone_include", "*", {0, 0, 1, 0, 1, 1}},
                           {"zone_exclude", "cam", {0, 0, 0.5, 0, 0.5, 0.5}},
                           {"confirm_frames", "*", {3, 5}}};
                       if (o.rules.size() != want.size()) return false;
                       for (std::size_t i = 0; i < want.size(); ++i) {
                           if (std::tie(o.rules[i].key, o.rules[i].subject, o.rules[i].numbers) != want[i]) {
                               return false;
                           }
                       }
                       return true;
                   }},
        OptionCase{"ClassThresholdWithoutClass", {"-m", "M", "--class-threshold", "0.8", "x"}, "CLASS=X", kAny},
        OptionCase{"ZoneNotNumbers", {"-m", "M", "--zone", "0,0,a", "x"}, "x0,y0,x1,y1", kAny},
        OptionCase{"ConfirmOneNumber", {"-m", "M", "--confirm", "3", "x"}, "K/N", kAny},
        OptionCase{"NoModel", {"x"}, "no model folder", kAny},
        OptionCase{"StallTimeout", {"-m", "M", "--stall-timeout", "0.5", "x"}, "",
                   [](const Options& o) { return o.stallSeconds == 0.5; }},
        OptionCase{"StallTimeoutZero", {"-m", "M", "--stall-timeout=0", "x"}, "more than 0", kAny},
        OptionCase{"TwoOnStdout", {"-m", "M", "--jsonl", "-", "--csv", "-", "x"}, "standard output", kAny}),
    [](const testing::TestParamInfo<OptionCase>& info) { return info.param.name; });

// ---- Sources ------------------------------------------------------------------

struct SourceCase {
    std::string name;
    std::string argument;  // "@" stands for the temp folder
    bool ok;
    SourceKind kind;
    std::string sourceName;
};

class ClassifySourceTest : public testing::TestWithParam<SourceCase> {};

TEST_P(ClassifySourceTest, NamesWhatItIs) {
    const SourceCase& c = GetParam();
    korva::test::TempDir tmp;
    korva::test::WriteFile(tmp.path() / "clip.MKV", "x");
    korva::test::WriteFile(tmp.path() / "shot.JPeG", "x");
    std::filesystem::create_directories(tmp.path() / "yard");
    std::string argument = c.argument;
    if (argument[0] == '@') argument = tmp.path().string() + argument.substr(1);
    SourceEntry entry;
    std::string error;
    ASSERT_EQ(ClassifySource(argument, entry, error), c.ok) << error;
    if (!c.ok) {
        EXPECT_NE(error.find("does not exist"), std::string::npos) << error;
        return;
    }
    EXPECT_EQ(entry.kind, c.kind);
    EXPECT_EQ(entry.name, c.sourceName);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ClassifySourceTest,
    testing::Values(
        SourceCase{"CameraIndex", "0", true, SourceKind::kCamera, "camera0"},
        SourceCase{"StreamWithoutCredentials", "rtsp://user:secret@10.0.0.5:554/live/ch1?tok=abc", true,
                   SourceKind::kStream, "10.0.0.5_554_live_ch1"},
        SourceCase{"HttpStream", "http://cam.local/mjpg", true, SourceKind::kStream, "cam.local_mjpg"},
        // Credentials end at the last '@', whatever the password holds.
        SourceCase{"PasswordWithHashAndSlash", "rtsp://admin:s3cr/et#PW@127.0.0.1:9/live", true,
                   SourceKind::kStream, "127.0.0.1_9_live"},
        SourceCase{"PasswordWithHashOnly", "rtsp://admin:s3cr#et@10.0.0.5/live?x=1", true, SourceKind::kStream,
                   "10.0.0.5_live"},
        SourceCase{"PasswordWithQuestionMark", "http://u:a?b@[::1]:8080/v", true, SourceKind::kStream, "1_8080_v"},
        SourceCase{"VideoAnyCase", "@/clip.MKV", true, SourceKind::kVideoFile, "clip"},
        SourceCase{"ImageAnyCase", "@/shot.JPeG", true, SourceKind::kImage, "shot"},
        SourceCase{"FolderTrailingSlash", "@/yard/", true, SourceKind::kImageFolder, "yard"},
        SourceCase{"Missing", "@/nothing.mp4", false, SourceKind::kVideoFile, ""}),
    [](const testing::TestParamInfo<SourceCase>& info) { return info.param.name; });

TEST(SourceNames, RepeatsBecomeUnique) {
    std::vector<SourceEntry> entries(4);
    const char* names[] = {"a", "a", "a_2", "b"};
    for (std::size_t i = 0; i < entries.size(); ++i) entries[i].name = names[i];
    MakeNamesUnique(entries);
    std::vector<std::string> got;
    for (const SourceEntry& s : entries) got.push_back(s.name);
    EXPECT_EQ(got, (std::vector<std::string>{"a", "a_2", "a_2_2", "b"}));
}

// ---- Record text ----------------------------------------------------------------

TEST(RecordText, JsonLineHasTheDocumentedFields) {
    FrameRecord r;
    r.source = "gate \"A\"\\1";
    r.index = 12;
    r.timestampMs = 480.0;
    r.width = 1280;
    r.height = 720;
    r.latencyMs = 31.25;
    r.detections = {{1, "rifle", 0.9f, {10, 20, 30, 40}}, {0, "hand\ngun", 0.5f, {0, 0, 5, 6}}};
    EXPECT_EQ(FormatJsonLine(r),
              "{\"source\":\"gate \\\"A\\\"\\\\1\",\"frame\":12,\"timestamp_ms\":480.000,\"width\":1280,"
              "\"height\":720,\"status\":\"inspected\",\"latency_ms\":31.250,\"detections\":["
              "{\"class_id\":1,\"class\":\"rifle\",\"confidence\":0.9,\"box\":[10,20,30,40]},"
              "{\"class_id\":0,\"class\":\"hand\\ngun\",\"confidence\":0.5,\"box\":[0,0,5,6]}]}\n");
    r.status = FrameStatus::kFailed;
    r.reason = "cannot decode image x.png";
    r.detections.clear();
    r.timestampMs = -1.0;
    r.file = "x.png";
    EXPECT_EQ(FormatJsonLine(r),
              "{\"source\":\"gate \\\"A\\\"\\\\1\",\"frame\":12,\"timestamp_ms\":null,\"file\":\"x.png\","
              "\"width\":1280,\"height\":720,\"status\":\"failed\",\"reason\":\"cannot decode image x.png\","
              "\"detections\":[]}\n");
}

TEST(RecordText, ConfidenceReadsBackExactly) {
    for (float f : {0.9f, 0.1f, 1.0f, 0.0f, 0.30000001f, 1e-7f, 0.948291f, 0.6666667f}) {
        EXPECT_EQ(std::strtof(ShortestFloat(f).c_str(), nullptr), f) << ShortestFloat(f);
    }
    EXPECT_EQ(JsonString(std::string("\x01\x7f", 2)), "\"\\u0001\\u007f\"");
}

TEST(RecordText, CsvQuotesAndKeepsFramesWithoutDetections) {
    FrameRecord r;
    r.source = "cam,1";
    r.index = 3;
    r.timestampMs = 120.0;
    EXPECT_EQ(FormatCsvRows(r), "\"cam,1\",3,120.000,,inspected,,,,,,,,\r\n");
    r.detections = {{2, "knife \"big\"", 0.75f, {1, 2, 3, 4}}};
    EXPECT_EQ(FormatCsvRows(r), "\"cam,1\",3,120.000,,inspected,2,\"knife \"\"big\"\"\",0.75,1,2,3,4,\r\n");
}

// ---- Settings and classes ---------------------------------------------------------

struct SettingCase {
    std::string name;
    std::vector<SettingRequest> requests;
    std::function<void(CustomParams&)> detectorEdits;  // what the detector does after the write
    std::vector<std::string> unapplied;                 // words, one per unapplied request
};

CustomParams ReportedRecord() {
    CustomParams p;
    ValueListEntry nms;
    nms.textA = "nms_iou_threshold";
    nms.wideValues = {0.45};
    p.valueListEntries.push_back(nms);
    FlagEntry engine;
    engine.textA = "engine";
    engine.textB = "auto";
    p.flagEntries.push_back(engine);
    return p;
}

class SettingsTest : public testing::TestWithParam<SettingCase> {};

TEST_P(SettingsTest, ReportsWhatTheDetectorDidNotApply) {
    const SettingCase& c = GetParam();
    CustomParams record = ReportedRecord();
    std::string error;
    ASSERT_TRUE(WriteRequests(c.requests, record, error)) << error;
    c.detectorEdits(record);
    const std::vector<std::string> lines = UnappliedRequests(c.requests, record);
    ASSERT_EQ(lines.size(), c.unapplied.size());
    for (std::size_t i = 0; i < lines.size(); ++i) {
        EXPECT_NE(lines[i].find(c.unapplied[i]), std::string::npos) << lines[i];
    }
}

const auto kKeeps = [](CustomParams&) {};
// A detector that forgets every key it does not know and resets the rest.
const auto kResets = [](CustomParams& p) { p = ReportedRecord(); };

INSTANTIATE_TEST_SUITE_P(
    Table, SettingsTest,
    testing::Values(
        SettingCase{"Applied", {{"nms_iou_threshold", "0.3", false}, {"engine", "opencv", true}}, kKeeps, {}},
        SettingCase{"EngineReportedWithDetail", {{"engine", "onnxruntime", true}},
                    [](CustomParams& p) { p.flagEntries[0].textB = "onnxruntime 1.31.1"; }, {}},
        SettingCase{"EngineFellBack", {{"engine", "onnxruntime", true}},
                    [](CustomParams& p) { p.flagEntries[0].textB = "opencv: onnxruntime not found"; },
                    {"it reports 'opencv: onnxruntime not found'"}},
        SettingCase{"Reset", {{"nms_iou_threshold", "0.3", false}}, kResets, {"it reports 0.45"}},
        SettingCase{"UnknownKey", {{"intra_op_threads", "2", false}}, kResets, {"no setting 'intra_op_threads'"}},
        SettingCase{"TextLine", {{"engine_t", "opencv", true}},
                    [](CustomParams& p) {
                        EXPECT_EQ(p.texts, std::vector<std::string>{"engine_t=opencv"});
                        p.texts = {"model=m.onnx", "engine_t=opencv (onnxruntime not found)"};
                    },
                    {}},
        SettingCase{"TextLineNotApplied", {{"engine_t", "onnxruntime", true}},
                    [](CustomParams& p) { p.texts = {"engine_t=opencv"}; }, {"it reports 'opencv'"}}),
    [](const testing::TestParamInfo<SettingCase>& info) { return info.param.name; });

TEST(Settings, ValueEntriesTakeNumbersOrText) {
    CustomParams record = ReportedRecord();
    ValueListEntry engine;  // a detector may report a text setting as a value entry
    engine.textA = "engine_v";
    engine.textB = "auto";
    record.valueListEntries.push_back(engine);
    std::string error;
    EXPECT_FALSE(WriteRequests({{"nms_iou_threshold", "high", false}}, record, error));
    EXPECT_NE(error.find("takes a number"), std::string::npos) << error;
    const std::vector<SettingRequest> asked = {{"engine_v", "opencv", true}};
    ASSERT_TRUE(WriteRequests(asked, record, error)) << error;
    EXPECT_TRUE(UnappliedRequests(asked, record).empty());
    record.valueListEntries.back().textB = "auto";
    ASSERT_EQ(UnappliedRequests(asked, record).size(), 1u);
    EXPECT_NE(UnappliedRequests(asked, record)[0].find("it reports 'auto'"), std::string::npos);
}

TEST(Settings, EmptyResultCodeTellsRefusedFromFailed) {
    // Only the code decides: every kind, whatever its reason says.
    const std::pair<KorvaErrorCode, FrameStatus> table[] = {
        {KorvaErrorCode::kNone, FrameStatus::kInspected},
        {KorvaErrorCode::kNoModel, FrameStatus::kRefused},
        {KorvaErrorCode::kBadFrame, FrameStatus::kRefused},
        {KorvaErrorCode::kFrameTooLarge, FrameStatus::kRefused},
        {KorvaErrorCode::kInferenceFailed, FrameStatus::kFailed},
        {KorvaErrorCode::kOutOfMemory, FrameStatus::kFailed},
        {KorvaErrorCode::kInternal, FrameStatus::kFailed},
        {static_cast<KorvaErrorCode>(99), FrameStatus::kFailed},
    };
    for (const auto& [code, status] : table) EXPECT_EQ(StatusFromCode(code), status) << KorvaErrorCodeName(code);
}

TEST(Classes, ByNameOrIdAndUnknownRefused) {
    const std::vector<std::string> names = SplitLabelMap("handgun,rifle,knife");
    std::vector<bool> keep;
    std::string error;
    ASSERT_TRUE(ResolveClasses({"knife", "0"}, names, keep, error)) << error;
    EXPECT_EQ(keep, (std::vector<bool>{true, false, true}));
    ASSERT_TRUE(ResolveClasses({}, names, keep, error));
    EXPECT_EQ(keep, (std::vector<bool>{true, true, true}));
    for (const char* bad : {"3", "1.5", "-1", "Rifle"}) {
        EXPECT_FALSE(ResolveClasses({bad}, names, keep, error)) << bad;
        EXPECT_NE(error.find("handgun, rifle, knife"), std::string::npos) << error;
    }
}

// ---- Summary and progress ------------------------------------------------------------

struct PercentileCase {
    std::vector<double> values;
    double fraction;
    double expected;
};

class PercentileTest : public testing::TestWithParam<PercentileCase> {};

TEST_P(PercentileTest, IsTheNearestRank) {
    EXPECT_EQ(Percentile(GetParam().values, GetParam().fraction), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Table, PercentileTest,
                         testing::Values(PercentileCase{{}, 0.5, 0.0}, PercentileCase{{7}, 0.95, 7},
                                         PercentileCase{{4, 1, 3, 2}, 0.5, 2},
                                         PercentileCase{{5, 1, 4, 2, 3}, 0.5, 3},
                                         PercentileCase{{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 100}, 0.95, 19},
                                         PercentileCase{{3, 1, 2}, 0.0, 1}, PercentileCase{{3, 1, 2}, 1.0, 3}));

TEST(Summary, CountsEveryStatusAndClass) {
    std::vector<SourceSummary> sources(2);
    sources[0].name = "a";
    sources[1].name = "b";
    RunStats stats(sources);
    FrameRecord r;
    r.latencyMs = 10.0;
    r.detections = {{0, "handgun", 0.9f, {}}, {1, "rifle", 0.8f, {}}};
    stats.Add(0, r);
    r.detections = {{0, "handgun", 0.7f, {}}};
    r.latencyMs = 30.0;
    stats.Add(1, r);
    r.status = FrameStatus::kRefused;
    r.detections.clear();
    stats.Add(1, r);
    r.status = FrameStatus::kFailed;
    stats.Add(1, r);
    stats.SetState(1, RunState::kFailed, "stopped at frame 3 of 9");
    Summary s = stats.Make(2.0);
    EXPECT_EQ(s.frames, 4);
    EXPECT_EQ(s.inspected, 2);
    EXPECT_EQ(s.refused, 1);
    EXPECT_EQ(s.failed, 1);
    EXPECT_EQ(s.detections, 3);
    EXPECT_EQ(s.perClass, (std::map<std::string, std::int64_t>{{"handgun", 2}, {"rifle", 1}}));
    EXPECT_EQ(s.fps, 2.0);
    EXPECT_EQ(s.latencyP50Ms, 10.0);  // refused and failed frames carry no latency
    EXPECT_EQ(s.latencyP95Ms, 30.0);
    EXPECT_EQ(s.sources[1].state, RunState::kFailed);
    EXPECT_NE(FormatSummaryJson(s).find("\"error\":\"stopped at frame 3 of 9\""), std::string::npos);
    // A name that would drive the terminal is shown escaped, as in JSON.
    s.sources[1].name = "b\x1b]0;title\x07\n";
    s.engine = "opencv: onnxruntime not found (\x1b[2J)";  // the library's reason, also escaped
    EXPECT_NE(FormatSummaryJson(s).find("\"engine\":\"opencv: onnxruntime not found (\\u001b[2J)\""), std::string::npos);
    const std::string text = FormatSummaryText(s);
    EXPECT_EQ(text.find('\x1b'), std::string::npos) << text;
    EXPECT_NE(text.find("\n  engine      opencv: onnxruntime not found (\\u001b[2J)\n"), std::string::npos) << text;
    EXPECT_NE(text.find("source b\\u001b]0;title\\u0007\\n (" ), std::string::npos) << text;
}

TEST(Progress, LineWithAndWithoutTotal) {
    EXPECT_EQ(FormatProgress(120, 750, 5.0), "frames 120/750 (16%)  24.0 fps  ETA 0:26");
    EXPECT_EQ(FormatProgress(800, 750, 10.0), "frames 750/750 (100%)  80.0 fps  ETA 0:00");
    EXPECT_EQ(FormatProgress(0, 750, 0.0), "frames 0/750 (0%)  0.0 fps  ETA --:--");
    EXPECT_EQ(FormatProgress(42, -1, 2.0), "frames 42  21.0 fps");
}

// ---- Annotation ------------------------------------------------------------------------

TEST(Annotation, LabelTextContrastsWithEveryClassColour) {
    for (int id = -3; id < 40; ++id) {
        const cv::Scalar color = ClassColor(id);
        EXPECT_GE(ContrastRatio(color, TextColorOn(color)), 4.5) << id;
    }
    for (int v : {0, 100, 118, 119, 140, 200, 255}) {
        EXPECT_GE(ContrastRatio(cv::Scalar::all(v), TextColorOn(cv::Scalar::all(v))), 4.5) << v;
    }
}

TEST(Annotation, DrawsBoxAndLabelInsideTheFrame) {
    for (int type : {CV_8UC1, CV_8UC3, CV_8UC4}) {
        cv::Mat image(120, 160, type, cv::Scalar::all(128));
        const cv::Mat before = image.clone();
        Annotate(image, {{1, "rifle", 0.87f, {40, 0, 60, 50}}, {2, "off", 0.9f, {500, 500, 10, 10}}});
        cv::Mat diff;
        cv::absdiff(image, before, diff);
        const cv::Mat changed = diff.reshape(1).colRange(0, 160 * image.channels()) != 0;
        EXPECT_GT(cv::countNonZero(changed.rowRange(0, 10)), 40) << "label at the top edge";
        EXPECT_EQ(cv::countNonZero(changed.rowRange(60, 120)), 0) << "nothing below the box";
    }
}

}  // namespace
