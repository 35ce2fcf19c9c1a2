#pragma once
// A system sound port that records every call and answers what the test says. While a memory
// play is "playing" it reads the caller's bytes again at the stop, the way the system would, so a
// buffer freed too early shows up under the address sanitizer.
#include "quenlo/platform/sound_port.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace quenlo::test {

struct SoundPortLog {
    struct Call {
        std::string kind; // "memory", "file", "stop"
        std::vector<std::uint8_t> bytes;
        std::u16string path;
    };
    std::vector<Call> calls;
    int portsMade = 0;
    bool memoryAnswer = true;
    bool fileAnswer = true;
    bool stopAnswer = true;
    // The memory of the memory play the "system" still reads, if any.
    const std::uint8_t* playing = nullptr;
    std::size_t playingSize = 0;

    // The kinds of the calls, in order ("stop", "memory", ...).
    std::vector<std::string> kinds() const;
    // The calls of one kind.
    std::vector<Call> of(const std::string& kind) const;
};

class RecordingSoundPort : public platform::SoundPort {
public:
    explicit RecordingSoundPort(std::shared_ptr<SoundPortLog> log);

    bool playMemory(const std::uint8_t* bytes, std::size_t size) override;
    bool playFile(const std::u16string& path) override;
    bool stop() override;

private:
    std::shared_ptr<SoundPortLog> log_;
};

} // namespace quenlo::test
