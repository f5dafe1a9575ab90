#pragma once

namespace bench {

// Prints the time of each scenario dimension at n and at 10n and their ratio.
void PrintScalingTable();
// Prints the peak memory of a 10M-poll PSP hold without --trace; run it first, while
// this process is still small.
void PrintPspHoldMemory();

}  // namespace bench
