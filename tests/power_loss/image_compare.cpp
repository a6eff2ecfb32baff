/*
 * Reads a real folder into an Image and describes how two images differ, so that a replayed result
 * can be checked against the file system. Both sides use the same relative names, which is what
 * lets the entries be matched.
 */
#include "image_compare.h"

#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

Image folder_itself(const std::string& folder)
{
    Image image;
    Tree holder;
    // Numbering starts after kRootFolder, which is 0.
    InodeId next = 1;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        const std::string name = fs::relative(entry.path(), folder).string();
        if (entry.is_directory()) {
            image.folders.insert(name);
            continue;
        }
        std::ifstream in(entry.path(), std::ios::binary);
        std::ostringstream bytes;
        bytes << in.rdbuf();
        const std::string text = bytes.str();
        holder.write(next, 0, reinterpret_cast<const uint8_t*>(text.data()), text.size());
        // The view shares ownership of the bytes, so they outlive the local holder tree.
        image.files[name] = FileView{holder.bytes(next), static_cast<int64_t>(text.size())};
        ++next;
    }
    return image;
}

std::string difference(const Image& got, const Image& want)
{
    std::string out;
    for (const auto& [name, file] : want.files) {
        const auto other = got.files.find(name);
        if (other == got.files.end()) {
            // Compares whole contents, so two equal byte counts in the message mean that only the
            // bytes differ.
            out += name + " missing; ";
        } else if (other->second.text() != file.text()) {
            out += name + " holds " + std::to_string(other->second.size) + " bytes, not the " +
                   std::to_string(file.size) + " it should; ";
        }
    }
    for (const auto& entry : got.files) {
        if (!want.files.count(entry.first)) {
            out += entry.first + " should not be there; ";
        }
    }
    if (got.folders != want.folders) {
        out += "other folders; ";
    }
    return out;
}
