// The display side of the platform: the PCI graphics controllers with their PCI I/O,
// the platform information protocol with its connector table, and the display status
// byte in memory space.
#include <cstring>

#include "Host/Display/State.h"
#include "Host/Platform/Areas.h"
#include "Host/Platform/Registers.h"
#include "Host/Scenario/Scenario.h"
#include "Host/Report/Status.h"
#include "Host/Firmware/Service.h"
#include "Host/Display/Scenario.h"
#include "Protocol/PciIo.h"
#include "Protocol/PlatformInfo.h"

namespace sim {
namespace {

constexpr uint64_t kDisplayStatusByteAddress = 0xFE802002;

// PciConfigRead casts the protocol pointer back to this struct, which works only while protocol
// sits at offset 0. The 256 bytes are one function's conventional configuration space.
struct PciController {
  EFI_PCI_IO_PROTOCOL protocol{};  // first: the driver holds a pointer to it
  uint8_t config[256]{};
  bool readFails = false;
};

EFI_STATUS EFIAPI PciConfigRead(EFI_PCI_IO_PROTOCOL *This, EFI_PCI_IO_PROTOCOL_WIDTH Width, UINT32 Offset,
                                UINTN Count, VOID *Buffer) {
  return Serve(Svc("PciIo.Pci.Read"), [&] {
    auto *c = reinterpret_cast<PciController *>(This);
    if (Width > EfiPciIoWidthUint64 || Buffer == nullptr) return EFI_INVALID_PARAMETER;
    const uint64_t bytes = Count << Width;
    if (Offset > sizeof c->config || bytes > sizeof c->config - Offset) return EFI_UNSUPPORTED;
    if (c->readFails) return EFI_DEVICE_ERROR;
    std::memcpy(Buffer, c->config + Offset, bytes);
    return EFI_SUCCESS;
  });
}

// As with PciController, protocol must stay first because GetInfoBlock casts This back to the
// whole struct.
struct PlatformInfo {
  PLATFORM_INFO_PROTOCOL protocol{};
  uint8_t *block = nullptr;
  bool hasBlock = true;
};

VOID *EFIAPI GetInfoBlock(PLATFORM_INFO_PROTOCOL *This, UINT32 Signature) {
  return ServeValue<VOID *>(Svc("PlatformInfo.GetInfoBlock"), nullptr, [&]() -> VOID * {
    auto *info = reinterpret_cast<PlatformInfo *>(This);
    if (Signature != DISPLAY_INFO_SIGNATURE) {
      P().Flag(MisuseId::InfoBlockSignature, {.service = "PlatformInfo.GetInfoBlock", .object = Hex(Signature)},
               "GetInfoBlock asked for signature " + Hex(Signature));
      return nullptr;
    }
    return info->hasBlock ? info->block : nullptr;
  });
}

constexpr RegisterTable<1> kDisplayStatusRegisters{{
    {0, "display status byte", kByte, Access::Read},
}};

// One byte the platform provides; the driver only ever reads it.
class DisplayStatusByte : public MmioDevice {
 public:
  DisplayStatusByte(Platform &p, uint8_t value) : p_(p), reads_(p.Part<DisplayState>().displayStatusReads), value_(value) {}
  uint64_t Read(uint64_t address, unsigned width) override {
    if (!kDisplayStatusRegisters.Decode(address - kDisplayStatusByteAddress, width, Access::Read).widthAllowed) {
      p_.Flag(MisuseId::DisplayStatusWidth, {.service = "the display status byte"},
              "the display status byte read " + std::to_string(width) + " bytes wide");
    }
    reads_.push_back(value_);
    return value_;
  }
  void Write(uint64_t address, unsigned width, uint64_t) override {
    if (!kDisplayStatusRegisters.Decode(address - kDisplayStatusByteAddress, width, Access::Write).accessAllowed) {
      p_.Flag(MisuseId::DisplayStatusWrite, {.service = "the display status byte"},
              "write to the read-only display status byte");
    }
  }
  const char *RegisterName(uint64_t address) const override {
    return kDisplayStatusRegisters.Name(address - kDisplayStatusByteAddress);
  }

 private:
  Platform &p_;
  std::vector<uint8_t> &reads_;
  uint8_t value_;
};

}  // namespace

void BuildDisplayPlatform(Platform &p, const Scenario &s) {
  const DisplaySpec &d = s.Part<DisplaySpec>();
  DisplayState &display = p.Part<DisplayState>();
  for (const PciControllerSpec &spec : d.pci) {
    auto &c = p.Make<PciController>();
    c.protocol.Pci.Read = PciConfigRead;
    c.readFails = spec.configReadFails;
    std::memcpy(c.config, &spec.vendor, 2);
    std::memcpy(c.config + 2, &spec.device, 2);
    c.config[9] = static_cast<uint8_t>(spec.classCode);
    c.config[10] = static_cast<uint8_t>(spec.classCode >> 8);
    c.config[11] = static_cast<uint8_t>(spec.classCode >> 16);
    c.config[14] = 0x00;  // type 0 header
    EFI_HANDLE handle = nullptr;
    if (spec.hasPciIo) {
      handle = p.InstallComponentProtocol(gEfiPciIoProtocolGuid, &c.protocol, "pci " + spec.name);
    } else {
      // A controller handle that carries something else, never PCI I/O.
      static constexpr EFI_GUID kOtherProtocol = MakeGuid("0D0E9B3C-1E5C-4F6A-9A0B-7B1C2D3E4F50");
      handle = p.InstallComponentProtocol(kOtherProtocol, &c.config, "pci " + spec.name);
    }
    display.controllers.push_back({spec.name, handle, spec.vendor, spec.device, spec.classCode});
  }

  if (d.platformInfo) {
    auto &info = p.Make<PlatformInfo>();
    info.protocol.GetInfoBlock = GetInfoBlock;
    info.hasBlock = d.platformInfo->infoBlock;
    info.block = static_cast<uint8_t *>(
        p.HandOut(DISPLAY_CONNECTOR_TABLE_OFFSET + 12 * d.platformInfo->connectors.size(), "the platform information block"));
    uint8_t *entry = info.block + DISPLAY_CONNECTOR_TABLE_OFFSET;
    for (const ConnectorSpec &c : d.platformInfo->connectors) {
      std::memcpy(entry, &c.flags, 4);
      entry[4] = c.type;
      entry += 12;
    }
    p.InstallComponentProtocol(gPlatformInfoProtocolGuid, &info.protocol, "platform info");
  }

  auto &status = p.Make<DisplayStatusByte>(p, d.statusByte.value_or(0xFF));
  p.bus.MapMmio(kDisplayStatusByteAddress, 1, &status, "display status byte");
}

}  // namespace sim
