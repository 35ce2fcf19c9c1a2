// The screen-share benchmark run for a moment, as a person would start it: a private 2560×1440
// X server, its painter, headless Chromium as the phone, and every path it compares. Nothing here
// judges the figures (they depend on the machine); what must hold is that the page reads the
// painted time code through each path — the painter's blocks and the page's decoder agree, and
// the code survives VP8 or H.264 and the preset's scale-down — at the preset's decoded size.
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>

#include <gtest/gtest.h>

#include <unistd.h>

#include <map>
#include <string>

namespace quenlo::test {
namespace {

struct PathLine {
    int width = 0, height = 0;
    double p50 = 0;
    int frames = 0;
    int unreadable = 0;
    double movingKbps = 0;
};

TEST(ShareBenchTool, ASmokeRunReadsThePaintedTimeThroughEveryPathAtThePresetSize)
{
#ifndef QUENLO_TEST_SHARE_BENCH
    GTEST_SKIP() << "the share benchmark is not built";
#else
    if (QStandardPaths::findExecutable("chromium").isEmpty())
        GTEST_SKIP() << "chromium is not installed";
    // The benchmark puts itself and the browser into a loopback-only network namespace as root;
    // elsewhere the browser would reach outside hosts, so the test does not run it.
    if (::geteuid() != 0 || QStandardPaths::findExecutable("unshare").isEmpty())
        GTEST_SKIP() << "needs root and unshare for a loopback-only network namespace";
    QProcess bench;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("LSAN_OPTIONS"), QStringLiteral("suppressions=" QUENLO_TEST_GSTREAMER_LSAN));
    bench.setProcessEnvironment(env);
    bench.setProcessChannelMode(QProcess::SeparateChannels);
    bench.start(QStringLiteral(QUENLO_TEST_SHARE_BENCH), {QStringLiteral("--smoke")});
    ASSERT_TRUE(bench.waitForFinished(300'000)) << "the smoke run did not finish";
    const QString output = QString::fromUtf8(bench.readAllStandardOutput());
    const std::string log = output.toStdString() + bench.readAllStandardError().right(4000).toStdString();
    ASSERT_EQ(bench.exitStatus(), QProcess::NormalExit) << log;
    EXPECT_EQ(bench.exitCode(), 0) << log;
    EXPECT_TRUE(output.contains("network: loopback-only namespace")) << log;

    // "  share      960x540  p50   38.1 ms  p95   51.2 ms  frames   41 (unreadable 0, 13.6 decoded/s)  moving 1434 kbit/s ..."
    static const QRegularExpression line(QStringLiteral(
        R"(^  (\S+)\s+(\d+)x(\d+)\s+p50\s+(-?[\d.]+) ms\s+p95\s+\S+ ms\s+frames\s+(\d+) \(unreadable (\d+)[^)]*\)\s+moving\s+(-?[\d.]+) kbit/s)"),
        QRegularExpression::MultilineOption);
    std::map<std::string, PathLine> paths;
    for (auto it = line.globalMatch(output); it.hasNext();) {
        const auto m = it.next();
        paths[m.captured(1).toStdString()] = {m.captured(2).toInt(), m.captured(3).toInt(), m.captured(4).toDouble(),
                                              m.captured(5).toInt(), m.captured(6).toInt(), m.captured(7).toDouble()};
    }
    EXPECT_FALSE(output.contains("FAILED")) << log;
    // A share whose start failed at its own limits is started again by the benchmark, which prints
    // it; this run, a test, allows that once (a person presses the button again), not twice.
    static const QRegularExpression secondStarts(QStringLiteral(R"(\((\d+) second starts in all\))"));
    const auto starts = secondStarts.match(output);
    ASSERT_TRUE(starts.hasMatch()) << log;
    EXPECT_LE(starts.captured(1).toInt(), 1) << "the share needed more than one second start\n" << log;
    ASSERT_TRUE(paths.count("share")) << log;
    ASSERT_TRUE(paths.count("ximagesrc")) << log;
    const bool openh264 = !output.contains("openh264enc is not installed");
    EXPECT_EQ(paths.count("openh264"), openh264 ? 1u : 0u) << log;
    for (const auto& [name, p] : paths) {
        SCOPED_TRACE(name);
        // The economy preset brings the 2560×1440 screen to 960×540 on every path.
        EXPECT_EQ(p.width, 960);
        EXPECT_EQ(p.height, 540);
        // Frames of the moving phase whose code read cleanly (CRC-checked), and few that did not.
        EXPECT_GE(p.frames, 10);
        EXPECT_LE(p.unreadable * 10, p.frames);
        // A painted time after the frame was decoded would mean the code or the clocks disagree.
        EXPECT_GT(p.p50, 0.0);
        EXPECT_GT(p.movingKbps, 0.0);
    }
#endif
}

} // namespace
} // namespace quenlo::test
