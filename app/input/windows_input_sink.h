#pragma once
// The input sink on the system's input function: one input record per event, fractional mouse
// motion and wheel movement carried between frames, held keys and buttons tracked (recorded
// before sending, so a failed press is still released later), text typed as Unicode key presses
// per UTF-16 code unit. Used on the UI thread only.
#include "input/input_sink.h"

#include "quenlo/platform/input_port.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace quenlo {

// A set that remembers the order of insertion (the release order). Small: a few names at most.
template <typename T>
class InsertionOrderedSet {
public:
    bool contains(const T& value) const { return std::find(items_.begin(), items_.end(), value) != items_.end(); }
    void insert(const T& value)
    {
        if (!contains(value))
            items_.push_back(value);
    }
    void erase(const T& value) { items_.erase(std::remove(items_.begin(), items_.end(), value), items_.end()); }
    void clear() { items_.clear(); }
    bool empty() const { return items_.empty(); }
    const std::vector<T>& items() const { return items_; }

private:
    std::vector<T> items_;
};

class WindowsInputSink final : public InputSink {
public:
    // The system input function: record count, records, record size; answers how many the system
    // inserted.
    using SendInputFunction = std::function<std::uint32_t(std::uint32_t, const platform::NativeInput*, std::int32_t)>;
    // A virtual-key code in, a state whose bit 0x8000 is set while the key or button is down.
    using KeyStateFunction = std::function<std::int16_t(std::int32_t)>;

    // On the system input port. Throws platform::InputPortUnavailable when the system input
    // functions cannot be reached.
    static std::unique_ptr<WindowsInputSink> create();

    // Substitute operations (tests). Throws std::invalid_argument when one is empty.
    WindowsInputSink(SendInputFunction sendInput, KeyStateFunction keyState);

    void apply(const Frame& frame) override;
    void release(const ControlSession& session) override;
    void releaseAll() override;

    // Virtual-key code of a key name, and whether it goes out as an extended key.
    static std::uint16_t virtualKey(std::string_view name);
    static bool isExtendedKey(std::string_view name);

    const std::vector<std::string>& pressedKeys() const { return pressedKeys_.items(); }
    const std::vector<std::string>& pressedButtons() const { return pressedButtons_.items(); }
    const std::vector<std::string>& skippedKeys() const { return skippedKeys_.items(); }
    const std::vector<std::string>& skippedButtons() const { return skippedButtons_.items(); }
    const std::vector<char16_t>& pendingUnits() const { return pendingUnits_.items(); }
    double restX() const { return restX_; }
    double restY() const { return restY_; }
    double restWheel() const { return restWheel_; }

private:
    void event(const platform::NativeInput& record);
    void pressOrRelease(InsertionOrderedSet<std::string>& pressed, InsertionOrderedSet<std::string>& skipped,
                        const std::string& name, bool down, std::int32_t stateCode,
                        const platform::NativeInput& pressRecord, const platform::NativeInput& releaseRecord);
    void mouseDelta(double dx, double dy);
    void scroll(double ticks);
    void button(const std::string& name, bool down);
    void key(const std::string& name, bool down);
    void text(const std::string& utf8);

    SendInputFunction sendInput_;
    KeyStateFunction keyState_;
    InsertionOrderedSet<std::string> pressedKeys_;
    InsertionOrderedSet<std::string> pressedButtons_;
    InsertionOrderedSet<std::string> skippedKeys_;
    InsertionOrderedSet<std::string> skippedButtons_;
    InsertionOrderedSet<char16_t> pendingUnits_;
    double restX_ = 0;
    double restY_ = 0;
    double restWheel_ = 0;
};

} // namespace quenlo
