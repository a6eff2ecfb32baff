/*
 * Holds each logged change back until a successful sync covers it, so the durable tree has only
 * what was synced. apply() queues name changes per folder and inode changes per inode; the end of
 * a sync moves what was logged before its begin into the durable tree, which images() reports. The
 * queues keep pointers, so the operations must outlive the model.
 */
#include "strict_posix_model.h"

#include "write_log_record.h"

void StrictPosixModel::apply_name_change(Tree& tree, const NameChange& change)
{
    const Op& op = *change.op;
    if (!change.set) {
        tree.removeName(op.folder, op.name, op.inode);
        return;
    }
    // A mkdir is queued only as a name, so the folder itself has to be made here too.
    if (op.kind == Op::Kind::Mkdir) {
        tree.addFolder(op.inode);
    }
    const bool second = op.kind == Op::Kind::Rename || op.kind == Op::Kind::Link;
    tree.setName(second ? op.folder2 : op.folder, second ? op.name2 : op.name, op.inode);
}

void StrictPosixModel::apply_to_inode(Tree& tree, const Op& op)
{
    if (op.kind == Op::Kind::Create) {
        tree.addFile(op.inode);
    } else if (tree.has(op.inode)) {
        apply_op(tree, op);
    }
}

void StrictPosixModel::apply(const Op& op, const Tree& live)
{
    switch (op.kind) {
    case Op::Kind::Create:
        // Queued twice because the two halves sync apart: fsync of the file brings its inode and
        // bytes, but the name waits for a sync of the folder.
        pendingNames[op.folder].push_back({&op, true});
        pendingData[op.inode].push_back(&op);
        break;
    case Op::Kind::Mkdir:
        pendingNames[op.folder].push_back({&op, true});
        break;
    case Op::Kind::Write:
    case Op::Kind::Truncate:
    case Op::Kind::Extend:
        pendingData[op.inode].push_back(&op);
        break;
    case Op::Kind::Rename:
        // Within one folder both halves share a queue and a seq, so one flush takes both; between
        // folders, either may become durable alone.
        pendingNames[op.folder].push_back({&op, false});
        pendingNames[op.folder2].push_back({&op, true});
        break;
    case Op::Kind::Unlink:
        pendingNames[op.folder].push_back({&op, false});
        break;
    case Op::Kind::Link:
        pendingNames[op.folder2].push_back({&op, true});
        break;
    case Op::Kind::SyncEnd:
        // What a failed sync covered stays queued for a later one.
        if (op.failed) {
            break;
        }
        // sync_file_range matches neither branch, so it makes nothing durable.
        if (op.call == VDZ_CALL_FSYNC || op.call == VDZ_CALL_FDATASYNC) {
            if (live.isFolder(op.inode)) {
                flushNames(op.inode, op.beginSeq);
            } else {
                flushData(op.inode, op.beginSeq);
            }
        } else if (op.call == VDZ_CALL_SYNCFS || op.call == VDZ_CALL_SYNC) {
            // Inodes first, so that a name made durable finds its inode's content.
            std::vector<InodeId> inodes, folders;
            // Keys are copied first because the flushes erase map entries, which would break a
            // loop over the map itself.
            for (const auto& entry : pendingData) {
                inodes.push_back(entry.first);
            }
            for (const auto& entry : pendingNames) {
                folders.push_back(entry.first);
            }
            for (const InodeId inode : inodes) {
                flushData(inode, op.beginSeq);
            }
            for (const InodeId folder : folders) {
                flushNames(folder, op.beginSeq);
            }
        }
        break;
    default:
        break;
    }
}

void StrictPosixModel::flushNames(InodeId folder, uint64_t before)
{
    std::vector<NameChange>& pending = pendingNames[folder];
    size_t n = 0;
    // With a sync begun at seq 10 and ended at 15, a change at 12 stays pending.
    for (; n < pending.size() && pending[n].op->seq < before; ++n) {
        apply_name_change(durable, pending[n]);
    }
    pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(n));
    // The erase leaves the reference dangling, so it must come last.
    if (pending.empty()) {
        pendingNames.erase(folder);
    }
}

void StrictPosixModel::flushData(InodeId inode, uint64_t before)
{
    std::vector<const Op*>& pending = pendingData[inode];
    size_t n = 0;
    for (; n < pending.size() && pending[n]->seq < before; ++n) {
        apply_to_inode(durable, *pending[n]);
    }
    pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(n));
    if (pending.empty()) {
        pendingData.erase(inode);
    }
}

std::vector<CutImage> StrictPosixModel::images(const Tree&) const { return {{"", durable.image()}}; }

std::unique_ptr<PowerCutModel> strict_posix_model() { return std::make_unique<StrictPosixModel>(); }
