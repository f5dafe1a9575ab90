// Line output for the two test images. Lines go through the firmware's ConOut while
// boot services last; the crash report writes COM1 directly because nothing of the
// firmware can be trusted by then. Every line starts with the image's name so that it
// stands out among the firmware's own lines on the same serial console.
#pragma once

#include "Uefi/Tables.h"

struct Hex {
  UINT64 Value;
};
struct Dec {
  UINT64 Value;
};

VOID ConsoleInit(EFI_SYSTEM_TABLE *SystemTable, const char *Prefix);

// Collects one line and prints it, with the prefix and a line end, when it goes out of
// scope. Text beyond the line's capacity is dropped.
class Line {
 public:
  Line();
  ~Line();
  Line &operator<<(const char *Text);
  Line &operator<<(Hex Number);
  Line &operator<<(Dec Number);
  Line &operator<<(const EFI_GUID &Guid);
  Line(const Line &) = delete;
  Line &operator=(const Line &) = delete;

 private:
  VOID Put(char C);
  static constexpr UINTN kCapacity = 200;
  CHAR16 mText[kCapacity + 1];
  UINTN mLength = 0;
};

// COM1 at 0x3F8, polled; usable with interrupts off and after the firmware is gone.
VOID SerialWrite(const char *Text);
VOID SerialWriteHex(UINT64 Value);
