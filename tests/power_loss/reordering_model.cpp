/*
 * Builds the images a disk that reorders freely may leave. The inherited strict model tracks what
 * is durable and what is still pending; images() starts from the durable tree and applies a random
 * choice of the pending operations in log order. It changes no state, so asking twice at the same
 * moment gives the same images.
 */
#include <algorithm>
#include <random>

#include "strict_posix_model.h"

namespace {

class ReorderingModel : public StrictPosixModel {
public:
    ReorderingModel(uint64_t seed, int samples) : seed(seed), samples(samples) {}

    std::string name() const override { return "reorder"; }

    std::vector<CutImage> images(const Tree& live) const override
    {
        std::vector<CutImage> out;
        out.push_back({"none", durable.image()});
        out.push_back({"all", live.image()});
        // Every pending piece, by the operation it belongs to: an operation is kept or left
        // out whole, in each folder it touches and in its inode alike.
        struct Piece {
            uint64_t seq;
            const NameChange* name;
            const Op* data;
        };
        std::vector<Piece> pieces;
        for (const auto& entry : pendingNames) {
            for (const NameChange& change : entry.second) {
                // Pieces point into the inherited pending lists, which stay unchanged for the
                // length of this call.
                pieces.push_back({change.op->seq, &change, nullptr});
            }
        }
        for (const auto& entry : pendingData) {
            for (const Op* op : entry.second) {
                pieces.push_back({op->seq, nullptr, op});
            }
        }
        // Inode before names within one operation: a created file is there when named.
        std::stable_sort(pieces.begin(), pieces.end(), [](const Piece& a, const Piece& b) {
            return a.seq != b.seq ? a.seq < b.seq : (a.data != nullptr) > (b.data != nullptr);
        });
        for (int sample = 0; sample < samples; ++sample) {
            // The generator is seeded afresh from the seed, the clock and the sample's number, so
            // a sample does not depend on how many were drawn before it.
            std::mt19937_64 random(seed ^ (static_cast<uint64_t>(clock) * 0x9E3779B97F4A7C15ull) ^
                                   static_cast<uint64_t>(sample + 1));
            Tree disk = durable;
            // No operation has this number, so the first piece always draws.
            uint64_t decided = UINT64_MAX;
            bool keep = false;
            for (const Piece& piece : pieces) {
                // One draw per operation, not per piece: a rename between two folders has two name
                // changes with the same seq, and both are kept or both dropped.
                if (piece.seq != decided) {
                    decided = piece.seq;
                    keep = (random() & 1) != 0;
                }
                if (!keep) {
                    continue;
                }
                if (piece.name) {
                    apply_name_change(disk, *piece.name);
                } else {
                    apply_to_inode(disk, *piece.data);
                }
            }
            out.push_back({"sample " + std::to_string(sample + 1), disk.image()});
        }
        return out;
    }

private:
    uint64_t seed;
    int samples;
};

}  // namespace

std::unique_ptr<PowerCutModel> reordering_model(uint64_t seed, int samples)
{
    return std::make_unique<ReorderingModel>(seed, samples);
}
