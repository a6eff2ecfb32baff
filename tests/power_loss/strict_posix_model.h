// The strict POSIX model (power_cut_models.h), kept apart because the reordering model is
// built on what it holds durable and what it still has pending.
#ifndef VDZ_TESTS_POWER_LOSS_STRICT_POSIX_MODEL_H
#define VDZ_TESTS_POWER_LOSS_STRICT_POSIX_MODEL_H

#include <map>
#include <vector>

#include "power_cut_models.h"

class StrictPosixModel : public PowerCutModel {
public:
    std::string name() const override { return "strict"; }
    void passTime(int64_t t, const Tree&) override { clock = t; }
    void apply(const Op& op, const Tree& live) override;
    std::vector<CutImage> images(const Tree& live) const override;

protected:
    // One folder's half of a name operation: a rename between folders is two.
    struct NameChange {
        const Op* op;
        bool set;  // the name comes (create, rename's new name, link); else it goes
    };
    static void apply_name_change(Tree& tree, const NameChange& change);
    // A create (the inode comes to be), or a write or size change to an inode that is there.
    static void apply_to_inode(Tree& tree, const Op& op);

    Tree durable;
    std::map<InodeId, std::vector<NameChange>> pendingNames;  // per folder, in log order
    std::map<InodeId, std::vector<const Op*>> pendingData;    // per inode, in log order
    int64_t clock = 0;

private:
    void flushNames(InodeId folder, uint64_t before);
    void flushData(InodeId inode, uint64_t before);
};

#endif
