// Holding a replayed image against a real folder.
#ifndef VDZ_TESTS_POWER_LOSS_IMAGE_COMPARE_H
#define VDZ_TESTS_POWER_LOSS_IMAGE_COMPARE_H

#include <string>

#include "file_tree.h"

// The folder as the file system holds it now.
Image folder_itself(const std::string& folder);

// What differs between two images, for a failure message; empty when they are equal.
std::string difference(const Image& got, const Image& want);

#endif
