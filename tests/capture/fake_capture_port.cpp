#include "capture/fake_capture_port.h"

#include <random>

namespace quenlo::test {

namespace {

class FakeItem : public platform::CaptureItem {
public:
    FakeItem(std::weak_ptr<FakeCapturePort> port, std::uint64_t handle) : port_(std::move(port)), handle_(handle) {}
    std::optional<platform::CaptureSize> size() override
    {
        auto port = port_.lock();
        if (!port)
            return std::nullopt;
        for (const auto& m : port->monitors())
            if (m.handle == handle_)
                return platform::CaptureSize{m.width, m.height};
        return std::nullopt;
    }
    std::uint64_t subscribeClosed(std::function<void()>) override { return 1; }
    void unsubscribeClosed(std::uint64_t) override {}

private:
    std::weak_ptr<FakeCapturePort> port_;
    std::uint64_t handle_;
};

class FakeFrame : public platform::CapturedFrame {
public:
    explicit FakeFrame(const FakeFrameSpec& spec) : spec_(spec)
    {
        pixels_.resize(static_cast<std::size_t>(spec.width) * static_cast<std::size_t>(spec.height));
        std::fill(pixels_.begin(), pixels_.end(), spec.bgrx);
    }
    platform::CaptureSize contentSize() const override { return {spec_.width, spec_.height}; }
    std::int64_t systemRelativeTime100ns() const override { return spec_.timeMicros * 10; }
    platform::SurfaceInfo surface() const override { return {spec_.width, spec_.height, platform::kBgraSurfaceFormat, 1, 1, 1}; }
    platform::BgraView map() override
    {
        return {spec_.width, spec_.height, 4ull * static_cast<std::uint64_t>(spec_.width),
                reinterpret_cast<const std::uint8_t*>(pixels_.data()), 4ull * pixels_.size()};
    }
    void unmap() override {}

private:
    FakeFrameSpec spec_;
    std::vector<std::uint32_t> pixels_;
};

class FakeSource : public platform::FrameSource {
public:
    FakeSource(std::shared_ptr<FakeCapturePort> port, std::function<void()> wake) : port_(std::move(port)), wake_(std::move(wake)) {}
    void start() override { started_ = true; }
    std::unique_ptr<platform::CapturedFrame> tryGetNextFrame() override
    {
        if (!started_ || !port_->script)
            return nullptr;
        auto spec = port_->script(wake_);
        return spec ? std::make_unique<FakeFrame>(*spec) : nullptr;
    }
    void close() override { started_ = false; }

private:
    std::shared_ptr<FakeCapturePort> port_;
    std::function<void()> wake_;
    bool started_ = false;
};

class FakeScope : public platform::CaptureThreadScope {};

} // namespace

platform::MonitorRecord FakeCapturePort::monitor(int n, std::int32_t x, std::int32_t y, std::int32_t w, std::int32_t h)
{
    platform::MonitorRecord r;
    r.handle = static_cast<std::uint64_t>(0x1000 + n);
    const std::string name = "\\\\.\\DISPLAY" + std::to_string(n);
    r.deviceName.assign(name.begin(), name.end());
    const std::string key = "\\Registry\\Machine\\Video\\" + std::to_string(n);
    r.deviceKey.assign(key.begin(), key.end());
    r.x = x;
    r.y = y;
    r.width = w;
    r.height = h;
    return r;
}

void FakeCapturePort::setMonitors(std::vector<platform::MonitorRecord> monitors)
{
    std::lock_guard lock(mutex_);
    monitors_ = std::move(monitors);
}

std::vector<platform::MonitorRecord> FakeCapturePort::monitors()
{
    std::lock_guard lock(mutex_);
    return monitors_;
}

std::vector<platform::MonitorRecord> FakeCapturePort::enumerateMonitors()
{
    return monitors();
}

std::shared_ptr<platform::CaptureItem> FakeCapturePort::createItem(const platform::MonitorRecord& monitor)
{
    return std::make_shared<FakeItem>(weak_from_this(), monitor.handle);
}

std::unique_ptr<platform::CaptureThreadScope> FakeCapturePort::enterThread()
{
    return std::make_unique<FakeScope>();
}

bool FakeCapturePort::raiseCaptureThreadPriority()
{
    std::lock_guard lock(mutex_);
    priorityAskedBy_.push_back(std::this_thread::get_id());
    return priorityGranted.load();
}

std::vector<std::thread::id> FakeCapturePort::priorityAskedBy()
{
    std::lock_guard lock(mutex_);
    return priorityAskedBy_;
}

std::unique_ptr<platform::FrameSource> FakeCapturePort::openFrameSource(const std::shared_ptr<platform::CaptureItem>&,
                                                                        std::function<void()> frameArrived)
{
    return std::make_unique<FakeSource>(shared_from_this(), std::move(frameArrived));
}

bool FakeCapturePort::randomBytes(std::uint8_t* out, std::size_t count)
{
    if (randomFails.load())
        return false;
    std::lock_guard lock(mutex_);
    std::mt19937_64 generator(++randomCounter_);
    for (std::size_t i = 0; i < count; ++i)
        out[i] = static_cast<std::uint8_t>(generator());
    return true;
}

host::CaptureEnvironment FakeCapturePort::environment(std::function<bool()> desktop)
{
    auto self = shared_from_this();
    return host::CaptureEnvironment{self, [self] { return self->clock.load(); }, std::move(desktop)};
}

} // namespace quenlo::test
