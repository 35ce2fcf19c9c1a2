#pragma once
// The real file calls with hooks in front: a test swaps a folder for a link just before it is
// pinned, holds a publish or a read until it lets go, or makes one call fail as a full disk or a
// stuck handle would. Everything not hooked goes to the system.
#include "quenlo/platform/file_system.h"

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace quenlo::test {

// A gate a helper thread waits at until the test opens it.
class Gate {
public:
    void wait();          // marks reached, then blocks until opened
    bool reached() const { return reached_.load(); }
    void open();

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = false;
    std::atomic<bool> reached_{false};
};

class HookedFileSystem final : public platform::FileSystemPort {
public:
    explicit HookedFileSystem(std::shared_ptr<platform::FileSystemPort> real = platform::nativeFileSystem())
        : real_(std::move(real))
    {
    }

    // Each hook runs on the calling (helper) thread before the real call; a hook may throw
    // platform::FileSystemError to fail the call instead.
    std::function<void(const std::u16string& name)> beforePinChild;
    std::function<void()> beforeCloseFolder;
    std::function<void()> beforeRemoveFolder;
    std::function<void()> beforeCreateOwnedFile;
    std::function<void()> beforePublish;
    std::function<void()> beforeRead;
    std::function<void()> beforeCloseFile;
    std::function<platform::FileStamp(platform::FileStamp)> adjustStamp;
    std::atomic<int> filesOpenedForReading{0};

    std::u16string resolveFolder(const std::u16string& path) override { return real_->resolveFolder(path); }
    std::size_t rootLength(const std::u16string& path) const override { return real_->rootLength(path); }
    char16_t separator() const override { return real_->separator(); }
    bool componentAllowed(const std::u16string& name) const override { return real_->componentAllowed(name); }
    bool localVolume(const std::u16string& path) override { return real_->localVolume(path); }
    platform::PinnedFolder pinRoot(const std::u16string& root) override { return real_->pinRoot(root); }
    platform::PinnedFolder pinChild(const platform::PinnedFolder& parent, const std::u16string& name) override
    {
        if (beforePinChild)
            beforePinChild(name);
        return real_->pinChild(parent, name);
    }
    void closeFolder(const platform::PinnedFolder& folder) override
    {
        if (beforeCloseFolder)
            beforeCloseFolder();
        real_->closeFolder(folder);
    }
    std::u16string makeTemporaryFolder(const platform::PinnedFolder& parent, const std::u16string& prefix) override
    {
        return real_->makeTemporaryFolder(parent, prefix);
    }
    void removeFolder(const platform::PinnedFolder& parent, const std::u16string& name) override
    {
        if (beforeRemoveFolder)
            beforeRemoveFolder();
        real_->removeFolder(parent, name);
    }
    bool entryExists(const platform::PinnedFolder& folder, const std::u16string& name) override
    {
        return real_->entryExists(folder, name);
    }
    platform::FileHandle createOwnedFile(const platform::PinnedFolder& folder, const std::u16string& name) override
    {
        if (beforeCreateOwnedFile)
            beforeCreateOwnedFile();
        return real_->createOwnedFile(folder, name);
    }
    void writeOwnedFile(platform::FileHandle file, const char* bytes, std::size_t length) override
    {
        real_->writeOwnedFile(file, bytes, length);
    }
    void flushOwnedFile(platform::FileHandle file) override { real_->flushOwnedFile(file); }
    void publishOwnedFile(platform::FileHandle file, const platform::PinnedFolder& from, const std::u16string& part,
                          const platform::PinnedFolder& to, const std::u16string& finalName) override
    {
        if (beforePublish)
            beforePublish();
        real_->publishOwnedFile(file, from, part, to, finalName);
    }
    void deleteOwnedFile(platform::FileHandle file, const platform::PinnedFolder& folder,
                         const std::u16string& name) override
    {
        real_->deleteOwnedFile(file, folder, name);
    }
    void closeOwnedFile(platform::FileHandle file) override { real_->closeOwnedFile(file); }
    bool regularFile(const std::u16string& path) override { return real_->regularFile(path); }
    platform::FileHandle openForReading(const std::u16string& path) override
    {
        auto handle = real_->openForReading(path);
        ++filesOpenedForReading;
        return handle;
    }
    platform::FileStamp stamp(platform::FileHandle file) override
    {
        auto stamp = real_->stamp(file);
        return adjustStamp ? adjustStamp(stamp) : stamp;
    }
    std::size_t readFile(platform::FileHandle file, char* buffer, std::size_t capacity) override
    {
        if (beforeRead)
            beforeRead();
        return real_->readFile(file, buffer, capacity);
    }
    void closeFile(platform::FileHandle file) override
    {
        if (beforeCloseFile)
            beforeCloseFile();
        real_->closeFile(file);
    }

private:
    std::shared_ptr<platform::FileSystemPort> real_;
};

// Fails the first `times` calls it is run with, then lets every later one through.
inline std::function<void()> failTimes(int times, const char* code)
{
    auto left = std::make_shared<std::atomic<int>>(times);
    return [left, code] {
        if (left->fetch_sub(1) > 0)
            throw platform::FileSystemError(code);
    };
}

// The descriptors on files and folders this process holds now (Linux: /proc/self/fd; devices,
// pipes and event descriptors left out).
int openDescriptorCount();

} // namespace quenlo::test
