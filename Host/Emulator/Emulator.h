// Runs the shipped image's code under Unicorn for one boot. Every firmware service the
// image reaches is a host function: its address is a trap in the image's view (nothing
// is mapped there), and a call to it runs the service with the arguments read as the
// UEFI x64 calling convention places them. Calls from the platform into the image run
// nested as deep as the boot needs, on the one firmware stack the image was given.
// Port I/O, CPUID, RDMSR, RDTSC and PAUSE reach the platform's bus, as do its
// memory-mapped ranges; the flash window reads the flash image and drops writes.
//
// The calling convention is judged at every trap and every return: the stack aligned
// at the call, RBX, RBP, RDI, RSI, R12-R15 and XMM6-XMM15 kept across the image's
// functions, the direction flag clear. A read, write or jump outside what the image may
// reach ends the run as a crash naming the address.
#pragma once

#include <cstdint>
#include <memory>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "Host/Platform/DriverCall.h"
#include "Host/Emulator/EfiImage.h"
#include "Host/Emulator/Reach.h"

struct uc_struct;
struct uc_context;

namespace sim {

class Emulator : public DriverCrossing {
 public:
  Emulator(Platform &platform, const EfiImage &image);
  ~Emulator() override;
  Emulator(const Emulator &) = delete;
  Emulator &operator=(const Emulator &) = delete;

  uint64_t Call(uint64_t address, const uint64_t *args, const uint64_t *reach, size_t count) override;
  void Abandon() override;
  std::vector<std::string> Callers() const override;

  uint64_t Instructions() const override { return instructions_; }
  uint64_t DeepestStack() const override;
  std::string NameOf(uint64_t address) const override { return image_.NameOf(address); }

  // What the hooks hand back to the run loop.
  struct Stop {
    enum Kind { None, Fault, Fetch } kind = None;
    uint64_t address = 0;
    unsigned size = 0;
    bool write = false;
    bool executeData = false;
  };
  struct MmioWindowHolder {
    Emulator *emulator;
    Platform *platform;
    uint64_t base;
  };

 private:
  // The stages of Call.
  uint64_t EnterFrame(uint64_t address, const uint64_t *a, size_t count);  // the entry RSP
  void RunUntilReturn(uint64_t address);
  std::vector<std::string> BrokenConvention(uint64_t entryRsp) const;

  void Open();
  void Close();
  void MapPages(uint64_t start, uint64_t end, uint32_t perms);
  bool MapReachable(uint64_t address, unsigned size);
  void Unmap(uint64_t start, uint64_t end);
  void Trap(uint64_t target);
  [[noreturn]] void Fault(const Stop &stop);
  uint64_t Reg(int reg) const;
  void SetReg(int reg, uint64_t value);
  void Special(uint64_t address);

  static bool OnUnmapped(uc_struct *uc, int type, uint64_t address, int size, int64_t value, void *self);
  static bool OnProtected(uc_struct *uc, int type, uint64_t address, int size, int64_t value, void *self);
  static void OnWrite(uc_struct *uc, int type, uint64_t address, int size, int64_t value, void *self);
  static void OnCode(uc_struct *uc, uint64_t address, uint32_t size, void *self);
  static void OnSpecial(uc_struct *uc, uint64_t address, uint32_t size, void *self);

  Platform &p_;
  const EfiImage &image_;
  uc_struct *uc_ = nullptr;
  uint8_t *stack_ = nullptr;
  std::set<uint64_t> mapped_;  // pages
  std::set<uint64_t> reached_;  // the pages of those mapped for what the platform handed out
  Stop stop_;
  uint64_t instructions_ = 0;
  // Image offsets of the instructions that reach the platform, with their opcode bytes.
  std::unordered_map<uint64_t, uint32_t> special_;
  // The image functions the platform called, innermost last.
  std::vector<uint64_t> entered_;
  // The interrupted calls' processor states, saved for nested calls in progress.
  std::vector<uc_context *> saved_;
  // Return addresses of the service calls in progress, innermost last.
  std::vector<uint64_t> trapReturns_;
  std::vector<std::unique_ptr<MmioWindowHolder>> windows_;
  std::set<std::string> flaggedWrites_;  // code places already flagged for writing outside SMRAM
};

}  // namespace sim
