// capture_dump: the capture channel from the outside. Lists the screens the host offers,
// captures the chosen one at the chosen quality and writes its first frames as PNG (converted
// back with the BT.601 studio-range inverse) and as raw I420 (Y plane, then U, then V).
#include "core/method_channel.h"
#include "remote_capture/windows_capture_coordinator.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <optional>
#include <random>

using namespace quenlo;

namespace {

class Sink : public host::LocalVideoSink {
public:
    void OnFrame(const std::shared_ptr<const host::RtcVideoFrame>& frame) override
    {
        std::lock_guard lock(mutex);
        frames.push_back(frame);
    }
    std::mutex mutex;
    std::vector<std::shared_ptr<const host::RtcVideoFrame>> frames;
};

class Instance : public host::WebRtcSharedInstance {
public:
    host::TaskPoster* GetTaskPoster() override { return &poster; }
    host::PublishedLocalVideo PublishLocalVideo(bool, std::function<bool()>) override
    {
        auto publication = std::make_shared<host::StreamPublication>();
        publication->sink = sink;
        return {"capture-dump-stream", "capture-dump-track", publication};
    }
    bool IsLocalTrackLive(const std::string&) override { return true; }
    bool WithdrawLocalStream(const std::string&, const std::string&) override { return true; }

    QObject target;
    host::QtTaskPoster poster{&target};
    std::shared_ptr<Sink> sink = std::make_shared<Sink>();
};

std::optional<core::MethodReply> call(core::MethodChannel& channel, const std::string& method, core::EncodableMap arguments)
{
    std::optional<core::MethodReply> reply;
    channel.invokeMethod(method, core::EncodableValue(std::move(arguments)), [&](const core::MethodReply& r) { reply = r; });
    QElapsedTimer timer;
    timer.start();
    while (!reply && timer.elapsed() < 15000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    return reply;
}

const core::EncodableValue* field(const core::EncodableValue& map, const char* key)
{
    const auto* m = map.as<core::EncodableMap>();
    if (!m)
        return nullptr;
    auto it = m->find(core::EncodableValue(key));
    return it == m->end() ? nullptr : &it->second;
}

QImage toImage(const host::RtcVideoFrame& f)
{
    QImage image(f.width(), f.height(), QImage::Format_RGB32);
    const int cw = (f.width() + 1) / 2;
    for (int y = 0; y < f.height(); ++y) {
        auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < f.width(); ++x) {
            const int c = f.y()[static_cast<std::size_t>(y * f.width() + x)] - 16;
            const int d = f.u()[static_cast<std::size_t>((y / 2) * cw + x / 2)] - 128;
            const int e = f.v()[static_cast<std::size_t>((y / 2) * cw + x / 2)] - 128;
            auto clamp = [](int v) { return std::clamp(v, 0, 255); };
            line[x] = qRgb(clamp((298 * c + 409 * e + 128) >> 8), clamp((298 * c - 100 * d - 208 * e + 128) >> 8),
                           clamp((298 * c + 516 * d + 128) >> 8));
        }
    }
    return image;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    int screen = 1, frames = 3;
    std::string quality = "balanced";
    QString out = QDir::currentPath();
    const QStringList args = app.arguments();
    for (int i = 1; i + 1 < args.size(); i += 2) {
        if (args[i] == "--screen")
            screen = args[i + 1].toInt();
        else if (args[i] == "--frames")
            frames = std::max(1, args[i + 1].toInt());
        else if (args[i] == "--quality")
            quality = args[i + 1].toStdString();
        else if (args[i] == "--out")
            out = args[i + 1];
    }
    core::BinaryMessenger messenger;
    Instance instance;
    host::WindowsCaptureCoordinator coordinator(&messenger, &instance, instance.GetTaskPoster(), true);
    core::MethodChannel channel(messenger, host::kCaptureChannelName);

    // A fresh scope, as the application makes one per picker.
    std::mt19937_64 random{std::random_device{}()};
    std::string scope;
    for (int i = 0; i < 32; ++i)
        scope.push_back("0123456789abcdef"[random() % 16]);

    auto prepared = call(channel, "quenloPrepareScreens", {{"scope", scope}, {"ownerOpenedPicker", true}});
    if (!prepared || !prepared->isSuccess()) {
        std::fprintf(stderr, "capture_dump: preparation failed: %s\n", prepared ? prepared->errorCode.c_str() : "no reply");
        return 1;
    }
    const auto* sources = field(prepared->value, "sources")->as<core::EncodableList>();
    std::printf("%zu screen(s)\n", sources->size());
    for (const auto& s : *sources)
        std::printf("  %s  id %s\n", field(s, "name")->as<std::string>()->c_str(), field(s, "id")->as<std::string>()->c_str());
    if (screen < 1 || static_cast<std::size_t>(screen) > sources->size()) {
        std::fprintf(stderr, "capture_dump: no screen %d\n", screen);
        return sources->empty() ? 2 : 1;
    }
    const std::string id = *field((*sources)[static_cast<std::size_t>(screen - 1)], "id")->as<std::string>();
    auto captured = call(channel, "quenloCaptureScreen", {{"scope", scope}, {"sourceId", id}, {"ownerConfirmed", true}, {"quality", quality}});
    if (!captured || !captured->isSuccess()) {
        std::fprintf(stderr, "capture_dump: capture failed: %s\n", captured ? captured->errorCode.c_str() : "no reply");
        return 1;
    }
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < 10000) {
        {
            std::lock_guard lock(instance.sink->mutex);
            if (static_cast<int>(instance.sink->frames.size()) >= frames)
                break;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    call(channel, "quenloCancelScreens", {{"scope", scope}});
    std::vector<std::shared_ptr<const host::RtcVideoFrame>> got;
    {
        std::lock_guard lock(instance.sink->mutex);
        got = instance.sink->frames;
    }
    QDir().mkpath(out);
    for (int i = 0; i < frames && i < static_cast<int>(got.size()); ++i) {
        const auto& f = *got[static_cast<std::size_t>(i)];
        const QString base = QDir(out).filePath(QString("frame-%1").arg(i));
        toImage(f).save(base + ".png");
        QFile raw(base + QString("-%1x%2.i420").arg(f.width()).arg(f.height()));
        if (raw.open(QIODevice::WriteOnly)) {
            raw.write(reinterpret_cast<const char*>(f.y().data()), static_cast<qint64>(f.y().size()));
            raw.write(reinterpret_cast<const char*>(f.u().data()), static_cast<qint64>(f.u().size()));
            raw.write(reinterpret_cast<const char*>(f.v().data()), static_cast<qint64>(f.v().size()));
        }
        std::printf("wrote %s.png and the raw I420 (%dx%d)\n", qPrintable(base), f.width(), f.height());
    }
    return got.empty() ? 1 : 0;
}
