// A measurement, not part of the test run: a minute of a share with control granted, used as a
// person uses it — a click (point, button down and up sent together as the phone's "share-click"
// does) and a line of text every second — with the figures a busy computer is judged by: whether
// the view lapsed, whether control was revoked, how long each input took to be answered, how many
// frames the page decoded, and what reached the X client. Run it by hand, pinned beside the load it
// is meant to show (docs/screen-share.md, "Control held for a minute"):
//
//   taskset -c 0,1 build/test/tests/test_e2e_share --gtest_also_run_disabled_tests --gtest_filter='ShareE2eNamespace.*:ShareHold.*'
//
// QUENLO_SHARE_HOLD_SECONDS sets the length (60 s), QUENLO_SHARE_HOLD_QUALITY the preset
// ("economy", "balanced", "detail"; balanced).
#include "share_e2e_fixture.h"

#include "support/run_task.h"
#include "support/x_client_window.h"

#include <QElapsedTimer>
#include <QString>
#include <QTimer>

#include <X11/Xlib.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

namespace quenlo::test {
namespace {

using namespace std::chrono_literals;
using remote::VideoQuality;

// How often a person clicks and types during the hold.
constexpr auto kHoldInputPeriod = 1s;
// How often the view and the control are looked at: well under the share's 1 s view rule, so a
// lapse of any length the phone would notice is seen.
constexpr auto kHoldSampleInterval = 5ms;
// The text typed each second: ASCII and a Turkish letter, so both kinds of key reach the client.
constexpr const char* kHoldText = "Merhaba ş";

int holdSeconds()
{
    const char* value = std::getenv("QUENLO_SHARE_HOLD_SECONDS");
    const int seconds = value ? std::atoi(value) : 0;
    return seconds > 0 ? seconds : 60;
}

VideoQuality holdQuality(int* width, int* height)
{
    const char* value = std::getenv("QUENLO_SHARE_HOLD_QUALITY");
    const VideoQuality quality = remote::qualityFromName(value ? value : "").value_or(VideoQuality::balanced);
    // The decoded size of the shared 2560×1440 screen at each preset.
    switch (quality) {
    case VideoQuality::economy:
        *width = 960, *height = 540;
        break;
    case VideoQuality::balanced:
        *width = 1280, *height = 720;
        break;
    case VideoQuality::detail:
        *width = 1920, *height = 1080;
        break;
    }
    return quality;
}

double percentile(std::vector<double> values, double p)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(index, values.size() - 1)];
}

// A part of the screen that keeps changing, as a video or a game beside the clicked window does,
// so the encoder has real work all through the hold: blocks that scroll a few pixels a frame. Its
// window is beside the clicked one and never takes the keyboard focus.
class MovingArea {
public:
    static constexpr int kX = 800, kY = 100, kWidth = 1600, kHeight = 1200, kBlock = 40;
    static constexpr auto kInterval = 33ms;

    MovingArea()
    {
        display_ = XOpenDisplay(nullptr);
        if (!display_)
            throw std::runtime_error("no X display for the moving area");
        const int screen = DefaultScreen(display_);
        XSetWindowAttributes attributes{};
        attributes.override_redirect = True;
        window_ = XCreateWindow(display_, RootWindow(display_, screen), kX, kY, kWidth, kHeight, 0, CopyFromParent,
                                InputOutput, CopyFromParent, CWOverrideRedirect, &attributes);
        XMapRaised(display_, window_);
        gc_ = XCreateGC(display_, window_, 0, nullptr);
        QObject::connect(&timer_, &QTimer::timeout, [this] { draw(); });
        timer_.start(kInterval);
    }
    ~MovingArea()
    {
        timer_.stop();
        XFreeGC(display_, gc_);
        XDestroyWindow(display_, window_);
        XCloseDisplay(display_);
    }
    MovingArea(const MovingArea&) = delete;
    MovingArea& operator=(const MovingArea&) = delete;

private:
    void draw()
    {
        shift_ = (shift_ + 4) % (kBlock * 16);
        for (int row = 0; row < kHeight / kBlock; ++row) {
            for (int column = -1; column < kWidth / kBlock; ++column) {
                const unsigned seed = static_cast<unsigned>(row * 131 + (column - shift_ / kBlock) * 71) * 2654435761u;
                XSetForeground(display_, gc_, seed >> 8);
                XFillRectangle(display_, window_, gc_, column * kBlock + shift_ % kBlock, row * kBlock, kBlock,
                               kBlock);
            }
        }
        XFlush(display_);
    }

    Display* display_ = nullptr;
    Window window_ = 0;
    GC gc_ = nullptr;
    int shift_ = 0;
    QTimer timer_;
};

class ShareHold : public ShareE2e {};

