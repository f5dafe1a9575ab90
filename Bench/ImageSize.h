// The size of a PE32+ image and of each of its sections, read from the file's headers
// and added to the benchmark report's context.
#pragma once

namespace bench {

void AddImageSizeContext(const char *path);

}  // namespace bench
