/*
 * Turns the records of a write log into operations on inodes and plays them back in time order.
 * build() runs once, in the constructor, and resolves names and inode numbers against a tree of
 * its own that it moves forward record by record. advanceTo() later applies the same operations to
 * the live tree and feeds them to the power-cut models. Records that cannot be replayed are noted
 * in trouble and mostly skipped, so callers should look at problems() first.
 */
#include "replay.h"

#include <fcntl.h>
#include <linux/falloc.h>
#include <linux/fs.h>

#include <map>

#include "power_cut_models.h"

bool Op::changesMetadata() const
{
    switch (kind) {
    case Kind::Close:
    case Kind::SyncBegin:
    case Kind::SyncEnd:
    case Kind::Mark:
        return false;
    default:
        return true;
    }
}

// Shared by build(), for the Resolver's names, and advanceTo(), for the live tree, so both go
// through the same states.
void apply_op(Tree& tree, const Op& op)
{
    switch (op.kind) {
    case Op::Kind::Create:
        tree.addFile(op.inode);
        tree.setName(op.folder, op.name, op.inode);
        break;
    case Op::Kind::Mkdir:
        tree.addFolder(op.inode);
        tree.setName(op.folder, op.name, op.inode);
        break;
    case Op::Kind::Write:
        tree.write(op.inode, op.offset, op.data, static_cast<size_t>(op.length));
        break;
    case Op::Kind::Truncate:
        tree.truncate(op.inode, op.length);
        break;
    case Op::Kind::Extend:
        // Extending never shrinks: with a size of 100, a length of 50 changes nothing and a length
        // of 150 gives 150.
        if (tree.size(op.inode) < op.length) {
            tree.truncate(op.inode, op.length);
        }
        break;
    case Op::Kind::Rename:
        tree.removeName(op.folder, op.name, op.inode);
        tree.setName(op.folder2, op.name2, op.inode);
        break;
    case Op::Kind::Unlink:
        tree.removeName(op.folder, op.name, op.inode);
        break;
    case Op::Kind::Link:
        tree.setName(op.folder2, op.name2, op.inode);
        break;
    // Closes, syncs and marks leave the tree as it is; they matter to the models or the caller.
    default:
        break;
    }
}

namespace {

// The names as the log made them, to turn a record's names and inode numbers into inodes.
class Resolver {
public:
    explicit Resolver(std::vector<std::string>& trouble) : trouble(trouble) {}

    // The folder and last part of a name below the watched folder.
    bool place(std::string_view path, InodeId& folder, std::string& last)
    {
        folder = kRootFolder;
        size_t at = 0;
        for (size_t slash; (slash = path.find('/', at)) != std::string_view::npos; at = slash + 1) {
            // Walks down one folder per slash: for "a/b/c" it looks up a in the root and b in a,
            // and leaves c as the last part. The last part need not exist, as creates pass through
            // here too.
            folder = names.named(folder, std::string(path.substr(at, slash - at)));
            if (folder == kNoInode || !names.isFolder(folder)) {
                trouble.push_back("no folder for " + std::string(path));
                return false;
            }
        }
        last = std::string(path.substr(at));
        // False for an empty path or one ending in a slash, without a note in trouble.
        return !last.empty();
    }

    InodeId byNumber(uint64_t ino, const LogRecord& r)
    {
        const auto found = inodes.find(ino);
        if (found == inodes.end()) {
            trouble.push_back(std::string(call_name(r.head.call)) + " on a file the log never saw opened (inode " +
                              std::to_string(ino) + ")");
            return kNoInode;
        }
        return found->second;
    }

    InodeId make(uint64_t ino)
    {
        // A file system may give a deleted file's number to a new one. Each creation gets a fresh
        // id, so earlier operations keep pointing at the old file while later records find the new
        // one.
        const InodeId id = next++;
        inodes[ino] = id;
        numbers[id] = ino;
        return id;
    }

    // The inode a name has now, checked against the number the shim saw.
    InodeId existing(InodeId folder, const std::string& last, uint64_t ino, std::string_view path)
    {
        const InodeId id = names.named(folder, last);
        if (id == kNoInode) {
            // An id of kNoInode is still returned after the note, and the caller drops the
            // operation.
            trouble.push_back(std::string(path) + " was there before the log began, or came from elsewhere");
        } else if (ino != 0 && numbers[id] != ino) {
            trouble.push_back(std::string(path) + " changed behind the log (another inode)");
        }
        return id;
    }

    void root(uint64_t ino)
    {
        inodes[ino] = kRootFolder;
        numbers[kRootFolder] = ino;
    }

