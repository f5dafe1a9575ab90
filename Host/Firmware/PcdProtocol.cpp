// EFI_PCD_PROTOCOL over the platform's PCD database. A token the database does not
// hold reads as 0 (GetPtr: NULL, GetSize: 0); a write to it fails with EFI_NOT_FOUND.
// A token the scenario gives a status answers it from the calls that return one.
#include "PcdProtocol.h"

#include <cstring>

#include "Host/Report/Status.h"
#include "Service.h"

namespace sim {
namespace {

// A getter or setter of one width used on a token whose datum has another: the PCD
// database refuses the set with EFI_INVALID_PARAMETER and reads the get at the token's
// own size, so either is the caller's mistake.
bool WidthMatches(const Service &service, const PcdEntry &e, uint64_t width) {
  if (e.kind != PcdKind::Ptr && PcdSize(e) == width) return true;
  P().Flag(MisuseId::PcdWrongWidth, {.service = service.name, .object = GuidText(e.space) + " " + Hex(e.token)},
           std::string(service.name) + " on PCD " + GuidText(e.space) + " " + Hex(e.token) + ", whose datum is " +
               (e.kind == PcdKind::Ptr ? "a pointer" : std::to_string(PcdSize(e)) + " byte(s)") + ", not " +
               std::to_string(width));
  return false;
}

CallArgs PcdArgs(const EFI_GUID *guid, UINTN token) { return {{"space", ArgGuid(guid)}, {"token", Hex(token)}}; }
std::string ValueText(uint64_t value) { return Hex(value); }

uint64_t GetScalar(const Service &service, const EFI_GUID *guid, UINTN token, uint64_t width) {
  return ServeValue<uint64_t>(
      service, 0, [&] { return PcdArgs(guid, token); },
      [&]() -> uint64_t {
        const PcdEntry *e = P().pcd.Find(*guid, token);
        if (e == nullptr) return 0;
        (void)WidthMatches(service, *e, width);
        return e->kind == PcdKind::Ptr ? 0 : e->value;
      },
      ValueText);
}

EFI_STATUS SetScalar(const Service &service, const EFI_GUID *guid, UINTN token, uint64_t value, uint64_t width) {
  const auto describe = [&] {
    CallArgs args = PcdArgs(guid, token);
    args.emplace_back("value", Hex(value));
    return args;
  };
  return Serve(service, describe, [&] {
    PcdEntry *e = P().pcd.Find(*guid, token);
    if (e == nullptr) return EFI_NOT_FOUND;
    if (!WidthMatches(service, *e, width)) return EFI_INVALID_PARAMETER;
    if (auto status = P().pcd.StatusOf(*guid, token)) return static_cast<EFI_STATUS>(*status);
    e->value = value;
    return EFI_SUCCESS;
  });
}

VOID EFIAPI SetSku(UINTN) {}
UINT8 EFIAPI Get8(const EFI_GUID *g, UINTN t) { return static_cast<UINT8>(GetScalar(Svc("Pcd.Get8"), g, t, 1)); }
UINT16 EFIAPI Get16(const EFI_GUID *g, UINTN t) { return static_cast<UINT16>(GetScalar(Svc("Pcd.Get16"), g, t, 2)); }
UINT32 EFIAPI Get32(const EFI_GUID *g, UINTN t) { return static_cast<UINT32>(GetScalar(Svc("Pcd.Get32"), g, t, 4)); }
UINT64 EFIAPI Get64(const EFI_GUID *g, UINTN t) { return GetScalar(Svc("Pcd.Get64"), g, t, 8); }
BOOLEAN EFIAPI GetBool(const EFI_GUID *g, UINTN t) { return GetScalar(Svc("Pcd.GetBool"), g, t, 1) != 0; }

// The datum lies in the PCD database's own memory: the trace gives its size, not where.
VOID *EFIAPI GetPtr(const EFI_GUID *g, UINTN t) {
  const PcdEntry *found = nullptr;
  return ServeValue<VOID *>(
      Svc("Pcd.GetPtr"), nullptr, [&] { return PcdArgs(g, t); },
      [&]() -> VOID * {
        P().pcd.ptrReads.push_back({*g, t, P().bus.Accesses()});
        PcdEntry *e = P().pcd.Find(*g, t);
        found = e;
        return (e == nullptr || e->kind != PcdKind::Ptr) ? nullptr : e->bytes.data();
      },
      [&](VOID *v) { return v == nullptr ? std::string("NULL") : "its " + std::to_string(found->bytes.size()) + " bytes"; });
}

UINTN EFIAPI GetSize(const EFI_GUID *g, UINTN t) {
  return ServeValue<UINTN>(
      Svc("Pcd.GetSize"), 0, [&] { return PcdArgs(g, t); },
      [&]() -> UINTN {
        const PcdEntry *e = P().pcd.Find(*g, t);
        return e == nullptr ? 0 : PcdSize(*e);
      },
      [](UINTN n) { return std::to_string(n); });
}

EFI_STATUS EFIAPI Set8(const EFI_GUID *g, UINTN t, UINT8 v) { return SetScalar(Svc("Pcd.Set8"), g, t, v, 1); }
EFI_STATUS EFIAPI Set16(const EFI_GUID *g, UINTN t, UINT16 v) { return SetScalar(Svc("Pcd.Set16"), g, t, v, 2); }
EFI_STATUS EFIAPI Set32(const EFI_GUID *g, UINTN t, UINT32 v) { return SetScalar(Svc("Pcd.Set32"), g, t, v, 4); }
EFI_STATUS EFIAPI Set64(const EFI_GUID *g, UINTN t, UINT64 v) { return SetScalar(Svc("Pcd.Set64"), g, t, v, 8); }
EFI_STATUS EFIAPI SetBool(const EFI_GUID *g, UINTN t, BOOLEAN v) { return SetScalar(Svc("Pcd.SetBool"), g, t, v, 1); }

EFI_STATUS EFIAPI SetPtr(const EFI_GUID *g, UINTN t, UINTN *size, VOID *buffer) {
  return Serve(Svc("Pcd.SetPtr"), [&] { return CallArgs{{"space", ArgGuid(g)}, {"token", Hex(t)}, {"size", size == nullptr ? std::string("NULL") : ArgSize(*size)}}; }, [&] {
    PcdEntry *e = P().pcd.Find(*g, t);
    if (e == nullptr || e->kind != PcdKind::Ptr || size == nullptr) return EFI_NOT_FOUND;
    if (auto status = P().pcd.StatusOf(*g, t)) return static_cast<EFI_STATUS>(*status);
    e->bytes.assign(static_cast<uint8_t *>(buffer), static_cast<uint8_t *>(buffer) + *size);
    return EFI_SUCCESS;
  });
}

EFI_STATUS EFIAPI CallbackOnSet(const EFI_GUID *, UINTN, EFI_PCD_PROTOCOL_CALLBACK) {
  return Serve(Svc("Pcd.CallbackOnSet"), [] { return EFI_UNSUPPORTED; });
}
EFI_STATUS EFIAPI CancelCallback(const EFI_GUID *, UINTN, EFI_PCD_PROTOCOL_CALLBACK) {
  return Serve(Svc("Pcd.CancelCallback"), [] { return EFI_UNSUPPORTED; });
}

EFI_STATUS EFIAPI GetNextToken(const EFI_GUID *g, UINTN *token) {
  return Serve(Svc("Pcd.GetNextToken"), [&] { return CallArgs{{"space", ArgGuid(g)}, {"token", token == nullptr ? std::string("NULL") : Hex(*token)}}; }, [&] {
    uint64_t t = *token;
    // The token asked from answers its status, and *token stays as it was.
    if (auto status = t == 0 ? std::nullopt : P().pcd.StatusOf(*g, t)) return static_cast<EFI_STATUS>(*status);
    const EFI_STATUS s = P().pcd.NextToken(*g, &t);
    *token = t;
    return s;
  });
}

EFI_STATUS EFIAPI GetNextTokenSpace(const EFI_GUID **) {
  return Serve(Svc("Pcd.GetNextTokenSpace"), [] { return EFI_UNSUPPORTED; });
}

}  // namespace

// The initializers are positional and must follow the member order of EFI_PCD_PROTOCOL.
// CallbackOnSet and CancelCallback share a signature, so swapping them would still compile.
const EFI_PCD_PROTOCOL kPcdProtocol = {SetSku, Get8,   Get16,  Get32,   Get64,         GetPtr,
                                       GetBool, GetSize, Set8,  Set16,   Set32,         Set64,
                                       SetPtr, SetBool, CallbackOnSet, CancelCallback, GetNextToken,
                                       GetNextTokenSpace};

}  // namespace sim
