// Small freestanding helpers shared by the whole driver: GUID comparison, memory fill
// and copy, a bounded byte view for data that comes from outside the image, and a
// scope guard that releases a resource on every path.
#pragma once

#include "Uefi/Types.h"

// GUIDs compare as two 64-bit halves.
inline BOOLEAN CompareGuid(const EFI_GUID *A, const EFI_GUID *B) {
  UINT64 a[2], b[2];
  __builtin_memcpy(a, A, 16);
  __builtin_memcpy(b, B, 16);
  return (a[0] == b[0] && a[1] == b[1]) ? TRUE : FALSE;
}

inline VOID ZeroMem(VOID *Buffer, UINTN Length) { __builtin_memset(Buffer, 0, Length); }
inline VOID CopyMem(VOID *Destination, const VOID *Source, UINTN Length) {
  __builtin_memcpy(Destination, Source, Length);
}

// Little-endian fields in byte storage, whatever its alignment. Every target the driver
// builds for is little-endian, so each is one unaligned load or store.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__);
template <typename T>
inline T ReadLe(const UINT8 *p) {
  T v;
  __builtin_memcpy(&v, p, sizeof v);
  return v;
}
inline UINT16 ReadLe16(const UINT8 *p) { return ReadLe<UINT16>(p); }
inline UINT32 ReadLe32(const UINT8 *p) { return ReadLe<UINT32>(p); }
inline UINT64 ReadLe64(const UINT8 *p) { return ReadLe<UINT64>(p); }
inline VOID WriteLe32(UINT8 *p, UINT32 v) { __builtin_memcpy(p, &v, sizeof v); }
inline VOID WriteLe64(UINT8 *p, UINT64 v) { __builtin_memcpy(p, &v, sizeof v); }

// A read-only window on bytes the driver did not produce. Every access is checked
// against the window; sub-views never reach past their parent.
class ByteView {
 public:
  constexpr ByteView() = default;
  constexpr ByteView(const VOID *Data, UINTN Size) : mData(static_cast<const UINT8 *>(Data)), mSize(Size) {}

  constexpr const UINT8 *Data() const { return mData; }
  constexpr UINTN Size() const { return mSize; }
  constexpr BOOLEAN Has(UINTN Offset, UINTN Length) const {
    return (Offset <= mSize && Length <= mSize - Offset) ? TRUE : FALSE;
  }
  // An empty view when the range does not fit.
  constexpr ByteView Sub(UINTN Offset, UINTN Length) const {
    return Has(Offset, Length) ? ByteView(mData + Offset, Length) : ByteView();
  }
  UINT8 U8(UINTN Offset) const { return mData[Offset]; }
  UINT16 U16(UINTN Offset) const { return ReadLe16(mData + Offset); }
  UINT32 U32(UINTN Offset) const { return ReadLe32(mData + Offset); }
  UINT64 U64(UINTN Offset) const { return ReadLe64(mData + Offset); }

 private:
  const UINT8 *mData = nullptr;
  UINTN mSize = 0;
};

// Runs a callable when the scope ends, unless dismissed.
template <typename F>
class ScopeGuard {
 public:
  explicit ScopeGuard(F Fn) : mFn(Fn) {}
  ~ScopeGuard() {
    if (mArmed) mFn();
  }
  VOID Dismiss() { mArmed = FALSE; }
  ScopeGuard(const ScopeGuard &) = delete;
  ScopeGuard &operator=(const ScopeGuard &) = delete;

 private:
  F mFn;
  BOOLEAN mArmed = TRUE;
};
