#include "fakes/recording_sound_port.h"

#include <numeric>

namespace quenlo::test {

std::vector<std::string> SoundPortLog::kinds() const
{
    std::vector<std::string> out;
    for (const auto& call : calls)
        out.push_back(call.kind);
    return out;
}

std::vector<SoundPortLog::Call> SoundPortLog::of(const std::string& kind) const
{
    std::vector<Call> out;
    for (const auto& call : calls)
        if (call.kind == kind)
            out.push_back(call);
    return out;
}

RecordingSoundPort::RecordingSoundPort(std::shared_ptr<SoundPortLog> log) : log_(std::move(log))
{
    ++log_->portsMade;
}

bool RecordingSoundPort::playMemory(const std::uint8_t* bytes, std::size_t size)
{
    log_->calls.push_back({"memory", std::vector<std::uint8_t>(bytes, bytes + size), {}});
    if (log_->memoryAnswer) {
        log_->playing = bytes;
        log_->playingSize = size;
    }
    return log_->memoryAnswer;
}

bool RecordingSoundPort::playFile(const std::u16string& path)
{
    log_->calls.push_back({"file", {}, path});
    if (log_->fileAnswer)
        log_->playing = nullptr;
    return log_->fileAnswer;
}

bool RecordingSoundPort::stop()
{
    log_->calls.push_back({"stop", {}, {}});
    if (!log_->stopAnswer)
        return false;
    if (log_->playing) {
        // The last read of a sound being stopped.
        volatile unsigned sum = std::accumulate(log_->playing, log_->playing + log_->playingSize, 0u);
        (void)sum;
        log_->playing = nullptr;
    }
    return true;
}

} // namespace quenlo::test
