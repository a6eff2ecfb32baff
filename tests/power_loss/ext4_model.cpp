// The two ext4 models (power_cut_models.h): a journal that commits names and sizes, and data
// that reaches the disk by writeback, by syncs, and in ordered mode before the commit that
// exposes it.
#include <fcntl.h>

#include <algorithm>
#include <map>
#include <optional>
#include <set>

#include "power_cut_models.h"
#include "write_log_record.h"

namespace {

constexpr int64_t kCommitInterval = 5'000'000'000;   // jbd2's default commit interval
constexpr int64_t kWritebackExpiry = 30'000'000'000;  // dirty_expire_centisecs = 3000
constexpr int64_t kToTheEnd = INT64_MAX;

class Ext4Model : public PowerCutModel {
public:
    explicit Ext4Model(bool delalloc) : delalloc(delalloc) {}

    std::string name() const override { return delalloc ? "ext4-delalloc" : "ext4-ordered"; }

    void passTime(int64_t t, const Tree& live) override
    {
        for (;;) {
            int64_t next = transactionStart ? *transactionStart + kCommitInterval : INT64_MAX;
            InodeId expired = kNoInode;
            for (const auto& [inode, since] : dirtiedAt) {
                if (since + kWritebackExpiry < next) {
                    next = since + kWritebackExpiry;
                    expired = inode;
                }
            }
            if (next > t) {
                break;
            }
            now = next;
            if (expired != kNoInode) {
                writeOut(expired, 0, kToTheEnd, UINT64_MAX);
            } else {
                commit(snapshot(live, lastSeq + 1));
            }
        }
        now = t;
    }

    void apply(const Op& op, const Tree& live) override
    {
        now = op.time;
        lastSeq = op.seq;
        if (op.changesMetadata()) {
            changed();
        }
        switch (op.kind) {
        case Op::Kind::Create:
            disk.addFile(op.inode);
            diskSize[op.inode] = 0;
            break;
        case Op::Kind::Write:
            if (!dirtiedAt.count(op.inode)) {
                dirtiedAt[op.inode] = op.time;
            }
            dirty[op.inode].push_back({&op, op.offset, op.offset + op.length});
            break;
        case Op::Kind::Truncate:
        case Op::Kind::Extend:
            resized(op);
            break;
        case Op::Kind::Rename:
            // auto_da_alloc: replacing a file by rename writes the new one's data out.
            if (delalloc && op.replaced != kNoInode && !live.isFolder(op.inode)) {
                writeOut(op.inode, 0, kToTheEnd, op.seq);
            }
            break;
        case Op::Kind::Close:
            // auto_da_alloc: the close of a file truncated to 0 writes its data out.
            if (delalloc && allocateAtClose.erase(op.inode)) {
                writeOut(op.inode, 0, kToTheEnd, op.seq);
            }
            break;
        case Op::Kind::SyncBegin:
            if (op.call != VDZ_CALL_SYNC_FILE_RANGE) {
                atBegin[op.seq] = snapshot(live, op.seq);
            }
            break;
        case Op::Kind::SyncEnd:
            if (!op.failed) {
                synced(op, live);
            }
            atBegin.erase(op.beginSeq);
            break;
        default:
            break;
        }
    }

    std::vector<CutImage> images(const Tree&) const override { return {{"", disk.image(&committed.sizes)}}; }

private:
    // What a commit writes: every name, and every file's size.
    struct Commit {
        Tree::Names names;
        std::map<InodeId, int64_t> sizes;
        uint64_t seq = 0;  // it holds the operations before this one
    };
    // Bytes [from, to) of a write, not yet on the disk.
    struct Dirty {
        const Op* op;
        int64_t from, to;
    };

    void changed()
    {
        if (!transactionStart) {
            transactionStart = now;
        }
        lastMetadataSeq = lastSeq;
    }

    Commit snapshot(const Tree& live, uint64_t seq) const
    {
        Commit c{live.names(), diskSize, seq};
        if (!delalloc) {
            for (auto& [inode, size] : c.sizes) {
                size = live.size(inode);
            }
        }
        return c;
    }

    void resized(const Op& op)
    {
        const int64_t size = op.kind == Op::Kind::Extend ? std::max(op.length, diskSize[op.inode]) : op.length;
        std::vector<Dirty>& list = dirty[op.inode];
        for (Dirty& d : list) {
            d.to = std::min(d.to, size);
        }
        list.erase(std::remove_if(list.begin(), list.end(), [](const Dirty& d) { return d.from >= d.to; }), list.end());
        if (list.empty()) {
            dirty.erase(op.inode);
            dirtiedAt.erase(op.inode);
        }
        if (op.kind == Op::Kind::Truncate && static_cast<int64_t>(disk.bytes(op.inode).size()) > size) {
            disk.truncate(op.inode, size);
        }
        // ext4 sets the on-disk size at once for a truncate: a hole or less needs no data.
        diskSize[op.inode] = size;
        if (delalloc && op.kind == Op::Kind::Truncate && size == 0) {
            allocateAtClose.insert(op.inode);
        }
    }

