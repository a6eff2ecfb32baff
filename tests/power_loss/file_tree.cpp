/*
 * Implements the copy-on-write bytes and the tree of names and inodes that images are cut from.
 * Changes to a file go through Tree to Bytes, where edit() detaches shared storage and gives it a
 * fresh version. Tree::image walks the names from the root and pairs each file's shared bytes with
 * a size, and FileView::text turns that pair into content. FileView::hash relies on versions never
 * being reused, since its results are remembered for the whole process.
 */
#include "file_tree.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string_view>
#include <utility>

namespace {

// Starts at 1 because version() returns 0 for Bytes that hold no storage.
std::atomic<uint64_t> nextVersion{1};

}  // namespace

// Every change must come through here. A sole owner is edited in place, a shared buffer is copied
// first so that the other holders keep their bytes, and both cases get a new version, without
// which FileView::hash would return the result of the old content.
std::vector<uint8_t>& Bytes::edit()
{
    if (!data) {
        data = std::make_shared<Shared>();
    } else if (data.use_count() > 1) {
        data = std::make_shared<Shared>(*data);
    }
    data->version = nextVersion++;
    return data->bytes;
}

void Bytes::write(int64_t at, const uint8_t* bytes, size_t size)
{
    std::vector<uint8_t>& b = edit();
    // Writing 3 bytes at offset 10 of a 4-byte file gives end 13: the resize zeroes bytes 4 to 12,
    // then the copy fills 10 to 12. A write inside the file leaves its length alone.
    const size_t end = static_cast<size_t>(at) + size;
    if (b.size() < end) {
        b.resize(end);
    }
    if (size) {
        std::memcpy(b.data() + at, bytes, size);
    }
}

void Bytes::resize(int64_t size)
{
    // An unchanged size skips edit(), so the storage stays shared and keeps its version.
    if (static_cast<int64_t>(this->size()) != size) {
        edit().resize(static_cast<size_t>(size));
    }
}

std::string FileView::text() const
{
    // With 4096 bytes held, a size of 6000 gives those bytes and 1904 zeros, while a size of 1000
    // gives only the first 1000.
    std::string out(static_cast<size_t>(size), '\0');
    const size_t kept = std::min(out.size(), bytes.size());
    if (kept) {
        std::memcpy(out.data(), bytes.begin(), kept);
    }
    return out;
}

uint64_t FileView::hash() const
{
    static std::mutex mutex;
    static std::map<std::pair<uint64_t, int64_t>, uint64_t> known;
    const std::pair<uint64_t, int64_t> key{bytes.version(), size};
    {
        std::lock_guard<std::mutex> lock(mutex);
        const auto found = known.find(key);
        if (found != known.end()) {
            return found->second;
        }
    }
    // Hashed outside the lock so that other threads are not held up. Two threads may both work out
    // the same key, but they store the same value.
    const std::string whole = text();
    const uint64_t h = std::hash<std::string_view>{}(whole) ^ (static_cast<uint64_t>(size) * 0x9E3779B97F4A7C15ull);
    std::lock_guard<std::mutex> lock(mutex);
    known[key] = h;
    return h;
}

void write_image(const Image& image, const std::filesystem::path& folder)
{
    for (const std::string& name : image.folders) {
        std::filesystem::create_directories(folder / name);
    }
    for (const auto& [name, file] : image.files) {
        std::ofstream out(folder / name, std::ios::binary | std::ios::trunc);
        const std::string bytes = file.text();
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        if (!out.flush()) {
            throw std::runtime_error("cannot write " + (folder / name).string());
        }
    }
}

Tree::Tree() { folders[kRootFolder]; }

int64_t Tree::size(InodeId inode) const
{
    const auto found = inodes.find(inode);
    return found == inodes.end() ? 0 : static_cast<int64_t>(found->second.size());
}

const Bytes& Tree::bytes(InodeId inode) const
{
    static const Bytes none;
    const auto found = inodes.find(inode);
    return found == inodes.end() ? none : found->second;
}

InodeId Tree::named(InodeId folder, const std::string& name) const
{
    const auto dir = folders.find(folder);
    if (dir == folders.end()) {
        return kNoInode;
    }
    const auto entry = dir->second.find(name);
    return entry == dir->second.end() ? kNoInode : entry->second;
}

void Tree::addFile(InodeId inode) { inodes[inode]; }

void Tree::addFolder(InodeId inode) { folders[inode]; }

void Tree::write(InodeId inode, int64_t at, const uint8_t* bytes, size_t size) { inodes[inode].write(at, bytes, size); }

// Grows as well as shrinks: resize() fills added bytes with zeros.
void Tree::truncate(InodeId inode, int64_t size) { inodes[inode].resize(size); }

void Tree::setName(InodeId folder, const std::string& name, InodeId inode) { folders[folder][name] = inode; }

void Tree::removeName(InodeId folder, const std::string& name, InodeId inode)
{
    const auto dir = folders.find(folder);
    if (dir != folders.end()) {
        const auto entry = dir->second.find(name);
        // If the name was given to inode 7 in the meantime, removing it for inode 5 leaves it in
        // place.
        if (entry != dir->second.end() && entry->second == inode) {
            dir->second.erase(entry);
        }
    }
}

Image Tree::image(const std::map<InodeId, int64_t>* sizes) const
{
    Image out;
    // Folders by depth from the root; a folder renamed into itself cannot loop (seen set).
    std::vector<std::pair<InodeId, std::string>> todo{{kRootFolder, ""}};
    std::set<InodeId> seen{kRootFolder};
    while (!todo.empty()) {
        const auto [folder, path] = todo.back();
        todo.pop_back();
        const auto dir = folders.find(folder);
        if (dir == folders.end()) {
            continue;
        }
        for (const auto& [name, inode] : dir->second) {
            const std::string full = path.empty() ? name : path + "/" + name;
            if (folders.count(inode)) {
                // Only the first path found to a folder is listed and followed.
                if (seen.insert(inode).second) {
                    out.folders.insert(full);
                    todo.push_back({inode, full});
                }
                continue;
            }
            const auto file = inodes.find(inode);
            if (file == inodes.end()) {
                continue;  // a name whose inode this disk does not hold
            }
            int64_t size = static_cast<int64_t>(file->second.size());
            // A given size overrides the length of the bytes, so a file whose size was committed
            // before its data shows zeros at its end.
            if (sizes) {
                const auto s = sizes->find(inode);
                if (s == sizes->end()) {
                    continue;
                }
                size = s->second;
            }
            out.files[full] = FileView{file->second, size};
        }
    }
    return out;
}
