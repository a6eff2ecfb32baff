/*
 * Counts the readers of a file under its device and inode. hold() adds one for the files it finds,
 * and the handle it returns takes them off again through release(); the mutex guards the counts,
 * so handles may go on another thread.
 */
#include "retention/files_in_use.h"

#include <sys/stat.h>

namespace {

bool key_of(const std::string& path, std::pair<dev_t, ino_t>& key)
{
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        return false;
    }
    key = {info.st_dev, info.st_ino};
    return true;
}

}  // namespace

std::shared_ptr<void> FilesInUse::hold(const std::vector<std::string>& paths)
{
    std::vector<Key> keys;
    for (const std::string& path : paths) {
        Key key;
        if (key_of(path, key)) {
            keys.push_back(key);
        }
    }
    {
        std::lock_guard<std::mutex> lock(mutex);
        for (const Key& key : keys) {
            ++readers[key];
        }
    }
    // A shared_ptr runs its deleter even for a null pointer, once the last copy goes. It keeps the
    // keys, not the paths, so a file renamed meanwhile is still released; this object must outlive
    // the handle.
    return std::shared_ptr<void>(nullptr, [this, keys](void*) { release(keys); });
}

void FilesInUse::release(const std::vector<Key>& keys)
{
    std::lock_guard<std::mutex> lock(mutex);
    for (const Key& key : keys) {
        const auto found = readers.find(key);
        if (found != readers.end() && --found->second == 0) {
            readers.erase(found);
        }
    }
}

bool FilesInUse::in_use(const std::string& path) const
{
    Key key;
    if (!key_of(path, key)) {
        return false;
    }
    std::lock_guard<std::mutex> lock(mutex);
    return readers.count(key) > 0;
}
