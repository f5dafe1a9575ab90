/*
 * Builds prefixed text lines for the firmware console and, on a separate path, sends bytes
 * straight to COM1. A Line copies the prefix into its buffer when constructed, the << operators
 * append through Put, and the destructor ends and prints it. ConsoleInit must run first; until
 * then lines are discarded. The serial functions use none of that state.
 */
#include "TestConsole.h"

#include "Library/CpuLib.h"

namespace {

// The two members of the simple text output protocol that are used here.
struct TEXT_OUTPUT {
  // Keeps OutputString in the second pointer slot, where the firmware's protocol has it.
  VOID *Reset;
  EFI_STATUS(EFIAPI *OutputString)(TEXT_OUTPUT *This, const CHAR16 *String);
};

TEXT_OUTPUT *mConOut = nullptr;
const char *mPrefix = "";

constexpr char kDigits[] = "0123456789ABCDEF";

constexpr UINT16 kCom1Data = 0x3F8;
constexpr UINT16 kCom1LineStatus = 0x3FD;
constexpr UINT8 kTransmitHoldingEmpty = 0x20;

VOID OutB(UINT16 Port, UINT8 Value) { __asm__ __volatile__("outb %b0, %w1" : : "a"(Value), "Nd"(Port)); }

VOID SerialPut(char C) {
  while ((IoRead8(kCom1LineStatus) & kTransmitHoldingEmpty) == 0) {
  }
  OutB(kCom1Data, static_cast<UINT8>(C));
}

}  // namespace

VOID ConsoleInit(EFI_SYSTEM_TABLE *SystemTable, const char *Prefix) {
  mConOut = reinterpret_cast<TEXT_OUTPUT *>(SystemTable->ConOut);
  mPrefix = Prefix;
}

Line::Line() {
  for (const char *p = mPrefix; *p != '\0'; ++p) Put(*p);
}

// The firmware's console turns LF into CR LF itself.
Line::~Line() {
  // Put stops at length 199, so the line end lands at index 199 at most and the terminator at 200,
  // the last element.
  mText[mLength++] = u'\n';
  mText[mLength] = 0;
  if (mConOut != nullptr) mConOut->OutputString(mConOut, mText);
}

VOID Line::Put(char C) {
  if (mLength < kCapacity - 1) mText[mLength++] = static_cast<CHAR16>(static_cast<UINT8>(C));
}

Line &Line::operator<<(const char *Text) {
  for (; *Text != '\0'; ++Text) Put(*Text);
  return *this;
}

Line &Line::operator<<(Hex Number) {
  // Starting at 1 makes zero print as 0x0; stopping at 16 avoids an undefined shift by 64.
  int digits = 1;
  while (digits < 16 && (Number.Value >> (4 * digits)) != 0) ++digits;
  Put('0');
  Put('x');
  for (int i = digits - 1; i >= 0; --i) Put(kDigits[(Number.Value >> (4 * i)) & 0xF]);
  return *this;
}

Line &Line::operator<<(Dec Number) {
  char digits[20];
  int n = 0;
  UINT64 v = Number.Value;
  do {
    // Digits come out lowest first and are printed in reverse; 20 places hold the largest UINT64.
    digits[n++] = kDigits[v % 10];
    v /= 10;
  } while (v != 0);
  while (n > 0) Put(digits[--n]);
  return *this;
}

Line &Line::operator<<(const EFI_GUID &Guid) {
  const auto hex = [this](UINT64 v, int digits) {
    for (int i = digits - 1; i >= 0; --i) Put(kDigits[(v >> (4 * i)) & 0xF]);
  };
  hex(Guid.Data1, 8);
  Put('-');
  hex(Guid.Data2, 4);
  Put('-');
  hex(Guid.Data3, 4);
  Put('-');
  for (int i = 0; i < 8; ++i) {
    if (i == 2) Put('-');
    hex(Guid.Data4[i], 2);
  }
  return *this;
}

VOID SerialWrite(const char *Text) {
  for (; *Text != '\0'; ++Text) {
    // No firmware console adds the CR on this path.
    if (*Text == '\n') SerialPut('\r');
    SerialPut(*Text);
  }
}

VOID SerialWriteHex(UINT64 Value) {
  SerialPut('0');
  SerialPut('x');
  for (int i = 15; i >= 0; --i) SerialPut(kDigits[(Value >> (4 * i)) & 0xF]);
}
