#pragma once
// A system input port that records every record handed to it, answers key state from a set of
// keys "the user holds", and refuses whatever the test says, so the input logic can be checked
// record by record without a desktop.
#include "quenlo/platform/input_port.h"

#include <functional>
#include <set>
#include <string>
#include <vector>

namespace quenlo::test {

class RecordingInputPort : public platform::InputPort {
public:
    // Every record offered to sendInput, in order, refused ones included.
    std::vector<platform::NativeInput> attempts;
    // Whether each attempt was inserted.
    std::vector<bool> inserted;
    // Virtual keys and buttons the local user holds down.
    std::set<std::int32_t> held;
    // Every key-state query, in order.
    std::vector<std::int32_t> queries;
    // Answers true for a record the system refuses (0 inserted); empty refuses nothing.
    std::function<bool(const platform::NativeInput&)> refuse;
    bool interactive = true;

    std::uint32_t sendInput(std::uint32_t count, const platform::NativeInput* inputs, std::int32_t size) override;
    std::int16_t asyncKeyState(std::int32_t virtualKey) override;
    bool interactiveDesktop() override { return interactive; }

    // Readable forms of the attempts (see describe).
    std::vector<std::string> log() const;
    void clear();

    // "key 37 down ext", "key 65 up", "unit U+00E9 down", "move 1,0", "wheel -36", "hwheel 120",
    // "left down", "x1 up", ...; anything a record should not carry (time, extra information,
    // unknown flags, a scan code on a virtual key) is appended so a comparison shows it.
    static std::string describe(const platform::NativeInput& record);
    // Refuses every record whose description equals `text`.
    static std::function<bool(const platform::NativeInput&)> refusing(std::string text);
};

} // namespace quenlo::test