    Tree names;

private:
    std::vector<std::string>& trouble;
    std::map<uint64_t, InodeId> inodes;   // inode number -> the replayer's inode, as named now
    std::map<InodeId, uint64_t> numbers;
    InodeId next = 1;
};

}  // namespace

Replay::Replay(const WriteLog& log) : logBytes(log.bytes)
{
    if (!log.problem.empty()) {
        trouble.push_back(log.problem);
    }
    build(log);
}

// Defined here, where power_cut_models.h makes PowerCutModel a complete type, which destroying the
// owned models needs.
Replay::~Replay() = default;

void Replay::build(const WriteLog& log)
{
    Resolver resolve(trouble);
    // Sync begins by pair number, for their ends to find. The pointers lead into all, so its
    // elements must stay put while it grows.
    std::map<uint64_t, const Op*> begins;
    for (const LogRecord& r : log.records) {
        const vdz_write_log_record& h = r.head;
        Op op;
        op.time = h.time_ns;
        op.call = h.call;
        const std::string path(r.name);
        switch (h.kind) {
        case VDZ_LOG_OPEN: {
            // An open with an empty name is the watched folder itself. It only ties the folder's
            // inode number to the root and yields no operation.
            if (path.empty()) {
                resolve.root(h.file);
                continue;
            }
            if (!resolve.place(path, op.folder, op.name)) {
                continue;
            }
            // For an open, a nonzero offset means that the call created the file.
            if (h.offset) {
                if (resolve.names.named(op.folder, op.name) != kNoInode) {
                    trouble.push_back(path + " created where the log had a file already");
                }
                op.kind = Op::Kind::Create;
                op.inode = resolve.make(h.file);
                break;
            }
            op.inode = resolve.existing(op.folder, op.name, h.file, path);
            // Opening an existing file changes something only with O_TRUNC, which becomes a
            // truncate to 0; other opens are dropped.
            if (op.inode == kNoInode || !(h.flags & O_TRUNC) || resolve.names.isFolder(op.inode)) {
                continue;
            }
            op.kind = Op::Kind::Truncate;
            op.length = 0;
            break;
        }
        case VDZ_LOG_WRITE:
            op.kind = Op::Kind::Write;
            op.inode = resolve.byNumber(h.file, r);
            op.offset = h.offset;
            // The length comes from the bytes at hand, so op.data is never read past its end even
            // when the record claims more.
            op.length = static_cast<int64_t>(r.data.size());
            op.data = reinterpret_cast<const uint8_t*>(r.data.data());
            if (h.length != op.length) {
                trouble.push_back("a write's data is not all in the log");
            }
            break;
        case VDZ_LOG_TRUNCATE:
            op.kind = Op::Kind::Truncate;
            op.inode = resolve.byNumber(h.file, r);
            op.length = h.length;
            break;
        case VDZ_LOG_FALLOCATE:
            op.inode = resolve.byNumber(h.file, r);
            if (h.flags == 0) {
                op.kind = Op::Kind::Extend;
                // The end of the range is the new size: offset 4096 and length 4096 give 8192,
                // unless the file is already longer.
                op.length = h.offset + h.length;
            } else if (h.flags == FALLOC_FL_KEEP_SIZE) {
                continue;  // blocks only: nothing a reader sees
            } else if (h.flags == (FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE) || (h.flags & ~FALLOC_FL_KEEP_SIZE) == FALLOC_FL_ZERO_RANGE) {
                op.kind = Op::Kind::Write;  // zeros over the range; a punch past the end adds nothing
                // Operations point at their data, so the zeros need a buffer that lives on after
                // this loop.
                zeros.emplace_back(static_cast<size_t>(h.length));
                op.offset = h.offset;
                op.length = h.length;
                op.data = zeros.back().data();
            } else {
                trouble.push_back("fallocate mode " + std::to_string(h.flags) + " is not replayed");
                continue;
            }
            break;
        case VDZ_LOG_RENAME: {
            if (h.flags & RENAME_EXCHANGE) {
                trouble.push_back("renameat2 RENAME_EXCHANGE is not replayed");
                continue;
            }
            if (!resolve.place(path, op.folder, op.name) || !resolve.place(r.name2, op.folder2, op.name2)) {
                continue;
            }
            op.kind = Op::Kind::Rename;
            op.inode = resolve.existing(op.folder, op.name, h.file, path);
            // Looked up before the rename is applied to the names below, while the target name
            // still shows the file about to be replaced.
            op.replaced = resolve.names.named(op.folder2, op.name2);
            if (op.inode == kNoInode || op.replaced == op.inode) {
                continue;  // a rename onto its own other name changes nothing
            }
            break;
        }
        case VDZ_LOG_UNLINK:
        case VDZ_LOG_RMDIR:
            if (!resolve.place(path, op.folder, op.name)) {
                continue;
            }
            op.kind = Op::Kind::Unlink;
            op.inode = resolve.existing(op.folder, op.name, h.file, path);
            break;
        case VDZ_LOG_MKDIR:
            if (!resolve.place(path, op.folder, op.name)) {
                continue;
            }
            op.kind = Op::Kind::Mkdir;
            op.inode = resolve.make(h.file);
            break;
        case VDZ_LOG_LINK:
            if (!resolve.place(path, op.folder, op.name) || !resolve.place(r.name2, op.folder2, op.name2)) {
                continue;
            }
            op.kind = Op::Kind::Link;
            op.inode = resolve.existing(op.folder, op.name, h.file, path);
            break;
        case VDZ_LOG_SYNC_BEGIN:
            op.kind = Op::Kind::SyncBegin;
            // A sync without a file number names no single file and keeps kNoInode, which the
            // check after the switch lets through for syncs.
            op.inode = h.file ? resolve.byNumber(h.file, r) : kNoInode;
            op.offset = h.offset;
            op.length = h.length;
            op.flags = h.flags;
            break;
        case VDZ_LOG_SYNC_END: {
            const auto begin = begins.find(h.pair);
            if (begin == begins.end()) {
                trouble.push_back("a sync ends that never began");
                continue;
            }
            const Op& b = *begin->second;
            // The end takes the inode, range and flags from its begin. Kind, time, beginSeq and
            // failed are then set for the end, and seq is overwritten further down.
            op = b;
            op.kind = Op::Kind::SyncEnd;
            op.time = h.time_ns;
            op.beginSeq = b.seq;
            op.failed = h.result != 0;
            break;
        }
        case VDZ_LOG_CLOSE:
            op.kind = Op::Kind::Close;
            op.inode = resolve.byNumber(h.file, r);
            break;
        case VDZ_LOG_MARK:
            op.kind = Op::Kind::Mark;
            op.text = path;
            break;
        case VDZ_LOG_ESCAPE:
            trouble.push_back(std::string(call_name(h.call)) + " on " + path + " changes it behind the log");
            continue;
        default:
            trouble.push_back("record of unknown kind " + std::to_string(h.kind));
            continue;
        }
        // Drops operations whose file could not be resolved; the reason is already in trouble.
        if (op.inode == kNoInode && op.kind != Op::Kind::Mark && op.kind != Op::Kind::SyncBegin &&
            op.kind != Op::Kind::SyncEnd) {
            continue;
        }
        // advanceTo() stops at the first operation later than its target, so times that go back
        // would hold up operations already due.
        if (!all.empty() && op.time < all.back().time) {
            trouble.push_back("the log's times go back");
        }
        // seq is the operation's index in all, counted after skipped records, so it has no gaps.
        op.seq = all.size();
        // The next record must be resolved against the names as this operation leaves them.
        apply_op(resolve.names, op);
        all.push_back(std::move(op));
        // The address is taken only after the move into all, since op itself is gone at the end of
        // this round.
        if (all.back().kind == Op::Kind::SyncBegin) {
            begins[h.pair] = &all.back();
        }
    }
}

