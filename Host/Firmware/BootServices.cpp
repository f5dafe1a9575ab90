// The boot services table. Services the driver has no business calling are still
// present and answer EFI_UNSUPPORTED, visibly in the trace.
#include <cstring>
#include <string>

#include "Host/Report/Status.h"
#include "Host/Firmware/FirmwareTables.h"
#include "Host/Firmware/MemoryMap.h"
#include "Service.h"

namespace sim {

std::string BadMemoryType(uint32_t type, bool smram) {
  if (smram) {
    return type == EfiRuntimeServicesCode || type == EfiRuntimeServicesData
               ? std::string()
               : "memory type " + std::to_string(type) + " in SMRAM, which holds runtime code or data only";
  }
  if (type >= EfiMaxMemoryType && type < 0x70000000U) return "memory type " + std::to_string(type) + ", which is undefined";
  if (type == EfiConventionalMemory) return "EfiConventionalMemory, which is free memory";
  if (type == EfiPersistentMemory) return "EfiPersistentMemory, which is no allocatable type";
  return {};
}

namespace {

void CheckMemoryType(const char *service, uint32_t type, bool smram) {
  const std::string why = BadMemoryType(type, smram);
  if (!why.empty()) P().Flag(MisuseId::AllocateBadType, {.service = service, .object = std::to_string(type)},
                             std::string(service) + " of " + why);
}

EFI_TPL EFIAPI RaiseTpl(EFI_TPL newTpl) {
  const Platform::ServiceCall call = P().Enter(Svc("RaiseTPL"));
  const EFI_TPL current = P().events.Current();
  if (newTpl < current) {
    P().Flag(MisuseId::RaiseTplBelowCurrent, {.service = "RaiseTPL", .object = std::to_string(newTpl)},
             "RaiseTPL(" + std::to_string(newTpl) + ") below the current TPL " + std::to_string(current));
  }
  const EFI_TPL old = P().events.Raise(newTpl);
  P().Leave(call, EFI_SUCCESS);
  return old;
}

VOID EFIAPI RestoreTpl(EFI_TPL oldTpl) {
  const Platform::ServiceCall call = P().Enter(Svc("RestoreTPL"));
  const EFI_TPL current = P().events.Current();
  if (oldTpl > current) {
    P().Flag(MisuseId::RestoreTplAboveCurrent, {.service = "RestoreTPL", .object = std::to_string(oldTpl)},
             "RestoreTPL(" + std::to_string(oldTpl) + ") above the current TPL " + std::to_string(current));
  }
  P().events.Restore(oldTpl);  // notifications pending above oldTpl run inside this call
  P().Leave(call, EFI_SUCCESS);
}

// The size is in bytes for pages and pool alike, so callers convert page counts first.
void TraceAlloc(const char *what, uint64_t address, uint64_t size, uint32_t type) {
  P().trace.Add({TraceKind::Alloc, what, address, size, type});
}

EFI_STATUS EFIAPI AllocatePages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memoryType, UINTN pages,
                                EFI_PHYSICAL_ADDRESS *memory) {
  return Serve(Svc("AllocatePages"), [&] { return CallArgs{{"type", ArgSize(memoryType)}, {"pages", ArgSize(pages)}}; }, [&] {
    CheckMemoryType("AllocatePages", memoryType, false);
    if (type > AllocateAddress) {
      P().Flag(MisuseId::AllocateBadType, {.service = "AllocatePages", .object = "allocation " + std::to_string(type)},
               "AllocatePages with allocation type " + std::to_string(type) + ", which is undefined");
    }
    const EFI_STATUS s = P().memory.AllocatePages(type, memoryType, pages, memory);
    if (!EFI_ERROR(s)) TraceAlloc("pages", *memory, pages * EFI_PAGE_SIZE, memoryType);
    return s;
  });
}

EFI_STATUS EFIAPI FreePages(EFI_PHYSICAL_ADDRESS memory, UINTN pages) {
  return Serve(Svc("FreePages"), [&] { return CallArgs{{"address", Hex(memory)}, {"pages", ArgSize(pages)}}; }, [&] {
    P().trace.Add({TraceKind::Free, "pages", memory});
    const std::string why = P().memory.FreeProblem(memory, true, pages, Pool::Boot);
    if (!why.empty()) P().Flag(MisuseId::BadFree, {.service = "FreePages", .object = Hex(memory)}, "FreePages: " + why);
    return P().memory.FreePages(memory, pages);
  });
}

EFI_STATUS EFIAPI AllocatePool(EFI_MEMORY_TYPE type, UINTN size, VOID **buffer) {
  return Serve(Svc("AllocatePool"), [&] { return CallArgs{{"type", ArgSize(type)}, {"size", ArgSize(size)}}; }, [&] {
    CheckMemoryType("AllocatePool", type, false);
    const EFI_STATUS s = P().memory.AllocatePool(Pool::Boot, type, size, buffer);
    if (!EFI_ERROR(s)) TraceAlloc("pool", reinterpret_cast<uint64_t>(*buffer), size, type);
    return s;
  });
}

EFI_STATUS EFIAPI FreePool(VOID *buffer) {
  return Serve(Svc("FreePool"), [&] { return CallArgs{{"buffer", ArgAddress(buffer)}}; }, [&] {
    P().trace.Add({TraceKind::Free, "pool", reinterpret_cast<uint64_t>(buffer)});
    const std::string why = P().memory.FreeProblem(reinterpret_cast<uint64_t>(buffer), false, 0, Pool::Boot);
    if (!why.empty()) {
      P().Flag(MisuseId::BadFree, {.service = "FreePool", .object = ArgAddress(buffer)}, "FreePool: " + why);
    }
    return P().memory.FreePool(Pool::Boot, buffer);
  });
}

// What the map shows besides the firmware's memory, as the platform has it laid out now.
MemoryMapLayout MemoryMapLayoutOf(const Platform &p) {
  MemoryMapLayout layout{p.arena.Ranges(), p.driverBase, p.driverSize, {}};
  for (const Bus::MmioRange &r : p.bus.MmioRanges()) layout.mmio.push_back({r.base, r.size, {}});
  return layout;
}

// MemoryMapSize in: the buffer's size; out: the map's, also with EFI_BUFFER_TOO_SMALL.
// The descriptor size and version come with either answer, the key with the map.
EFI_STATUS EFIAPI GetMemoryMap(UINTN *size, EFI_MEMORY_DESCRIPTOR *map, UINTN *key, UINTN *descriptorSize,
                               UINT32 *version) {
  return Serve(Svc("GetMemoryMap"), [&] { return CallArgs{{"size", size == nullptr ? "null" : ArgSize(*size)}}; }, [&] {
    if (size == nullptr || key == nullptr || descriptorSize == nullptr || version == nullptr) {
      P().Flag(MisuseId::MemoryMapNullArgument, {.service = "GetMemoryMap"},
               "GetMemoryMap with a null MemoryMapSize, MapKey, DescriptorSize or DescriptorVersion");
      return EFI_INVALID_PARAMETER;
    }
    const std::vector<EFI_MEMORY_DESCRIPTOR> descriptors = BuildMemoryMap(P().memory, MemoryMapLayoutOf(P()));
    const uint64_t needed = descriptors.size() * kMemoryDescriptorSize;
    *descriptorSize = kMemoryDescriptorSize;
    *version = kMemoryDescriptorVersion;
    if (*size < needed) {
      *size = needed;
      return EFI_BUFFER_TOO_SMALL;
    }
    if (map == nullptr) {
      P().Flag(MisuseId::MemoryMapNoBuffer, {.service = "GetMemoryMap"},
               "GetMemoryMap with a MemoryMapSize of " + std::to_string(*size) + " and no buffer");
      return EFI_INVALID_PARAMETER;
    }
    auto *out = reinterpret_cast<uint8_t *>(map);
    for (const EFI_MEMORY_DESCRIPTOR &d : descriptors) {
      std::memset(out, 0, kMemoryDescriptorSize);
      std::memcpy(out, &d, sizeof d);
      out += kMemoryDescriptorSize;
    }
    *size = needed;
    *key = MemoryMapKey(P().memory);
    return EFI_SUCCESS;
  });
}

// A notify event's notifications run at TPL_CALLBACK or TPL_NOTIFY, from a function it
// names; the firmware refuses any other with EFI_INVALID_PARAMETER.
void CheckNotifyTpl(const char *service, UINT32 type, EFI_TPL tpl, EFI_EVENT_NOTIFY notify) {
  if ((type & (EVT_NOTIFY_SIGNAL | EVT_NOTIFY_WAIT)) == 0) return;
  if (notify != nullptr && (tpl == TPL_CALLBACK || tpl == TPL_NOTIFY)) return;
  P().Flag(MisuseId::EventNotifyTpl, {.service = service},
           std::string(service) + ": a notify event " +
               (notify == nullptr ? std::string("with no notify function")
                                  : "notifying at TPL " + std::to_string(tpl) + ", not TPL_CALLBACK or TPL_NOTIFY"));
}

EFI_STATUS EFIAPI CreateEvent(UINT32 type, EFI_TPL tpl, EFI_EVENT_NOTIFY notify, VOID *context, EFI_EVENT *event) {
  return Serve(Svc("CreateEvent"), [&] {
    CheckNotifyTpl("CreateEvent", type, tpl, notify);
    return P().events.Create(type, tpl, notify, context, nullptr, event, P().memory.Phase());
  });
}

EFI_STATUS EFIAPI CreateEventEx(UINT32 type, EFI_TPL tpl, EFI_EVENT_NOTIFY notify, const VOID *context,
                                const EFI_GUID *group, EFI_EVENT *event) {
  // The call record keeps the event group, as it keeps a protocol: a report tells the events apart by it.
  return Serve(Svc("CreateEventEx"), group, [&] { return CallArgs{{"tpl", ArgSize(tpl)}, {"group", ArgGuid(group)}}; }, [&] {
    CheckNotifyTpl("CreateEventEx", type, tpl, notify);
    // The ExitBootServices type and an event group exclude each other: the group's GUID
    // names the moment instead.
    if (group != nullptr && type == EVT_SIGNAL_EXIT_BOOT_SERVICES) {
      P().Flag(MisuseId::EventTypeWithGroup, {.service = "CreateEventEx", .object = GuidText(*group)},
               "CreateEventEx of type EVT_SIGNAL_EXIT_BOOT_SERVICES in the event group " + GuidText(*group));
      return EFI_INVALID_PARAMETER;
    }
    return P().events.Create(type, tpl, notify, const_cast<VOID *>(context), group, event, P().memory.Phase());
  });
}

EFI_STATUS EFIAPI SignalEvent(EFI_EVENT event) {
  return Serve(Svc("SignalEvent"), [&] {
    if (!P().events.IsEvent(event)) {
      const std::string e = Hex(reinterpret_cast<uint64_t>(event));
      P().Flag(MisuseId::SignalNoEvent, {.service = "SignalEvent", .object = e},
               "SignalEvent(" + e + "): no open event");
    }
    return P().events.Signal(event);
  });
}

EFI_STATUS EFIAPI CloseEvent(EFI_EVENT event) {
  return Serve(Svc("CloseEvent"), [&] {
    const EFI_STATUS s = P().events.Close(event);
    // On a real firmware the event's memory is gone: a second close is a use after free.
    if (EFI_ERROR(s)) {
      const std::string e = Hex(reinterpret_cast<uint64_t>(event));
      P().Flag(MisuseId::CloseNoEvent, {.service = "CloseEvent", .object = e}, "CloseEvent(" + e + "): no open event");
    } else {
      P().protocols.DropEvent(event);
    }
    return s;
  });
}

EFI_STATUS EFIAPI InstallProtocolInterface(EFI_HANDLE *handle, const EFI_GUID *protocol,
                                           EFI_INTERFACE_TYPE interfaceType, VOID *interface) {
  return Serve(Svc("InstallProtocolInterface"), protocol, [&] { return CallArgs{{"protocol", ArgGuid(protocol)}}; }, [&] {
    if (protocol == nullptr || interfaceType != EFI_NATIVE_INTERFACE) return EFI_INVALID_PARAMETER;
    return InstallChecked(P().protocols, "InstallProtocolInterface", handle, *protocol, interface);
  });
}

EFI_STATUS EFIAPI UninstallProtocolInterface(EFI_HANDLE handle, const EFI_GUID *protocol, VOID *interface) {
  return Serve(Svc("UninstallProtocolInterface"), protocol, [&] { return CallArgs{{"protocol", ArgGuid(protocol)}}; }, [&] {
    if (protocol == nullptr) return EFI_INVALID_PARAMETER;
    return UninstallChecked(P().protocols, "UninstallProtocolInterface", handle, *protocol, interface);
  });
}

EFI_STATUS EFIAPI HandleProtocol(EFI_HANDLE handle, const EFI_GUID *protocol, VOID **interface) {
  return Serve(Svc("HandleProtocol"), protocol, [&] { return CallArgs{{"protocol", ArgGuid(protocol)}}; }, [&] {
    if (protocol == nullptr) return EFI_INVALID_PARAMETER;
    return P().protocols.HandleProtocol(handle, *protocol, interface);
  });
}

EFI_STATUS EFIAPI RegisterProtocolNotify(const EFI_GUID *protocol, EFI_EVENT event, VOID **registration) {
  return Serve(Svc("RegisterProtocolNotify"), protocol, [&] { return CallArgs{{"protocol", ArgGuid(protocol)}}; }, [&] {
    if (protocol == nullptr) return EFI_INVALID_PARAMETER;
    if (!P().events.IsEvent(event)) {
      const std::string e = Hex(reinterpret_cast<uint64_t>(event));
      P().Flag(MisuseId::NotifyNoEvent, {.service = "RegisterProtocolNotify", .object = e},
               "RegisterProtocolNotify on " + e + ", which is no open event");
      return EFI_INVALID_PARAMETER;
    }
    return P().protocols.RegisterEvent(*protocol, event, registration);
  });
}

EFI_STATUS EFIAPI LocateProtocol(const EFI_GUID *protocol, VOID *registration, VOID **interface) {
  return Serve(Svc("LocateProtocol"), protocol, [&] { return CallArgs{{"protocol", ArgGuid(protocol)}}; }, [&] {
    if (protocol == nullptr) return EFI_INVALID_PARAMETER;
    return P().protocols.Locate(*protocol, registration, interface);
  });
}

EFI_STATUS EFIAPI InstallConfigurationTable(const EFI_GUID *guid, VOID *table) {
  return Serve(Svc("InstallConfigurationTable"), [&] { return CallArgs{{"guid", ArgGuid(guid)}}; }, [&] {
    if (guid == nullptr) return EFI_INVALID_PARAMETER;
    return P().SetConfigurationTable(*guid, table);
  });
}

using ProtocolPairs = std::vector<std::pair<const EFI_GUID *, VOID *>>;

// (GUID, interface) pairs up to the NULL GUID.
ProtocolPairs CollectPairs(VA_LIST args) {
  ProtocolPairs pairs;
  for (;;) {
    // The GUID is tested before its interface is read, because the closing NULL has no interface
    // after it. The arguments g1, i1, g2, i2, NULL give two pairs. Without the NULL the loop would
    // read past the arguments, so every caller has to supply it.
    const EFI_GUID *guid = VA_ARG(args, const EFI_GUID *);
    if (guid == nullptr) return pairs;
    pairs.emplace_back(guid, VA_ARG(args, VOID *));
  }
}

EFI_STATUS EFIAPI InstallMultipleProtocolInterfaces(EFI_HANDLE *handle, ...) {
  VA_LIST args;
  VA_START(args, handle);
  const ProtocolPairs pairs = CollectPairs(args);
  VA_END(args);
  return Serve(Svc("InstallMultipleProtocolInterfaces"), [&] {
    if (handle == nullptr) return EFI_INVALID_PARAMETER;
    const EFI_HANDLE original = *handle;
    for (size_t i = 0; i < pairs.size(); ++i) {
      const EFI_STATUS s =
          InstallChecked(P().protocols, "InstallMultipleProtocolInterfaces", handle, *pairs[i].first, pairs[i].second);
      if (EFI_ERROR(s)) {
        // All or nothing: take back what this call installed.
        for (size_t j = 0; j < i; ++j) (void)P().protocols.Uninstall(*handle, *pairs[j].first, pairs[j].second);
        *handle = original;
        return s;
      }
    }
    return EFI_SUCCESS;
  });
}

EFI_STATUS EFIAPI UninstallMultipleProtocolInterfaces(EFI_HANDLE handle, ...) {
  VA_LIST args;
  VA_START(args, handle);
  const ProtocolPairs pairs = CollectPairs(args);
  VA_END(args);
  return Serve(Svc("UninstallMultipleProtocolInterfaces"), [&] {
    for (size_t i = 0; i < pairs.size(); ++i) {
      if (EFI_ERROR(UninstallChecked(P().protocols, "UninstallMultipleProtocolInterfaces", handle, *pairs[i].first,
                                     pairs[i].second))) {
        EFI_HANDLE h = handle;
        for (size_t j = 0; j < i; ++j) (void)P().protocols.Install(&h, *pairs[j].first, pairs[j].second, "driver");
        return EFI_INVALID_PARAMETER;
      }
    }
    return EFI_SUCCESS;
  });
}

}  // namespace

