// Basic UEFI data types, status codes and the calling convention, written from the
// UEFI specification. Shared by the driver and the simulator.
#pragma once

#include <stddef.h>
#include <stdint.h>

typedef uint8_t UINT8;
typedef uint16_t UINT16;
typedef uint32_t UINT32;
typedef uint64_t UINT64;
typedef int8_t INT8;
typedef int16_t INT16;
typedef int32_t INT32;
typedef int64_t INT64;
typedef uint64_t UINTN;
typedef int64_t INTN;
typedef unsigned char BOOLEAN;
typedef char CHAR8;
typedef char16_t CHAR16;
typedef void VOID;

static_assert(sizeof(void *) == 8, "x86-64 only");

#define TRUE ((BOOLEAN)1)
#define FALSE ((BOOLEAN)0)

// The UEFI calling convention on x86-64, on both builds, so that host-side tables
// have the real layout and the real ABI.
#define EFIAPI __attribute__((ms_abi))

// Variable arguments of EFIAPI functions.
typedef __builtin_ms_va_list VA_LIST;
#define VA_START(Marker, Parameter) __builtin_ms_va_start(Marker, Parameter)
#define VA_ARG(Marker, Type) __builtin_va_arg(Marker, Type)
#define VA_END(Marker) __builtin_ms_va_end(Marker)

typedef UINTN EFI_STATUS;
typedef VOID *EFI_HANDLE;
typedef VOID *EFI_EVENT;
typedef UINTN EFI_TPL;
typedef UINT64 EFI_PHYSICAL_ADDRESS;
typedef UINT64 EFI_VIRTUAL_ADDRESS;
typedef UINT16 EFI_STRING_ID;
typedef CHAR16 *EFI_STRING;
typedef VOID *EFI_HII_HANDLE;

struct EFI_GUID {
  UINT32 Data1;
  UINT16 Data2;
  UINT16 Data3;
  UINT8 Data4[8];
};
static_assert(sizeof(EFI_GUID) == 16);

namespace guid_detail {
// Not constexpr: reaching it during constant evaluation makes a bad literal a compile error.
inline int BadGuidLiteral() { return 0; }

consteval UINT64 Hex(const char *s, int from, int count) {
  UINT64 v = 0;
  for (int i = from; i < from + count; ++i) {
    const char c = s[i];
    const int d = (c >= '0' && c <= '9')   ? c - '0'
                  : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                  : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                           : BadGuidLiteral();
    v = (v << 4) | static_cast<UINT64>(d);
  }
  return v;
}
}  // namespace guid_detail

// EFI_GUID from its registry text form "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX".
consteval EFI_GUID MakeGuid(const char (&s)[37]) {
  if (s[8] != '-' || s[13] != '-' || s[18] != '-' || s[23] != '-') guid_detail::BadGuidLiteral();
  EFI_GUID g{};
  g.Data1 = static_cast<UINT32>(guid_detail::Hex(s, 0, 8));
  g.Data2 = static_cast<UINT16>(guid_detail::Hex(s, 9, 4));
  g.Data3 = static_cast<UINT16>(guid_detail::Hex(s, 14, 4));
  g.Data4[0] = static_cast<UINT8>(guid_detail::Hex(s, 19, 2));
  g.Data4[1] = static_cast<UINT8>(guid_detail::Hex(s, 21, 2));
  for (int i = 0; i < 6; ++i) g.Data4[2 + i] = static_cast<UINT8>(guid_detail::Hex(s, 24 + 2 * i, 2));
  return g;
}

// Status codes: errors have bit 63 set; warnings are non-zero with bit 63 clear.
#define EFI_ERROR_BIT 0x8000000000000000ULL
#define EFI_ERROR(Status) (((EFI_STATUS)(Status) & EFI_ERROR_BIT) != 0)
#define ENCODE_ERROR(Code) ((EFI_STATUS)(EFI_ERROR_BIT | (Code)))

#define EFI_SUCCESS ((EFI_STATUS)0)
#define EFI_LOAD_ERROR ENCODE_ERROR(1)
#define EFI_INVALID_PARAMETER ENCODE_ERROR(2)
#define EFI_UNSUPPORTED ENCODE_ERROR(3)
#define EFI_BAD_BUFFER_SIZE ENCODE_ERROR(4)
#define EFI_BUFFER_TOO_SMALL ENCODE_ERROR(5)
#define EFI_NOT_READY ENCODE_ERROR(6)
#define EFI_DEVICE_ERROR ENCODE_ERROR(7)
#define EFI_WRITE_PROTECTED ENCODE_ERROR(8)
#define EFI_OUT_OF_RESOURCES ENCODE_ERROR(9)
#define EFI_NOT_FOUND ENCODE_ERROR(14)
#define EFI_ACCESS_DENIED ENCODE_ERROR(15)
#define EFI_TIMEOUT ENCODE_ERROR(18)
#define EFI_NOT_STARTED ENCODE_ERROR(19)
#define EFI_ALREADY_STARTED ENCODE_ERROR(20)
#define EFI_ABORTED ENCODE_ERROR(21)
#define EFI_SECURITY_VIOLATION ENCODE_ERROR(26)
#define EFI_INVALID_LANGUAGE ENCODE_ERROR(32)
// PI: a service that exists but cannot answer yet (variable services early in DXE).
#define EFI_NOT_AVAILABLE_YET ((EFI_STATUS)0xA000000000000002ULL)
#define EFI_WARN_UNKNOWN_GLYPH ((EFI_STATUS)1)

// A doubly linked list link; an empty list's head points at itself both ways.
struct LIST_ENTRY {
  LIST_ENTRY *ForwardLink;
  LIST_ENTRY *BackLink;
};
static_assert(sizeof(LIST_ENTRY) == 16);