TEST_F(ShareHold, DISABLED_ControlHoldsForAMinuteWhileClicksAndTextLand)
{
    int width = 0, height = 0;
    const VideoQuality quality = holdQuality(&width, &height);
    const int seconds = holdSeconds();
    XClientWindow window(nullptr, 100, 100, 600, 400);
    MovingArea moving;
    ASSERT_TRUE(watchShare(quality, width, height)) << describe();
    ASSERT_TRUE(grantControl()) << describe();
    const auto generation = bridge->controlGeneration();

    // The view and the control, looked at all through the hold.
    int lapses = 0, revokes = 0;
    qint64 longestLapseMs = 0;
    QElapsedTimer lapseClock;
    bool current = true, controlled = true;
    QTimer sampler;
    sampler.setInterval(kHoldSampleInterval);
    QObject::connect(&sampler, &QTimer::timeout, [&] {
        const bool nowCurrent = share->viewerCurrent();
        if (current && !nowCurrent) {
            ++lapses;
            lapseClock.start();
            std::printf("hold: view lapsed at frame %lld\n", static_cast<long long>(bridge->framesDecoded()));
        } else if (!current && nowCurrent) {
            longestLapseMs = std::max(longestLapseMs, lapseClock.elapsed());
        }
        current = nowCurrent;
        const bool nowControlled = share->controlActive();
        if (controlled && !nowControlled) {
            ++revokes;
            // The reason the desktop's control card tells the user.
            std::printf("hold: control ended: %s\n", share->controlEndReason().value_or("no reason").c_str());
        }
        controlled = nowControlled;
    });
    sampler.start();

    struct Answer {
        const char* what;
        double ms;
        bool accepted;
    };
    std::vector<Answer> answers;
    int unanswered = 0;
    // Sends, then waits for every answer; the time from the send to each answer.
    const auto send = [&](const char* what, std::vector<std::int64_t> sequences) {
        QElapsedTimer clock;
        clock.start();
        std::vector<bool> done(sequences.size(), false);
        pumpUntil(
            [&] {
                bool all = true;
                for (std::size_t i = 0; i < sequences.size(); ++i) {
                    if (!done[i] && bridge->inputResults().count(sequences[i])) {
                        done[i] = true;
                        answers.push_back({what, static_cast<double>(clock.nsecsElapsed()) / 1e6,
                                           bridge->inputResults().at(sequences[i])});
                    }
                    all = all && done[i];
                }
                return all;
            },
            5s);
        unanswered += static_cast<int>(std::count(done.begin(), done.end(), false));
    };

    const std::int64_t decodedAtStart = bridge->framesDecoded();
    QElapsedTimer hold;
    hold.start();
    int rounds = 0;
    for (; hold.elapsed() < seconds * 1000; ++rounds) {
        // Each click on its own spot inside the window; the text goes to the window that has focus.
        const int x = 150 + (rounds * 37) % 500, y = 150 + (rounds * 23) % 300;
        send("point", {bridge->point(x, y)});
        send("click", {bridge->button("left", true), bridge->button("left", false)});
        send("text", {bridge->text(kHoldText)});
        window.waitFor([](const std::vector<XInputEvent>&) { return true; }, 0ms);
        const auto next = std::chrono::milliseconds((rounds + 1) * std::chrono::milliseconds(kHoldInputPeriod).count());
        pumpFor(std::max(0ms, next - std::chrono::milliseconds(hold.elapsed())));
    }
    const double heldSeconds = static_cast<double>(hold.elapsed()) / 1000.0;
    const std::int64_t decoded = bridge->framesDecoded() - decodedAtStart;
    sampler.stop();
    if (!current)
        longestLapseMs = std::max(longestLapseMs, lapseClock.elapsed());

    // What reached the X client.
    const auto& events = window.waitFor(
        [&](const std::vector<XInputEvent>& e) {
            return std::count_if(e.begin(), e.end(),
                                 [](const XInputEvent& event) { return event.kind == XInputEvent::Kind::buttonRelease; })
                   >= rounds;
        },
        5s);
    const auto presses = std::count_if(events.begin(), events.end(), [](const XInputEvent& e) {
        return e.kind == XInputEvent::Kind::buttonPress && e.button == 1;
    });
    const std::string typed = window.typedText();
    const auto characters = std::count_if(events.begin(), events.end(), [](const XInputEvent& e) {
        return e.kind == XInputEvent::Kind::keyPress && e.character != 0;
    });
    std::string expectedText;
    for (int i = 0; i < rounds; ++i)
        expectedText += kHoldText;
    const auto expectedCharacters = QString::fromStdString(expectedText).toUcs4().size();

    std::vector<double> times;
    int refused = 0;
    for (const auto& a : answers) {
        times.push_back(a.ms);
        if (!a.accepted) {
            ++refused;
            std::printf("hold: %s refused after %.0f ms\n", a.what, a.ms);
        }
    }
    std::printf("hold: %s %dx%d for %.1f s: %d rounds; view lapses %d (longest %lld ms); control revokes %d "
                "(generation %lld, %s at the end); inputs answered %zu, refused %d, unanswered %d; "
                "answer p50 %.0f ms, p95 %.0f ms, max %.0f ms; decoded %.1f frames/s; "
                "X client: %ld left presses, %ld of %lld text characters\n",
                std::string(remote::qualityName(quality)).c_str(), width, height, heldSeconds, rounds, lapses,
                static_cast<long long>(longestLapseMs), revokes, static_cast<long long>(generation),
                share->controlActive() ? "held" : "gone", answers.size(), refused, unanswered, percentile(times, 0.5),
                percentile(times, 0.95), percentile(times, 1.0), static_cast<double>(decoded) / heldSeconds,
                static_cast<long>(presses), static_cast<long>(characters),
                static_cast<long long>(expectedCharacters));
    std::fflush(stdout);

    // The targets of the hold.
    EXPECT_EQ(lapses, 0);
    EXPECT_EQ(revokes, 0);
    EXPECT_TRUE(bridge->revokedGenerations().empty());
    EXPECT_EQ(refused, 0);
    EXPECT_EQ(unanswered, 0);
    EXPECT_EQ(presses, rounds);
    EXPECT_EQ(typed, expectedText);
    EXPECT_FALSE(share->failure());
    stopAndExpectFreed();
}

} // namespace
} // namespace quenlo::test
