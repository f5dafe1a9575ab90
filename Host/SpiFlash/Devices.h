// The SPI flash area's devices as its builder places them on the bus, one file each.
#pragma once

#include <cstdint>

namespace sim {

class FlashHold;
class Platform;
class SpiNorPart;
struct ParallelPartSpec;
struct SpiPartSpec;

// FchSmi.cpp: the FCH SMI control register and the SMN index/data pair.
void MapSmiControl(Platform &p, FlashHold &hold, uint32_t value);
void MapSmnPair(Platform &p, uint32_t pspBaseRegister, uint32_t value);
// PspSemaphore.cpp: the PSP's side of the flash semaphore at pspBase.
void MapPspSemaphore(Platform &p, FlashHold &hold, uint64_t pspBase, uint64_t holdPolls);
// SpiController.cpp: the FCH SPI controller with part on its bus.
void MapSpiController(Platform &p, SpiNorPart &part, const FlashHold &hold, const SpiPartSpec &spec);
// ParallelFlash.cpp: a parallel part in memory space.
void MapParallelFlash(Platform &p, const ParallelPartSpec &spec, const FlashHold &hold);

}  // namespace sim