void InitBootServices(EFI_BOOT_SERVICES &bs) {
  std::memset(&bs, 0, sizeof bs);
  bs.Hdr.Signature = EFI_BOOT_SERVICES_SIGNATURE;
  bs.Hdr.Revision = (2U << 16) | 70U;
  bs.Hdr.HeaderSize = sizeof(EFI_BOOT_SERVICES);
  bs.RaiseTPL = RaiseTpl;
  bs.RestoreTPL = RestoreTpl;
  bs.AllocatePages = AllocatePages;
  bs.FreePages = FreePages;
  bs.GetMemoryMap = GetMemoryMap;
  bs.AllocatePool = AllocatePool;
  bs.FreePool = FreePool;
  bs.CreateEvent = CreateEvent;
  bs.SignalEvent = SignalEvent;
  bs.CloseEvent = CloseEvent;
  bs.InstallProtocolInterface = InstallProtocolInterface;
  bs.UninstallProtocolInterface = UninstallProtocolInterface;
  bs.HandleProtocol = HandleProtocol;
  bs.RegisterProtocolNotify = RegisterProtocolNotify;
  bs.InstallConfigurationTable = InstallConfigurationTable;
  bs.LocateProtocol = LocateProtocol;
  bs.InstallMultipleProtocolInterfaces = InstallMultipleProtocolInterfaces;
  bs.UninstallMultipleProtocolInterfaces = UninstallMultipleProtocolInterfaces;
  bs.CreateEventEx = CreateEventEx;

  SIM_UNMODELLED(bs, SetTimer, EFI_SET_TIMER, void *, UINT32, UINT64);
  SIM_UNMODELLED(bs, WaitForEvent, EFI_WAIT_FOR_EVENT, UINTN, void *, void *);
  SIM_UNMODELLED(bs, CheckEvent, EFI_CHECK_EVENT, void *);
  SIM_UNMODELLED(bs, ReinstallProtocolInterface, EFI_REINSTALL_PROTOCOL_INTERFACE, void *, void *, void *, void *);
  SIM_UNMODELLED(bs, LocateHandle, EFI_LOCATE_HANDLE, UINT32, void *, void *, void *, void *);
  SIM_UNMODELLED(bs, LocateDevicePath, EFI_LOCATE_DEVICE_PATH, void *, void *, void *);
  SIM_UNMODELLED(bs, LoadImage, EFI_IMAGE_LOAD, BOOLEAN, void *, void *, void *, UINTN, void *);
  SIM_UNMODELLED(bs, StartImage, EFI_IMAGE_START, void *, void *, void *);
  SIM_UNMODELLED(bs, Exit, EFI_EXIT, void *, UINTN, UINTN, void *);
  SIM_UNMODELLED(bs, UnloadImage, EFI_IMAGE_UNLOAD, void *);
  SIM_UNMODELLED(bs, ExitBootServices, EFI_EXIT_BOOT_SERVICES, void *, UINTN);
  SIM_UNMODELLED(bs, GetNextMonotonicCount, EFI_GET_NEXT_MONOTONIC_COUNT, void *);
  SIM_UNMODELLED(bs, Stall, EFI_STALL, UINTN);
  SIM_UNMODELLED(bs, SetWatchdogTimer, EFI_SET_WATCHDOG_TIMER, UINTN, UINT64, UINTN, void *);
  SIM_UNMODELLED(bs, ConnectController, EFI_CONNECT_CONTROLLER, void *, void *, void *, BOOLEAN);
  SIM_UNMODELLED(bs, DisconnectController, EFI_DISCONNECT_CONTROLLER, void *, void *, void *);
  SIM_UNMODELLED(bs, OpenProtocol, EFI_OPEN_PROTOCOL, void *, void *, void *, void *, void *, UINT32);
  SIM_UNMODELLED(bs, CloseProtocol, EFI_CLOSE_PROTOCOL, void *, void *, void *, void *);
  SIM_UNMODELLED(bs, OpenProtocolInformation, EFI_OPEN_PROTOCOL_INFORMATION, void *, void *, void *, void *);
  SIM_UNMODELLED(bs, ProtocolsPerHandle, EFI_PROTOCOLS_PER_HANDLE, void *, void *, void *);
  SIM_UNMODELLED(bs, LocateHandleBuffer, EFI_LOCATE_HANDLE_BUFFER, UINT32, void *, void *, void *, void *);
  SIM_UNMODELLED(bs, CalculateCrc32, EFI_CALCULATE_CRC32, void *, UINTN, void *);
  SIM_UNMODELLED(bs, CopyMem, EFI_COPY_MEM, void *, void *, UINTN);
  SIM_UNMODELLED(bs, SetMem, EFI_SET_MEM, void *, UINTN, UINT8);
}

}  // namespace sim
