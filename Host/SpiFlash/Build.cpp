// The SPI flash side of the platform, modelled from the hardware's behaviour, one file
// per device:
// - SpiController.cpp: the FCH SPI controller at 0xFEC10000 with its FIFO and counts;
// - SpiNorPart.cpp: the SPI NOR part on it, JEDEC ID and SFDP space;
// - ParallelFlash.cpp: optionally a parallel part in memory space;
// - FchSmi.cpp: the SMN index/data pair that gives the PSP's register base, and the FCH
//   SMI control register at 0xFED80298;
// - PspSemaphore.cpp: the PSP as the other party of the flash semaphore (Peterson's
//   algorithm, PSP side) and the hold on the flash it makes with the SMI control.
// Here: CPUID 0x80000001 with the processor signature, the flash part catalogue in PCDs,
// and the devices put together.
// The models flag what the hardware or the PSP would notice: a command started while
// busy or without seeing the controller idle, the controller's settings clobbered, a
// FIFO refilled after execute, TX + RX above 68, an SFDP read outside the part's SFDP
// space, a command the part does not take (unknown, busy, or a program or erase), flash
// touched without the semaphore or with SMIs allowed, the semaphore asked
// for against the protocol, a hold that ends with SMIs blocked or not restored, and the
// SMI control register written outside a hold.
#include <set>

#include "Guid/PcdTokenSpaces.h"
#include "Host/Platform/Areas.h"
#include "Host/Platform/Platform.h"
#include "Host/Scenario/Scenario.h"
#include "Host/SpiFlash/Devices.h"
#include "Host/SpiFlash/FlashHold.h"
#include "Host/SpiFlash/Record.h"
#include "Host/SpiFlash/Scenario.h"
#include "Host/SpiFlash/SpiNorPart.h"
#include "Library/SpiFlashLib.h"

namespace sim {
namespace {

uint32_t PspBaseRegister(uint32_t signature) {
  switch (signature & 0x0FFF0F00) {
    case 0x00870F00:
    case 0x00830F00:
    case 0x00A20F00:
      return 0x13E102E0;
    default:
      return 0x13B102E0;
  }
}

// The read-ID opcodes the catalogue may make the driver send (Commands[0] of an SPI
// entry): the driver sends each as the platform tells it to. Taken from every entry's
// interface value, and 0x00, since an entry shorter than its layout leaves the staging
// bytes of the one before (or the zeros of start-up) in place.
std::set<uint8_t> CatalogueReadIds(const SpiFlashSpec &f) {
  std::set<uint8_t> out;
  if (!f.catalogue) return out;
  out.insert(0x00);
  for (const FlashCatalogueEntry &e : f.catalogue->entries) {
    if (e.interface && e.interface->size() > FLASH_SPI_COMMANDS) out.insert((*e.interface)[FLASH_SPI_COMMANDS]);
  }
  return out;
}

}  // namespace

void BuildSpiFlash(Platform &p, const Scenario &s) {
  const SpiFlashSpec &f = s.Part<SpiFlashSpec>();
  p.Part<SpiFlashRecord>();
  const uint32_t signature = f.cpuSignature;
  p.bus.cpuid[0x80000001] = [signature](CPUID_REGISTERS &r) {
    r.Eax = signature;
    r.Ebx = r.Ecx = r.Edx = 0;
  };

  const uint64_t pspBase = f.psp.smnValue & 0xFFF00000;
  auto &hold = p.Make<FlashHold>(p, pspBase != 0);
  MapSmiControl(p, hold, f.smiControl);
  MapSmnPair(p, PspBaseRegister(signature), f.psp.smnValue);
  if (pspBase != 0) MapPspSemaphore(p, hold, pspBase, f.psp.holdPolls);

  auto &part = p.Make<SpiNorPart>(f.spi, CatalogueReadIds(f));
  MapSpiController(p, part, hold, f.spi);
  if (f.parallel) MapParallelFlash(p, *f.parallel, hold);

  if (f.catalogue) {
    p.pcd.Define({gFlashPartCatalogueTokenSpaceGuid, kSelectedFlashPartToken, PcdKind::U32, f.catalogue->selectedToken, {}});
    for (const FlashCatalogueEntry &e : f.catalogue->entries) {
      p.pcd.Define({gFlashPartCatalogueTokenSpaceGuid, e.token, PcdKind::Ptr, 0, e.main});
      if (e.interface) p.pcd.Define({gFlashPartInterfaceTokenSpaceGuid, e.token, PcdKind::Ptr, 0, *e.interface});
      if (e.info1) p.pcd.Define({gFlashPartInfo1TokenSpaceGuid, e.token, PcdKind::Ptr, 0, *e.info1});
      if (e.info2) p.pcd.Define({gFlashPartInfo2TokenSpaceGuid, e.token, PcdKind::Ptr, 0, *e.info2});
    }
  }
}

}  // namespace sim
