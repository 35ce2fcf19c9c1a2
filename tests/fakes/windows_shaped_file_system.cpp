#include "fakes/windows_shaped_file_system.h"

#include <algorithm>

namespace quenlo::test {

namespace {

using platform::FileHandle;
using platform::FileStamp;
using platform::FileSystemError;
using platform::PinnedFolder;

[[noreturn]] void fail(const char* code)
{
    throw FileSystemError(code);
}

char16_t upper(char16_t c)
{
    if (c >= u'a' && c <= u'z')
        return static_cast<char16_t>(c - u'a' + u'A');
    // Latin-1 letters, as NTFS's upcase table has them (enough for the names tests use).
    if (c >= 0xE0 && c <= 0xFE && c != 0xF7)
        return static_cast<char16_t>(c - 0x20);
    return c;
}

// The names of a path after its drive ("C:\\"), as spelled, with either slash; empty ones (doubled
// slashes) are skipped.
std::vector<std::u16string> partsAfterDrive(const std::u16string& path)
{
    std::vector<std::u16string> parts;
    std::size_t start = 3;
    while (start <= path.size()) {
        std::size_t end = path.find_first_of(u"\\/", start);
        if (end == std::u16string::npos)
            end = path.size();
        if (end > start)
            parts.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

} // namespace

WindowsShapedFileSystem::WindowsShapedFileSystem()
{
    addDrive(u'C', DriveType::fixed);
}

std::u16string WindowsShapedFileSystem::folded(const std::u16string& text)
{
    std::u16string out = text;
    for (char16_t& c : out)
        c = upper(c);
    return out;
}

std::u16string WindowsShapedFileSystem::systemName(const std::u16string& name)
{
    std::u16string out = name;
    while (!out.empty() && (out.back() == u'.' || out.back() == u' '))
        out.pop_back();
    return out.empty() ? name : out; // "." and ".." stay what they are
}

bool WindowsShapedFileSystem::deviceName(const std::u16string& name)
{
    std::u16string stem = folded(systemName(name));
    const std::size_t dot = stem.find(u'.');
    if (dot != std::u16string::npos)
        stem.resize(dot);
    while (!stem.empty() && stem.back() == u' ')
        stem.pop_back();
    for (const char16_t* device : {u"CON", u"PRN", u"AUX", u"NUL"})
        if (stem == device)
            return true;
    return stem.size() == 4 && (stem.rfind(u"COM", 0) == 0 || stem.rfind(u"LPT", 0) == 0) && stem[3] >= u'1'
        && stem[3] <= u'9';
}

std::optional<std::u16string> WindowsShapedFileSystem::keyOf(const std::u16string& path)
{
    if (path.size() < 3 || path[1] != u':' || (path[2] != u'\\' && path[2] != u'/'))
        return std::nullopt;
    const char16_t letter = upper(path[0]);
    if (letter < u'A' || letter > u'Z')
        return std::nullopt;
    std::u16string key{letter, u':'};
    for (const std::u16string& part : partsAfterDrive(path)) {
        if (part == u"." || part == u"..")
            return std::nullopt;
        key += u'\\';
        key += folded(systemName(part));
    }
    return key;
}

std::u16string WindowsShapedFileSystem::parentKey(const std::u16string& key)
{
    const std::size_t cut = key.rfind(u'\\');
    return cut == std::u16string::npos ? key : key.substr(0, cut);
}

std::u16string WindowsShapedFileSystem::childKey(const std::u16string& folderKey, const std::u16string& name) const
{
    return folderKey + u'\\' + folded(systemName(name));
}

void WindowsShapedFileSystem::addDrive(char16_t letter, DriveType type)
{
    std::lock_guard lock(mutex_);
    const char16_t l = upper(letter);
    drives_[l] = type;
    const std::u16string key{l, u':'};
    Entry& root = entries_[key];
    root.name = key;
    root.folder = true;
}

void WindowsShapedFileSystem::addEntryLocked(const std::u16string& key, const std::u16string& name, bool folder)
{
    Entry entry;
    entry.name = systemName(name);
    entry.folder = folder;
    entry.changed = ++clock_;
    entries_[key] = entry;
    entries_[parentKey(key)].order.push_back(key);
}

void WindowsShapedFileSystem::removeEntryLocked(const std::u16string& key)
{
    entries_.erase(key);
    auto& order = entries_[parentKey(key)].order;
    order.erase(std::remove(order.begin(), order.end(), key), order.end());
}

void WindowsShapedFileSystem::makeFolder(const std::u16string& path)
{
    std::lock_guard lock(mutex_);
    const auto key = keyOf(path);
    if (!key || !entries_.count(key->substr(0, 2)))
        fail("test_bad_path");
    // Walk the given spelling so each folder keeps the case it was made with.
    std::u16string running = key->substr(0, 2);
    for (const std::u16string& part : partsAfterDrive(path)) {
        running = childKey(running, part);
        if (!entries_.count(running))
            addEntryLocked(running, part, true);
    }
}

void WindowsShapedFileSystem::writeFile(const std::u16string& path, const std::string& bytes)
{
    const auto key = keyOf(path);
    if (!key)
        fail("test_bad_path");
    std::lock_guard lock(mutex_);
    if (!entries_.count(parentKey(*key)))
        fail("test_no_folder");
    if (!entries_.count(*key))
        addEntryLocked(*key, path.substr(path.find_last_of(u"\\/") + 1), false);
    Entry& entry = entries_[*key];
    entry.bytes = bytes;
    entry.changed = ++clock_;
}

std::optional<std::string> WindowsShapedFileSystem::fileBytes(const std::u16string& path) const
{
    const auto key = keyOf(path);
    std::lock_guard lock(mutex_);
    if (!key || !entries_.count(*key) || entries_.at(*key).folder)
        return std::nullopt;
    return entries_.at(*key).bytes;
}

std::vector<std::u16string> WindowsShapedFileSystem::list(const std::u16string& folder) const
{
    const auto key = keyOf(folder);
    std::lock_guard lock(mutex_);
    std::vector<std::u16string> out;
    if (!key || !entries_.count(*key))
        return out;
    for (const auto& child : entries_.at(*key).order)
        out.push_back(entries_.at(child).name);
    return out;
}

std::size_t WindowsShapedFileSystem::deviceBytes() const
{
    std::lock_guard lock(mutex_);
    return deviceBytes_;
}

int WindowsShapedFileSystem::openHandles() const
{
    std::lock_guard lock(mutex_);
    return static_cast<int>(handles_.size());
}

std::intptr_t WindowsShapedFileSystem::openLocked(Open open)
{
    const std::intptr_t handle = nextHandle_++;
    handles_[handle] = std::move(open);
    return handle;
}

std::u16string WindowsShapedFileSystem::resolveFolder(const std::u16string& path)
{
    const auto key = keyOf(path);
    std::lock_guard lock(mutex_);
    if (!key || !entries_.count(*key))
        fail("directory_pin_failed");
    // The system's spelling: each stored name, joined with backslashes.
    std::vector<std::u16string> names;
    for (std::u16string k = *key; k.size() > 2; k = parentKey(k))
        names.push_back(entries_.at(k).name);
    std::u16string out = key->substr(0, 2) + u"\\";
    for (auto it = names.rbegin(); it != names.rend(); ++it) {
        if (out.back() != u'\\')
            out += u'\\';
        out += *it;
    }
    return out;
}

std::size_t WindowsShapedFileSystem::rootLength(const std::u16string& path) const
{
    // As the Win32 port: a drive letter, a colon and a backslash.
    if (path.size() < 3 || path[1] != u':' || path[2] != u'\\')
        return 0;
    const char16_t letter = upper(path[0]);
    return letter >= u'A' && letter <= u'Z' ? 3 : 0;
}

bool WindowsShapedFileSystem::componentAllowed(const std::u16string& name) const
{
    return !name.empty() && name.find(u':') == std::u16string::npos && name.find(u'\0') == std::u16string::npos;
}

bool WindowsShapedFileSystem::localVolume(const std::u16string& resolvedPath)
{
    if (rootLength(resolvedPath) == 0)
        return false;
    std::lock_guard lock(mutex_);
    const auto drive = drives_.find(upper(resolvedPath[0]));
    return drive != drives_.end() && (drive->second == DriveType::fixed || drive->second == DriveType::removable);
}

PinnedFolder WindowsShapedFileSystem::pinRoot(const std::u16string& root)
{
    const auto key = keyOf(root);
    std::lock_guard lock(mutex_);
    if (!key || key->size() != 2 || !entries_.count(*key))
        fail("directory_pin_failed");
    return PinnedFolder{openLocked(Open{*key}), root};
}

PinnedFolder WindowsShapedFileSystem::pinChild(const PinnedFolder& parent, const std::u16string& name)
{
    if (!componentAllowed(name) || name.find_first_of(u"\\/") != std::u16string::npos)
        fail("directory_pin_failed");
    std::lock_guard lock(mutex_);
    const auto open = handles_.find(parent.handle);
    if (open == handles_.end())
        fail("directory_pin_failed");
    if (deviceName(name))
        fail("directory_reparse_rejected"); // a device, not a folder
    const std::u16string key = childKey(open->second.key, name);
    const auto entry = entries_.find(key);
    if (entry == entries_.end())
        fail("directory_pin_failed");
    if (!entry->second.folder)
        fail("directory_reparse_rejected");
    std::u16string path = parent.path;
    if (path.back() != u'\\')
        path += u'\\';
    return PinnedFolder{openLocked(Open{key}), path + name};
}

void WindowsShapedFileSystem::closeFolder(const PinnedFolder& folder)
{
    std::lock_guard lock(mutex_);
    if (handles_.erase(folder.handle) == 0)
        fail("directory_cleanup_pending");
}

std::u16string WindowsShapedFileSystem::makeTemporaryFolder(const PinnedFolder& parent, const std::u16string& prefix)
{
    std::lock_guard lock(mutex_);
    const auto open = handles_.find(parent.handle);
    if (open == handles_.end())
        fail("temporary_folder_failed");
    for (int attempt = 0; attempt < 16; ++attempt) {
        const std::u16string name = prefix + u"t" + std::u16string(1, static_cast<char16_t>(u'a' + temporaryCounter_++ % 26));
        const std::u16string key = childKey(open->second.key, name);
        if (!entries_.count(key)) {
            addEntryLocked(key, name, true);
            return name;
        }
    }
    fail("temporary_folder_failed");
}

void WindowsShapedFileSystem::removeFolder(const PinnedFolder& parent, const std::u16string& name)
{
    std::lock_guard lock(mutex_);
    const auto open = handles_.find(parent.handle);
    if (open == handles_.end())
        fail("temporary_folder_cleanup_failed");
    const std::u16string key = childKey(open->second.key, name);
    const auto entry = entries_.find(key);
    if (entry == entries_.end())
        return;
    if (!entry->second.folder || !entry->second.order.empty())
        fail("temporary_folder_cleanup_failed");
    for (const auto& [handle, o] : handles_)
        if (o.key == key)
            fail("temporary_folder_cleanup_failed"); // still open
    removeEntryLocked(key);
}

bool WindowsShapedFileSystem::entryExists(const PinnedFolder& folder, const std::u16string& name)
{
    std::lock_guard lock(mutex_);
    const auto open = handles_.find(folder.handle);
    if (open == handles_.end())
        return true; // an error other than "not found" counts as taken
    return deviceName(name) || entries_.count(childKey(open->second.key, name)) != 0;
}

FileHandle WindowsShapedFileSystem::createOwnedFile(const PinnedFolder& folder, const std::u16string& name)
{
    std::lock_guard lock(mutex_);
    const auto open = handles_.find(folder.handle);
    if (open == handles_.end() || !componentAllowed(name))
        fail("file_create_failed");
    if (deviceName(name))
        return FileHandle{openLocked(Open{std::u16string(), true})}; // CreateFileW opens the device
    const std::u16string key = childKey(open->second.key, name);
    if (entries_.count(key))
        fail("file_create_failed"); // CREATE_NEW, whatever the letter case
    addEntryLocked(key, name, false);
    return FileHandle{openLocked(Open{key, true})};
}

void WindowsShapedFileSystem::writeOwnedFile(FileHandle file, const char* bytes, std::size_t length)
{
    std::lock_guard lock(mutex_);
    const auto open = handles_.find(file.handle);
    if (open == handles_.end() || !open->second.owned || length == 0 || length > 65536)
        fail("file_write_failed");
    if (open->second.key.empty()) {
        deviceBytes_ += length;
        return;
    }
    Entry& entry = entries_.at(open->second.key);
    entry.bytes.append(bytes, length);
    entry.changed = ++clock_;
}

void WindowsShapedFileSystem::flushOwnedFile(FileHandle file)
{
    std::lock_guard lock(mutex_);
    if (!handles_.count(file.handle))
        fail("file_flush_failed");
}

void WindowsShapedFileSystem::publishOwnedFile(FileHandle file, const PinnedFolder&, const std::u16string&,
                                               const PinnedFolder& to, const std::u16string& finalName)
{
    std::lock_guard lock(mutex_);
    const auto open = handles_.find(file.handle);
    const auto folder = handles_.find(to.handle);
    if (open == handles_.end() || folder == handles_.end() || open->second.key.empty() || deviceName(finalName)
        || !componentAllowed(finalName))
        fail("file_publish_failed");
    const std::u16string key = childKey(folder->second.key, finalName);
    if (entries_.count(key))
        fail("file_publish_failed"); // never replaces, whatever the letter case
    Entry moved = entries_.at(open->second.key);
    removeEntryLocked(open->second.key);
    addEntryLocked(key, finalName, false);
    entries_[key].bytes = std::move(moved.bytes);
    open->second.key = key;
    open->second.published = true;
}

void WindowsShapedFileSystem::deleteOwnedFile(FileHandle file, const PinnedFolder&, const std::u16string&)
{
    std::lock_guard lock(mutex_);
    const auto open = handles_.find(file.handle);
    if (open == handles_.end())
        fail("file_delete_pending");
    open->second.deleteOnClose = true;
}

void WindowsShapedFileSystem::closeOwnedFile(FileHandle file)
{
    std::lock_guard lock(mutex_);
    const auto open = handles_.find(file.handle);
    if (open == handles_.end())
        fail("file_close_pending");
    if (open->second.deleteOnClose && !open->second.key.empty())
        removeEntryLocked(open->second.key);
    handles_.erase(open);
}

bool WindowsShapedFileSystem::regularFile(const std::u16string& path)
{
    const auto key = keyOf(path);
    if (!key || deviceName(path.substr(path.find_last_of(u"\\/") + 1)))
        return false;
    std::lock_guard lock(mutex_);
    const auto entry = entries_.find(*key);
    return entry != entries_.end() && !entry->second.folder;
}

FileHandle WindowsShapedFileSystem::openForReading(const std::u16string& path)
{
    const auto key = keyOf(path);
    if (!key)
        fail("file_open_failed");
    std::lock_guard lock(mutex_);
    if (deviceName(path.substr(path.find_last_of(u"\\/") + 1)))
        return FileHandle{openLocked(Open{std::u16string()})};
    const auto entry = entries_.find(*key);
    if (entry == entries_.end() || entry->second.folder)
        fail("file_open_failed");
    return FileHandle{openLocked(Open{*key})};
}

FileStamp WindowsShapedFileSystem::stamp(FileHandle file)
{
    std::lock_guard lock(mutex_);
    const auto open = handles_.find(file.handle);
    if (open == handles_.end())
        fail("file_info_failed");
    FileStamp out;
    if (open->second.key.empty())
        return out; // a device: not a disk file
    const auto entry = entries_.find(open->second.key);
    if (entry == entries_.end())
        fail("file_info_failed");
    out.regular = !entry->second.folder;
    out.size = entry->second.bytes.size();
    out.lastWriteNanos = entry->second.changed;
    out.changeNanos = entry->second.changed;
    return out;
}

std::size_t WindowsShapedFileSystem::readFile(FileHandle file, char* buffer, std::size_t capacity)
{
    std::lock_guard lock(mutex_);
    const auto open = handles_.find(file.handle);
    if (open == handles_.end())
        fail("file_read_failed");
    if (open->second.key.empty())
        return 0;
    const auto entry = entries_.find(open->second.key);
    if (entry == entries_.end())
        fail("file_read_failed");
    const std::string& bytes = entry->second.bytes;
    const std::size_t n = std::min(capacity, bytes.size() - std::min(bytes.size(), open->second.position));
    std::copy_n(bytes.data() + open->second.position, n, buffer);
    open->second.position += n;
    return n;
}

void WindowsShapedFileSystem::closeFile(FileHandle file)
{
    std::lock_guard lock(mutex_);
    if (handles_.erase(file.handle) == 0)
        fail("file_close_failed");
}

} // namespace quenlo::test
