// Files that something of the command reads while retention runs (a clip being served):
// retention leaves them alone until the last reader lets go, and deletes them after.
// Known by device and inode, so that any path to a file names it.
#ifndef VDZ_TOOLS_RETENTION_FILES_IN_USE_H
#define VDZ_TOOLS_RETENTION_FILES_IN_USE_H

#include <sys/types.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

class FilesInUse {
public:
    // Keeps the files at paths (those that exist) until the returned handle goes.
    std::shared_ptr<void> hold(const std::vector<std::string>& paths);
    bool in_use(const std::string& path) const;

private:
    using Key = std::pair<dev_t, ino_t>;
    void release(const std::vector<Key>& keys);

    mutable std::mutex mutex;
    std::map<Key, int> readers;
};

#endif
