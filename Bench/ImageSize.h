// The size of a PE32+ image and of each of its sections, read from the file's headers
// and added to the benchmark report's context under the image's file name.
#pragma once

#include <string>

namespace bench {

void AddImageSizeContext(const std::string &dir, const std::string &name);

}  // namespace bench