std::vector<const Op*> Replay::marks() const
{
    std::vector<const Op*> out;
    for (const Op& op : all) {
        if (op.kind == Op::Kind::Mark) {
            out.push_back(&op);
        }
    }
    return out;
}

int64_t Replay::firstTime() const { return all.empty() ? 0 : all.front().time; }

int64_t Replay::lastTime() const { return all.empty() ? 0 : all.back().time; }

void Replay::add(std::unique_ptr<PowerCutModel> model) { cutModels.push_back(std::move(model)); }

// Applies the operations up to and including time t. With operations at 10, 20 and 30,
// advanceTo(20) applies two and the next call starts at the third. There is no way back, so t must
// not decrease from call to call.
void Replay::advanceTo(int64_t t)
{
    for (; applied < all.size() && all[applied].time <= t; ++applied) {
        const Op& op = all[applied];
        for (const auto& model : cutModels) {
            // Time passes before the operation is applied, so a commit or writeback due earlier
            // sees the tree without it.
            model->passTime(op.time, liveTree);
        }
        apply_op(liveTree, op);
        for (const auto& model : cutModels) {
            model->apply(op, liveTree);
        }
    }
    for (const auto& model : cutModels) {
        // Covers the quiet stretch between the last applied operation and t, in which commits or
        // writeback may fall due.
        model->passTime(t, liveTree);
    }
    clock = t;
}
