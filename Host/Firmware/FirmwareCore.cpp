// What every boot has: the driver's image handle, the PCD protocol, variables, HOBs,
// and the TPL at entry.
#include "Host/Platform/Areas.h"
#include "Host/Platform/Platform.h"
#include "Host/Scenario/Scenario.h"
#include "Host/Firmware/FirmwareTables.h"
#include "Host/Firmware/PcdProtocol.h"
#include "Library/FlashMapLib.h"

namespace sim {

void InstallSmmVariable(Platform &p) {
  EFI_HANDLE handle = nullptr;
  p.trace.Note("SMM core installs the SMM variable protocol");
  (void)p.smmProtocols.Install(&handle, gSmmVariableProtocolGuid, &p.Make<uint64_t>(0), "smm variable");
}

void BuildFirmwareCore(Platform &p, const Scenario &s) {
  p.bus.pollBudget = s.pollBudget;

  p.loadedImage.Revision = EFI_LOADED_IMAGE_PROTOCOL_REVISION;
  p.loadedImage.SystemTable = &p.systemTable;
  p.loadedImage.ImageCodeType = s.runtimeImage ? EfiRuntimeServicesCode : EfiBootServicesCode;
  p.loadedImage.ImageDataType = s.runtimeImage ? EfiRuntimeServicesData : EfiBootServicesData;
  p.imageHandle = p.InstallComponentProtocol(gEfiLoadedImageProtocolGuid, &p.loadedImage, "image");

  p.InstallComponentProtocol(gEfiPcdProtocolGuid, p.PlaceBytes(&kPcdProtocol, sizeof kPcdProtocol, "the PCD protocol"), "pcd");
  for (const PcdEntry &e : s.pcds) p.pcd.Define(e);
  for (const PcdStatus &e : s.pcdStatuses) p.pcd.SetStatus(e);

  p.variables.available = s.variableServicesAvailable;
  p.variables.Use(s.variables);
  for (const GuidHobSpec &h : s.hobs) p.hobs.AddGuidHob(h.name, h.data, h.pad);

  InitSmm(p);
  if (s.smmVariable == Presence::Present) InstallSmmVariable(p);
}

}  // namespace sim
