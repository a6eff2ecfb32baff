// A folder's files as the replayer holds them: names in folders, inodes, and their bytes,
// shared between the live tree, each model's disk and the images cut from them until one of
// them changes (copy on write), so an image of many files costs little.
#ifndef VDZ_TESTS_POWER_LOSS_FILE_TREE_H
#define VDZ_TESTS_POWER_LOSS_FILE_TREE_H

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

using InodeId = uint32_t;
constexpr InodeId kRootFolder = 0;
constexpr InodeId kNoInode = UINT32_MAX;

// File bytes, copied only when changed while shared. Each version has its own id.
class Bytes {
public:
    size_t size() const { return data ? data->bytes.size() : 0; }
    const uint8_t* begin() const { return data ? data->bytes.data() : nullptr; }
    uint64_t version() const { return data ? data->version : 0; }
    void write(int64_t at, const uint8_t* bytes, size_t size);  // zero-fills a gap before at
    void resize(int64_t size);

private:
    struct Shared {
        std::vector<uint8_t> bytes;
        uint64_t version = 0;
    };
    std::vector<uint8_t>& edit();
    std::shared_ptr<Shared> data;
};

// A file in an image: its bytes up to size, zeros where they do not reach.
struct FileView {
    Bytes bytes;
    int64_t size = 0;

    std::string text() const;  // the whole content
    uint64_t hash() const;     // of the content, remembered per version and size
};

// What a disk holds after a cut: files and folders by their names below the watched folder.
struct Image {
    std::map<std::string, FileView> files;
    std::set<std::string> folders;
};

// Writes image into folder (which must exist): its folders, then its files.
void write_image(const Image& image, const std::filesystem::path& folder);

// Names and inodes. An inode without a name stays (an open file may still be written).
class Tree {
public:
    Tree();

    bool has(InodeId inode) const { return inodes.count(inode) != 0; }
    bool isFolder(InodeId inode) const { return folders.count(inode) != 0; }
    int64_t size(InodeId inode) const;
    const Bytes& bytes(InodeId inode) const;
    // kNoInode when folder holds no such name.
    InodeId named(InodeId folder, const std::string& name) const;

    void addFile(InodeId inode);
    void addFolder(InodeId inode);
    void write(InodeId inode, int64_t at, const uint8_t* bytes, size_t size);
    void truncate(InodeId inode, int64_t size);
    void setName(InodeId folder, const std::string& name, InodeId inode);
    // Removes the name if it still names inode.
    void removeName(InodeId folder, const std::string& name, InodeId inode);

    // The files and folders reachable by name from the root; sizes given per inode when
    // sizes is set (an inode missing from it is left out).
    Image image(const std::map<InodeId, int64_t>* sizes = nullptr) const;
    using Names = std::map<InodeId, std::map<std::string, InodeId>>;
    const Names& names() const { return folders; }
    // Every folder and name as in names, the files' bytes kept: a journal commit.
    void takeNames(const Names& names) { folders = names; }

private:
    std::map<InodeId, Bytes> inodes;                              // files
    Names folders;                                                // folders and their names
};

#endif
