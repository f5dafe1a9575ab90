#pragma once

#include <string>

namespace bench {

// Prints the time of each scenario dimension at n and at 10n and their ratio, then
// every example's sweep. With only set, just the dimensions whose name contains it.
void PrintScalingTable(const std::string &only = {});
// Prints the peak memory of a 10M-poll PSP hold without --trace; run it first, while
// this process is still small.
void PrintPspHoldMemory();
// Every example's attack sweep against its budget.
void PrintAttackSweeps();

}  // namespace bench
