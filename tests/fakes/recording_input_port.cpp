#include "fakes/recording_input_port.h"

#include <cstdio>

namespace quenlo::test {

using namespace quenlo::platform;

std::uint32_t RecordingInputPort::sendInput(std::uint32_t count, const NativeInput* inputs, std::int32_t size)
{
    if (size != kNativeInputSize)
        return 0;
    std::uint32_t done = 0;
    for (std::uint32_t i = 0; i < count; ++i) {
        attempts.push_back(inputs[i]);
        const bool ok = !refuse || !refuse(inputs[i]);
        inserted.push_back(ok);
        if (!ok)
            break;
        ++done;
    }
    return done;
}

std::int16_t RecordingInputPort::asyncKeyState(std::int32_t virtualKey)
{
    queries.push_back(virtualKey);
    return held.count(virtualKey) ? static_cast<std::int16_t>(0x8000) : 0;
}

std::vector<std::string> RecordingInputPort::log() const
{
    std::vector<std::string> out;
    for (const auto& record : attempts)
        out.push_back(describe(record));
    return out;
}

void RecordingInputPort::clear()
{
    attempts.clear();
    inserted.clear();
    queries.clear();
}

std::string RecordingInputPort::describe(const NativeInput& r)
{
    char buffer[64];
    std::string out;
    auto add = [&out](const std::string& part) {
        if (!out.empty())
            out += ' ';
        out += part;
    };
    if (r.type() == kInputKeyboard) {
        std::uint32_t flags = r.keyFlags();
        const bool up = flags & kKeyUp;
        if (flags & kKeyUnicode) {
            std::snprintf(buffer, sizeof buffer, "unit U+%04X %s", r.scanCode(), up ? "up" : "down");
            add(buffer);
            if (r.virtualKey() != 0)
                add("vk " + std::to_string(r.virtualKey()));
        } else {
            add("key " + std::to_string(r.virtualKey()) + (up ? " up" : " down"));
            if (flags & kKeyExtended)
                add("ext");
            if (r.scanCode() != 0)
                add("scan " + std::to_string(r.scanCode()));
        }
        flags &= ~(kKeyUp | kKeyUnicode | kKeyExtended);
        if (flags) {
            std::snprintf(buffer, sizeof buffer, "flags 0x%X", flags);
            add(buffer);
        }
        if (r.keyTime() != 0 || r.keyExtraInfo() != 0)
            add("time/extra set");
        for (std::size_t i : {20, 21, 22, 23, 32, 33, 34, 35, 36, 37, 38, 39})
            if (r.bytes()[i] != 0) {
                add("unused bytes set");
                break;
            }
    } else if (r.type() == kInputMouse) {
        std::uint32_t flags = r.mouseFlags();
        if (flags & kMouseMove)
            add("move " + std::to_string(r.mouseDx()) + "," + std::to_string(r.mouseDy()));
        else if (r.mouseDx() != 0 || r.mouseDy() != 0)
            add("dx/dy set");
        const char* x = r.mouseData() == kXButton1 ? "x1" : r.mouseData() == kXButton2 ? "x2" : "x?";
        const struct {
            std::uint32_t flag;
            std::string text;
        } edges[] = {{kMouseLeftDown, "left down"},     {kMouseLeftUp, "left up"},
                     {kMouseRightDown, "right down"},   {kMouseRightUp, "right up"},
                     {kMouseMiddleDown, "middle down"}, {kMouseMiddleUp, "middle up"},
                     {kMouseXDown, std::string(x) + " down"}, {kMouseXUp, std::string(x) + " up"}};
        for (const auto& edge : edges)
            if (flags & edge.flag)
                add(edge.text);
        if (flags & kMouseWheel)
            add("wheel " + std::to_string(static_cast<std::int32_t>(r.mouseData())));
        if (flags & kMouseHWheel)
            add("hwheel " + std::to_string(static_cast<std::int32_t>(r.mouseData())));
        const bool dataUsed = flags & (kMouseXDown | kMouseXUp | kMouseWheel | kMouseHWheel);
        if (!dataUsed && r.mouseData() != 0)
            add("data " + std::to_string(r.mouseData()));
        flags &= ~(kMouseMove | kMouseLeftDown | kMouseLeftUp | kMouseRightDown | kMouseRightUp | kMouseMiddleDown
                   | kMouseMiddleUp | kMouseXDown | kMouseXUp | kMouseWheel | kMouseHWheel);
        if (flags) {
            std::snprintf(buffer, sizeof buffer, "flags 0x%X", flags);
            add(buffer);
        }
        if (r.mouseTime() != 0 || r.mouseExtraInfo() != 0)
            add("time/extra set");
        for (std::size_t i = 28; i < 32; ++i)
            if (r.bytes()[i] != 0) {
                add("unused bytes set");
                break;
            }
    } else {
        add("type " + std::to_string(r.type()));
    }
    for (std::size_t i = 4; i < 8; ++i)
        if (r.bytes()[i] != 0) {
            add("padding set");
            break;
        }
    return out;
}

std::function<bool(const NativeInput&)> RecordingInputPort::refusing(std::string text)
{
    return [text = std::move(text)](const NativeInput& record) { return describe(record) == text; };
}

} // namespace quenlo::test
