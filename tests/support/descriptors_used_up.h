// Leaves the process without a free file descriptor for as long as it lives, as a host that
// has run out of them would be: the soft limit is lowered and every descriptor under it taken.
#ifndef VDZ_TESTS_DESCRIPTORS_USED_UP_H
#define VDZ_TESTS_DESCRIPTORS_USED_UP_H

#include <sys/resource.h>

#include <vector>

class DescriptorsUsedUp {
public:
    DescriptorsUsedUp();  // throws std::runtime_error if the limit cannot be lowered
    ~DescriptorsUsedUp();
    DescriptorsUsedUp(const DescriptorsUsedUp&) = delete;
    DescriptorsUsedUp& operator=(const DescriptorsUsedUp&) = delete;

private:
    rlimit previous{};
    std::vector<int> taken;
};

#endif