    // Writes out the dirty bytes of inode within [from, to) that operations before `before`
    // wrote. With delalloc their blocks are allocated now, and the size on the disk follows.
    void writeOut(InodeId inode, int64_t from, int64_t to, uint64_t before)
    {
        const auto found = dirty.find(inode);
        if (found == dirty.end()) {
            return;
        }
        std::vector<Dirty> left;
        int64_t reached = 0;
        for (const Dirty& d : found->second) {
            const int64_t a = std::max(d.from, from);
            const int64_t b = std::min(d.to, to);
            if (d.op->seq >= before || a >= b) {
                left.push_back(d);
                continue;
            }
            if (d.from < a) {
                left.push_back({d.op, d.from, a});
            }
            disk.write(inode, a, d.op->data + (a - d.op->offset), static_cast<size_t>(b - a));
            reached = std::max(reached, b);
            if (b < d.to) {
                left.push_back({d.op, b, d.to});
            }
        }
        if (left.empty()) {
            dirty.erase(found);
            dirtiedAt.erase(inode);
        } else {
            found->second = std::move(left);
        }
        if (delalloc && reached > diskSize[inode]) {
            diskSize[inode] = reached;
            changed();
        }
    }

    void synced(const Op& op, const Tree& live)
    {
        if (op.call == VDZ_CALL_SYNC_FILE_RANGE) {
            if ((op.flags & SYNC_FILE_RANGE_WRITE) && (op.flags & SYNC_FILE_RANGE_WAIT_AFTER)) {
                writeOut(op.inode, op.offset, op.length > 0 ? op.offset + op.length : kToTheEnd, op.beginSeq);
            }
            return;
        }
        const auto begun = atBegin.find(op.beginSeq);
        if (begun == atBegin.end()) {
            return;
        }
        Commit c = begun->second;
        std::vector<InodeId> written;
        if (op.call == VDZ_CALL_SYNCFS || op.call == VDZ_CALL_SYNC) {
            for (const auto& entry : dirty) {
                written.push_back(entry.first);
            }
        } else if (!live.isFolder(op.inode)) {
            written.push_back(op.inode);
        }
        for (const InodeId inode : written) {
            writeOut(inode, 0, kToTheEnd, op.beginSeq);
        }
        if (op.call == VDZ_CALL_FDATASYNC) {
            // Only a size or an inode the journal does not have yet needs a commit.
            const auto had = committed.sizes.find(op.inode);
            const int64_t size = delalloc ? diskSize[op.inode] : c.sizes[op.inode];
            if (had != committed.sizes.end() && had->second == size) {
                return;
            }
        }
        // The forced commit comes after the timer's if one came since the sync began.
        if (committed.seq > c.seq) {
            c.names = committed.names;
            c.sizes = committed.sizes;
            c.seq = committed.seq;
        }
        if (delalloc) {
            for (const InodeId inode : written) {
                c.sizes[inode] = diskSize[inode];
            }
        }
        commit(std::move(c));
    }

    void commit(Commit c)
    {
        if (!delalloc) {
            // Ordered mode: the data appended since the last commit goes out first.
            std::vector<InodeId> inodes;
            for (const auto& entry : dirty) {
                inodes.push_back(entry.first);
            }
            for (const InodeId inode : inodes) {
                const auto had = committed.sizes.find(inode);
                writeOut(inode, had == committed.sizes.end() ? 0 : had->second, kToTheEnd, c.seq);
            }
        }
        disk.takeNames(c.names);
        committed = std::move(c);
        if (lastMetadataSeq >= committed.seq) {
            transactionStart = now;  // what came after the snapshot waits for the next one
        } else {
            transactionStart.reset();
        }
    }

    bool delalloc;
    Tree disk;  // names as committed, bytes as on the disk
    Commit committed;
    std::map<InodeId, int64_t> diskSize;  // the size the running transaction has
    std::map<InodeId, std::vector<Dirty>> dirty;
    std::map<InodeId, int64_t> dirtiedAt;
    std::set<InodeId> allocateAtClose;
    std::map<uint64_t, Commit> atBegin;  // by the sync's begin seq
    std::optional<int64_t> transactionStart;
    uint64_t lastSeq = 0;
    uint64_t lastMetadataSeq = 0;
    int64_t now = 0;
};

}  // namespace

std::unique_ptr<PowerCutModel> ext4_ordered_model() { return std::make_unique<Ext4Model>(false); }

std::unique_ptr<PowerCutModel> ext4_delalloc_model() { return std::make_unique<Ext4Model>(true); }

std::vector<std::unique_ptr<PowerCutModel>> every_power_cut_model(uint64_t seed, int samples)
{
    std::vector<std::unique_ptr<PowerCutModel>> out;
    out.push_back(strict_posix_model());
    out.push_back(ext4_ordered_model());
    out.push_back(ext4_delalloc_model());
    out.push_back(reordering_model(seed, samples));
    return out;
}
