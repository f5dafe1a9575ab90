#include "Host/Emulator/Emulator.h"

#include <sys/mman.h>
#include <unicorn/unicorn.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "Host/Memory/Arena.h"
#include "Host/Platform/Guard.h"
#include "Host/Memory/HostCode.h"
#include "Host/Report/Status.h"

namespace sim {
namespace {

// Where the image returns to the platform: in page 0, which is never mapped.
constexpr uint64_t kReturnTrap = 0xF0;
// Fills the untouched stack, so DeepestStack can find how far down the image wrote.
constexpr uint8_t kStackPaint = 0x5A;
constexpr uint64_t kDirectionFlag = 1u << 10;
// Services read at most this many arguments (debug print's variable list included).
constexpr unsigned kTrapArguments = 16;
// A nested call starts this far below the interrupted frame.
constexpr uint64_t kNestGap = 0x80;

struct NamedReg {
  int reg;
  const char *name;
};
// The position in this table picks the sentinel: Call loads entry i with Sentinel(i) and expects
// the same value back when the image returns.
constexpr NamedReg kCalleeSaved[] = {{UC_X86_REG_RBX, "RBX"}, {UC_X86_REG_RBP, "RBP"}, {UC_X86_REG_RDI, "RDI"},
                                     {UC_X86_REG_RSI, "RSI"}, {UC_X86_REG_R12, "R12"}, {UC_X86_REG_R13, "R13"},
                                     {UC_X86_REG_R14, "R14"}, {UC_X86_REG_R15, "R15"}};
constexpr int kVolatile[] = {UC_X86_REG_RCX, UC_X86_REG_RDX, UC_X86_REG_R8,
                             UC_X86_REG_R9,  UC_X86_REG_R10, UC_X86_REG_R11};
// In argument order: Call writes the first four arguments here and Trap reads them back from here.
constexpr int kArgRegs[] = {UC_X86_REG_RCX, UC_X86_REG_RDX, UC_X86_REG_R8, UC_X86_REG_R9};

uint64_t PageDown(uint64_t a) { return a & ~(kPage - 1); }
uint64_t PageUp(uint64_t a) { return (a + kPage - 1) & ~(kPage - 1); }

// Every service is EFIAPI and takes integers and pointers only: under that convention the
// caller cleans the stack, so a call with sixteen arguments serves any service of up to
// sixteen, the image's own call as it made it. The call is the image's view of the
// service, no C++ type of its own, so clang's function-type check stands aside.
#if defined(__clang__)
__attribute__((no_sanitize("function")))
#endif
uint64_t CallHost(uint64_t fn, const uint64_t (&a)[kTrapArguments]) {
  using Service = uint64_t(EFIAPI *)(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                     uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t);
  return reinterpret_cast<Service>(fn)(a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8], a[9], a[10], a[11],
                                       a[12], a[13], a[14], a[15]);
}

// A distinct, recognisable value for each register under test: i = 0 gives 0x5EED000100C0FFEE.
// Distinct values also expose two registers that were swapped on restore.
uint64_t Sentinel(unsigned i) { return 0x5EED'0000'0000'0000ULL | (uint64_t{i + 1} << 32) | 0xC0FFEEu; }

// Opcodes of the instructions that reach the platform, keyed by their first bytes.
enum Special : uint32_t { kIn, kOut, kCpuid, kRdmsr, kRdtsc, kPause };

// The length counts prefix and immediate, because Special adds it to RIP to step over the
// instruction. The width is 0 for anything but port access.
struct Decoded {
  Special kind;
  unsigned length;
  unsigned width;     // port access width
  bool immediate;     // port in the instruction
};

// Recognises one instruction at b without reading past left bytes; left must be at least 1, as the
// opcode byte is read unchecked. For example, 66 ED is a 2-byte IN of width 2 with the port in DX,
// and E6 80 is a 2-byte OUT of width 1 to port 0x80.
bool Decode(const uint8_t *b, uint64_t left, Decoded &d) {
  if (left >= 2 && b[0] == 0x0F && (b[1] == 0xA2 || b[1] == 0x32 || b[1] == 0x31)) {
    d = {b[1] == 0xA2 ? kCpuid : b[1] == 0x32 ? kRdmsr : kRdtsc, 2, 0, false};
    return true;
  }
  if (left >= 2 && b[0] == 0xF3 && b[1] == 0x90) {
    d = {kPause, 2, 0, false};
    return true;
  }
  // The operand-size prefix turns a 32-bit port access into a 16-bit one and adds one byte to the
  // length; byte-wide opcodes ignore it.
  const bool wide16 = b[0] == 0x66 && left >= 2;
  const uint8_t op = wide16 ? b[1] : b[0];
  const unsigned prefix = wide16 ? 1 : 0;
  switch (op) {
    case 0xE4: case 0xE5: case 0xEC: case 0xED: case 0xE6: case 0xE7: case 0xEE: case 0xEF: {
      // Opcodes E4 to E7 carry the port in a trailing byte, EC to EF take it from DX. Bit 1 of the
      // opcode tells OUT from IN, and bit 0 tells the wide form from the byte form.
      const bool imm = op < 0xEC;
      if (imm && left < prefix + 2u) return false;
      const bool byte = (op & 1) == 0;
      d = {(op & 2) ? kOut : kIn, prefix + (imm ? 2u : 1u), byte ? 1u : (wide16 ? 2u : 4u), imm};
      return true;
    }
    default:
      return false;
  }
}

uint64_t MmioRead(uc_engine *, uint64_t offset, unsigned size, void *user) {
  auto *w = static_cast<Emulator::MmioWindowHolder *>(user);
  const uint64_t address = w->base + offset;
  // The range the bus would pick, the first that holds the access: a device mapped
  // inside a bigger window of plain memory answers for its registers.
  for (const Bus::MmioRange &r : w->platform->bus.MmioRanges()) {
    if (address < r.base || address - r.base + size > r.size) continue;
    if (r.device != nullptr) break;
    // Plain memory (the flash window) is read in place, as the host build's pointers
    // read it, from wherever the host keeps its bytes.
    uint64_t v = 0;
    std::memcpy(&v, reinterpret_cast<const void *>(r.hostBase + (address - r.base)), size);
    return v;
  }
  return w->platform->bus.MmioRead(address, size);
}

void MmioWrite(uc_engine *, uint64_t offset, unsigned size, uint64_t value, void *user) {
  auto *w = static_cast<Emulator::MmioWindowHolder *>(user);
  const uint64_t address = w->base + offset;
  // The bus keeps or drops a write to plain memory as its window does (flash drops them).
  w->platform->bus.MmioWrite(address, size, value);
}

}  // namespace

// Looks for platform instructions at every byte offset, since instruction boundaries are not known
// here. A match inside a longer instruction or in constants does no harm: the hook set on it fires
// only when the CPU starts an instruction at that address.
Emulator::Emulator(Platform &platform, const EfiImage &image) : p_(platform), image_(image) {
  // The stack lives in host memory at the address the image sees, so Call and Trap can read and
  // write frames through plain pointers.
  void *s = mmap(nullptr, kFirmwareStackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
  if (s == MAP_FAILED) throw std::runtime_error("no memory for the image's stack");
  stack_ = static_cast<uint8_t *>(s);
  std::memset(stack_, kStackPaint, kFirmwareStackSize);
  for (const EfiSection &sec : image_.Sections()) {
    if (!sec.execute) continue;
    const auto *b = reinterpret_cast<const uint8_t *>(sec.address);
    for (uint64_t i = 0; i < sec.size; ++i) {
      Decoded d;
      if (Decode(b + i, sec.size - i, d)) special_[sec.address + i] = d.kind;
    }
  }
}

Emulator::~Emulator() {
  for (uc_context *c : saved_) uc_context_free(c);
  Close();
  munmap(stack_, kFirmwareStackSize);
}

// The order matters: the arena's callback captures this object and uses the engine, so it is
// dropped first, and the window holders outlive the engine that keeps pointers to them. The stack,
// the instruction count and the spare copies stay.
void Emulator::Close() {
  p_.arena.onRelease = nullptr;
  if (uc_ != nullptr) uc_close(uc_);
  uc_ = nullptr;
  mapped_.clear();
  reached_.clear();
  windows_.clear();
}

void Emulator::Abandon() {
  for (uc_context *c : saved_) uc_context_free(c);
  saved_.clear();
  Close();
  entered_.clear();
  trapReturns_.clear();
}

// Maps each page onto the host memory at the same address. A page already mapped keeps the rights
// it has, so whoever maps a page first decides them.
void Emulator::MapPages(uint64_t start, uint64_t end, uint32_t perms) {
  for (uint64_t page = PageDown(start); page < PageUp(end); page += kPage) {
    if (!mapped_.insert(page).second) continue;
    if (uc_mem_map_ptr(uc_, page, kPage, perms, reinterpret_cast<void *>(page)) != UC_ERR_OK) {
      throw std::runtime_error("cannot map " + Hex(page) + " for the image");
    }
  }
}

// Image and stack are mapped before the bus ranges, so a page they already hold stays plain memory
// even where a bus range covers it. Everything else is left unmapped, to be caught by the hooks.
void Emulator::Open() {
  if (uc_open(UC_ARCH_X86, UC_MODE_64, &uc_) != UC_ERR_OK) throw std::runtime_error("Unicorn cannot start an x86-64 CPU");
  // The image: headers read-only, each section with its own rights.
  std::map<uint64_t, uint32_t> perms;
  for (uint64_t page = image_.Base(); page < image_.Base() + image_.Size(); page += kPage) perms[page] = UC_PROT_READ;
  for (const EfiSection &sec : image_.Sections()) {
    for (uint64_t page = PageDown(sec.address); page < PageUp(sec.address + sec.size); page += kPage) {
      // Rights are added up, so a page shared by two sections gets those of both.
      perms[page] |= (sec.execute ? UC_PROT_EXEC : 0) | (sec.write ? UC_PROT_WRITE : 0);
    }
  }
  for (const auto &[page, prot] : perms) MapPages(page, page + kPage, prot);
  MapPages(reinterpret_cast<uint64_t>(stack_), reinterpret_cast<uint64_t>(stack_) + kFirmwareStackSize,
           UC_PROT_READ | UC_PROT_WRITE);
  // The bus's ranges, in runs of whole pages.
  std::set<uint64_t> bus;
  for (const Bus::MmioRange &r : p_.bus.MmioRanges()) {
    for (uint64_t page = PageDown(r.base); page < PageUp(r.base + r.size); page += kPage) {
      if (!mapped_.count(page)) bus.insert(page);
    }
  }
  // Joins neighbouring pages into one window: pages 0x1000, 0x2000 and 0x5000 become 0x1000 to
  // 0x3000 and 0x5000 to 0x6000.
  for (auto it = bus.begin(); it != bus.end();) {
    const uint64_t first = *it;
    uint64_t end = first + kPage;
    for (++it; it != bus.end() && *it == end; ++it) end += kPage;
    // Held by pointer so the holder's address stays valid for Unicorn while the vector grows.
    windows_.push_back(std::make_unique<MmioWindowHolder>(MmioWindowHolder{this, &p_, first}));
    if (uc_mmio_map(uc_, first, end - first, MmioRead, windows_.back().get(), MmioWrite, windows_.back().get()) !=
        UC_ERR_OK) {
      throw std::runtime_error("cannot map the bus range at " + Hex(first));
    }
    // Entered in mapped_ but not in reached_, so Unmap leaves bus pages alone.
    for (uint64_t page = first; page < end; page += kPage) mapped_.insert(page);
  }
  // A freed block leaves the image's view with its pages, as each block has pages of its own.
  p_.arena.onRelease = [this](uint64_t start, uint64_t end) { Unmap(start, end); };
  uc_hook h;
  // A range whose start, 1, lies above its end, 0, tells Unicorn to apply the hook to all
  // addresses.
  uc_hook_add(uc_, &h, UC_HOOK_MEM_UNMAPPED, reinterpret_cast<void *>(&Emulator::OnUnmapped), this, 1, 0);
  uc_hook_add(uc_, &h, UC_HOOK_MEM_PROT, reinterpret_cast<void *>(&Emulator::OnProtected), this, 1, 0);
  if (p_.inSmm) uc_hook_add(uc_, &h, UC_HOOK_MEM_WRITE, reinterpret_cast<void *>(&Emulator::OnWrite), this, 1, 0);
  uc_hook_add(uc_, &h, UC_HOOK_CODE, reinterpret_cast<void *>(&Emulator::OnCode), this, image_.Base(),
              image_.Base() + image_.Size() - 1);
  for (const auto &[address, kind] : special_) {
    uc_hook_add(uc_, &h, UC_HOOK_CODE, reinterpret_cast<void *>(&Emulator::OnSpecial), this, address, address);
  }
}

uint64_t Emulator::Reg(int reg) const {
  // Starts from zero so that a register narrower than 64 bits comes back zero-extended.
  uint64_t v = 0;
  uc_reg_read(uc_, reg, &v);
  return v;
}

void Emulator::SetReg(int reg, uint64_t value) { uc_reg_write(uc_, reg, &value); }

// Returning true makes Unicorn retry the access, now that the page is mapped; returning false ends
// uc_emu_start with an error. A fetch is not mapped, since this is how a call to a host service
// shows up: Call reads the stop and hands the address to Trap.
bool Emulator::OnUnmapped(uc_struct *, int type, uint64_t address, int size, int64_t, void *self) {
  auto *e = static_cast<Emulator *>(self);
  if (type == UC_MEM_FETCH_UNMAPPED) {
    e->stop_ = {Stop::Fetch, address, 0, false};
    return false;
  }
  if (e->MapReachable(address, static_cast<unsigned>(size))) return true;
  e->stop_ = {Stop::Fault, address, static_cast<unsigned>(size), type == UC_MEM_WRITE_UNMAPPED};
  return false;
}

bool Emulator::OnProtected(uc_struct *, int type, uint64_t address, int size, int64_t, void *self) {
  auto *e = static_cast<Emulator *>(self);
  e->stop_ = {type == UC_MEM_FETCH_PROT ? Stop::Fetch : Stop::Fault, address, static_cast<unsigned>(size),
              type == UC_MEM_WRITE_PROT};
  // Separates running mapped data from jumping to an unmapped address: the loop in Call sends the
  // first to Fault and the second to Trap.
  e->stop_.executeData = type == UC_MEM_FETCH_PROT;
  return false;
}

// SMM code writes in SMRAM only what it owns, and after the lock outside SMRAM only
// its stack and the communication buffers (Walls); the write goes on, flagged once per
// code place.
void Emulator::OnWrite(uc_struct *, int, uint64_t address, int size, int64_t, void *self) {
  auto *e = static_cast<Emulator *>(self);
  const uint64_t stack = reinterpret_cast<uint64_t>(e->stack_);
  if (e->p_.dxeCalls != 0) return;  // DXE code runs the SMM image's code: flagged where it called it
  if (e->image_.Contains(address) || (address >= stack && address - stack < kFirmwareStackSize)) return;
  // What a caller's pointer argument names is the caller's to hand over.
  for (const auto &[start, length] : e->p_.walls.callArguments) {
    if (address >= start && address - start < length) return;
  }
  const uint64_t last = address + static_cast<uint64_t>(size) - 1;
  std::string what = e->p_.memory.SmramWriteProblem(address);
  if (what.empty()) what = e->p_.memory.SmramWriteProblem(last);
  const bool smram = e->p_.memory.TouchesSmram(address, static_cast<uint64_t>(size));
  if (smram ? what.empty() : !e->p_.smmLocked || e->p_.walls.SmmMayWrite(address, static_cast<uint64_t>(size))) return;
  const std::string place = Platform::PlainName(e->image_.NameOf(e->Reg(UC_X86_REG_RIP)));
  if (!e->flaggedWrites_.insert(place).second) return;
  if (smram) {
    e->p_.walls.FlagSmramWrite(address, what, place);
  } else {
    e->p_.walls.FlagSmmWrite(address, static_cast<uint64_t>(size), place);
  }
}

bool Emulator::MapReachable(uint64_t address, unsigned size) {
  // SMRAM is closed to DXE code; SMM code reads all of it (the write hook judges its writes).
  if (p_.memory.TouchesSmram(address, size)) {
    if (!p_.inSmm || !p_.memory.InSmram(address, size)) return false;
  } else if (!FindReachable(p_, address, size)) {
    return false;
  }
  MapPages(address, address + size, UC_PROT_READ | UC_PROT_WRITE);
  for (uint64_t page = PageDown(address); page < PageUp(address + size); page += kPage) reached_.insert(page);
  return true;
}

// Pages mapped for what the platform handed out leave the image's view; one still
// reachable some other way is mapped again at its next access.
void Emulator::Unmap(uint64_t start, uint64_t end) {
  for (uint64_t page = PageDown(start); page < PageUp(end); page += kPage) {
    // Pages not in reached_, such as the image, the stack and the bus windows, are skipped.
    if (reached_.erase(page) == 0) continue;
    mapped_.erase(page);
    uc_mem_unmap(uc_, page, kPage);
  }
}

// The hook covers the image's own range, so work done by host services is not counted.
void Emulator::OnCode(uc_struct *, uint64_t, uint32_t, void *self) { ++static_cast<Emulator *>(self)->instructions_; }

void Emulator::OnSpecial(uc_struct *, uint64_t address, uint32_t, void *self) {
  static_cast<Emulator *>(self)->Special(address);
}

// The instruction at address reaches the platform: served here, then skipped.
void Emulator::Special(uint64_t address) {
  Decoded d;
  const auto *b = reinterpret_cast<const uint8_t *>(address);
  if (!Decode(b, image_.Base() + image_.Size() - address, d)) return;
  Bus &bus = p_.bus;
  const uint64_t rax = Reg(UC_X86_REG_RAX);
  switch (d.kind) {
    case kIn: {
      // An immediate port is the last byte of the instruction, with or without a prefix: for E4 60
      // the length is 2 and b[1] gives port 0x60.
      const auto port = static_cast<uint16_t>(d.immediate ? b[d.length - 1] : Reg(UC_X86_REG_RDX) & 0xFFFF);
      const uint64_t v = bus.IoRead(port, d.width);
      // Narrow reads keep the rest of RAX: with RAX 0x1122334455667788, a byte read of 0xAB leaves
      // 0x11223344556677AB.
      const uint64_t mask = d.width == 4 ? 0xFFFFFFFFull : (1ull << (8 * d.width)) - 1;
      // A 32-bit result clears the upper half, as a 32-bit register write does.
      SetReg(UC_X86_REG_RAX, d.width == 4 ? (v & mask) : ((rax & ~mask) | (v & mask)));
      break;
    }
    case kOut: {
      const auto port = static_cast<uint16_t>(d.immediate ? b[d.length - 1] : Reg(UC_X86_REG_RDX) & 0xFFFF);
      const uint64_t mask = d.width == 4 ? 0xFFFFFFFFull : (1ull << (8 * d.width)) - 1;
      bus.IoWrite(port, d.width, rax & mask);
      break;
    }
    case kCpuid: {
      CPUID_REGISTERS r{};
      r.Eax = static_cast<UINT32>(rax);
      r.Ecx = static_cast<UINT32>(Reg(UC_X86_REG_RCX));
      r.Ebx = static_cast<UINT32>(Reg(UC_X86_REG_RBX));
      const uint64_t rsi = Reg(UC_X86_REG_RSI);
      r.Si = static_cast<UINT16>(rsi);
      bus.Cpuid(r);
      SetReg(UC_X86_REG_RAX, r.Eax);
      SetReg(UC_X86_REG_RBX, r.Ebx);
      SetReg(UC_X86_REG_RCX, r.Ecx);
      SetReg(UC_X86_REG_RDX, r.Edx);
      // The bus exchanges only 16 bits of this register, so the upper 48 are kept from before the
      // call.
      SetReg(UC_X86_REG_RSI, (rsi & ~0xFFFFull) | r.Si);
      break;
    }
    case kRdmsr: {
      // The 64-bit value is split as the processor does it, low half in EAX and high half in EDX,
      // with the upper halves of both registers cleared.
      const uint64_t v = bus.ReadMsr(static_cast<uint32_t>(Reg(UC_X86_REG_RCX)));
      SetReg(UC_X86_REG_RAX, v & 0xFFFFFFFF);
      SetReg(UC_X86_REG_RDX, v >> 32);
      break;
    }
    case kRdtsc: {
      const uint64_t v = bus.ReadTsc();
      SetReg(UC_X86_REG_RAX, v & 0xFFFFFFFF);
      SetReg(UC_X86_REG_RDX, v >> 32);
      break;
    }
    case kPause:
      bus.Pause();
      break;
  }
  // Moving RIP past the instruction keeps Unicorn from also executing it itself and overwriting
  // the results set above.
  SetReg(UC_X86_REG_RIP, address + d.length);
}

uint64_t Emulator::Call(uint64_t address, const uint64_t *args, const uint64_t *reach, size_t count) {
  uint64_t a[kTrapArguments] = {};
  count = std::min<size_t>(count, kTrapArguments);
  std::copy_n(args, count, a);
  // A platform function installed where a driver's would be: no crossing needed.
  if (!image_.Contains(address)) {
    if (!InSimulatorCode(address)) AbortRun(Outcome::Crashed, "call to " + Hex(address) + ", which holds no code");
    return CallHost(address, a);
  }
  if (uc_ == nullptr) Open();
  // A nested call saves the interrupted one; a run that ends inside frees it (Abandon).
  uc_context *saved = nullptr;
  if (!entered_.empty()) {
    uc_context_alloc(uc_, &saved);
    uc_context_save(uc_, saved);
    saved_.push_back(saved);
  }
  const uint64_t entryRsp = EnterFrame(address, a, count);
  RunUntilReturn(address);

  // The convention the platform relies on when the image returns.
  const std::string fn = image_.NameOf(address);
  const std::vector<std::string> broken = BrokenConvention(entryRsp);
  const bool direction = (Reg(UC_X86_REG_EFLAGS) & kDirectionFlag) != 0;
  const uint64_t rax = Reg(UC_X86_REG_RAX);
  entered_.pop_back();
  // What the arguments point at was the image's for this call only: their pages leave
  // its view (one still reachable some other way is mapped again at its next access).
  for (size_t i = 0; i < count; ++i) {
    if ((reach[i] & ~kReachReadOnly) != 0 && a[i] != 0) Unmap(a[i], a[i] + (reach[i] & ~kReachReadOnly));
  }
  if (!broken.empty()) {
    std::string list;
    for (const std::string &r : broken) list += (list.empty() ? "" : ", ") + r;
    p_.Flag(MisuseId::CalleeSavedClobbered, {.service = fn, .object = list},
            fn + " returned without preserving " + list + ", which the caller keeps across calls");
  }
  if (direction) {
    p_.Flag(MisuseId::DirectionFlagOnReturn, {.service = fn}, fn + " returned with the direction flag set");
  }
  if (saved != nullptr) {
    uc_context_restore(uc_, saved);
    uc_context_free(saved);
    saved_.pop_back();
  }
  return rax;
}

// The frame the UEFI x64 convention gives a callee: the arguments past four above the
// shadow space, the return address (the trap), callee-saved registers with sentinels
// to check on return. Nested calls go below the caller's stack.
uint64_t Emulator::EnterFrame(uint64_t address, const uint64_t *a, size_t count) {
  const bool outer = entered_.empty();
  const uint64_t bottom = reinterpret_cast<uint64_t>(stack_), top = bottom + kFirmwareStackSize;
  uint64_t rsp = outer ? top : Reg(UC_X86_REG_RSP) - kNestGap;
  const uint64_t frame = ((std::max<size_t>(count, 4) * 8) + 15) & ~uint64_t{15};
  rsp = (rsp & ~uint64_t{15}) - frame;
  if (rsp < bottom + kPage) AbortRun(Outcome::Crashed, "the image's stack is spent: nested calls went too deep");
  for (size_t i = 4; i < count; ++i) std::memcpy(reinterpret_cast<void *>(rsp + 8 * i), &a[i], 8);
  rsp -= 8;
  std::memcpy(reinterpret_cast<void *>(rsp), &kReturnTrap, 8);
  for (unsigned i = 0; i < 4; ++i) SetReg(kArgRegs[i], a[i]);
  for (unsigned i = 0; i < std::size(kCalleeSaved); ++i) SetReg(kCalleeSaved[i].reg, Sentinel(i));
  for (unsigned i = 0; i < 10; ++i) {
    const uint64_t x[2] = {Sentinel(20 + i), ~Sentinel(20 + i)};
    uc_reg_write(uc_, UC_X86_REG_XMM6 + static_cast<int>(i), x);
  }
  SetReg(UC_X86_REG_RSP, rsp);
  SetReg(UC_X86_REG_EFLAGS, 0x202);
  entered_.push_back(address);
  return rsp;
}

// Runs until the image returns to the trap; calls out to the platform are served on
// the way, a fault ends the run.
void Emulator::RunUntilReturn(uint64_t address) {
  uint64_t rip = address;
  for (;;) {
    stop_ = {};
    const uc_err err = uc_emu_start(uc_, rip, kReturnTrap, 0, 0);
    rip = Reg(UC_X86_REG_RIP);
    if (err == UC_ERR_OK && rip == kReturnTrap) break;
    if (stop_.kind == Stop::Fetch && !stop_.executeData) {
      Trap(stop_.address);
      rip = Reg(UC_X86_REG_RIP);
      continue;
    }
    if (stop_.kind != Stop::None) Fault(stop_);
    if (err != UC_ERR_OK) {
      AbortRun(Outcome::Crashed, std::string("the processor stopped the image: ") + uc_strerror(err) + " at " +
                                     image_.NameOf(rip));
    }
  }
}

// The registers the callee had to keep: those whose sentinels changed, and RSP.
std::vector<std::string> Emulator::BrokenConvention(uint64_t entryRsp) const {
  std::vector<std::string> broken;
  for (unsigned i = 0; i < std::size(kCalleeSaved); ++i) {
    if (Reg(kCalleeSaved[i].reg) != Sentinel(i)) broken.emplace_back(kCalleeSaved[i].name);
  }
  for (unsigned i = 0; i < 10; ++i) {
    uint64_t x[2] = {};
    uc_reg_read(uc_, UC_X86_REG_XMM6 + static_cast<int>(i), x);
    if (x[0] != Sentinel(20 + i) || x[1] != ~Sentinel(20 + i)) broken.push_back("XMM" + std::to_string(6 + i));
  }
  if (Reg(UC_X86_REG_RSP) != entryRsp + 8) broken.emplace_back("RSP");
  return broken;
}

// The copies go back to the platform's objects (a constant one must come back as it
// went in) and are kept for the next call's copy of that size, out of the image's view
// until then.
void Emulator::Trap(uint64_t target) {
  const uint64_t rsp = Reg(UC_X86_REG_RSP);
  const uint64_t bottom = reinterpret_cast<uint64_t>(stack_), top = bottom + kFirmwareStackSize;
  if (!InSimulatorCode(target) || rsp < bottom || rsp + 8 > top) Fault({Stop::Fetch, target, 0, false});
  uint64_t ret = 0;
  std::memcpy(&ret, reinterpret_cast<const void *>(rsp), 8);
  uint64_t a[kTrapArguments] = {};
  for (unsigned i = 0; i < 4; ++i) a[i] = Reg(kArgRegs[i]);
  for (unsigned i = 4; i < kTrapArguments; ++i) {
    const uint64_t at = rsp + 8 + 8 * i;  // above the return address and the 32-byte shadow space
    if (at + 8 <= top) std::memcpy(&a[i], reinterpret_cast<const void *>(at), 8);
  }
  const bool misaligned = (rsp & 15) != 8;
  const bool direction = (Reg(UC_X86_REG_EFLAGS) & kDirectionFlag) != 0;
  const size_t traced = p_.trace.Events().size();
  trapReturns_.push_back(ret);
  const uint64_t result = CallHost(target, a);
  trapReturns_.pop_back();
  std::string service = "the service at " + Hex(target);
  for (size_t i = traced; i < p_.trace.Events().size(); ++i) {
    if (p_.trace.Events()[i].kind == TraceKind::Call) {
      service = p_.trace.Events()[i].name;
      break;
    }
  }
  if (misaligned || direction) {
    trapReturns_.push_back(ret);
    if (misaligned) {
      p_.Flag(MisuseId::StackMisalignedAtCall, {.service = service},
              "call to " + service + " with the stack not 16-byte aligned");
    }
    if (direction) {
      p_.Flag(MisuseId::DirectionFlagAtCall, {.service = service},
              "call to " + service + " with the direction flag set");
    }
    trapReturns_.pop_back();
  }
  SetReg(UC_X86_REG_RAX, result);
  // What a service may leave in the volatile registers: nothing the image may rely on.
  for (int r : kVolatile) SetReg(r, 0xBAD0'5EED'0000'0000ULL | static_cast<uint64_t>(r));
  SetReg(UC_X86_REG_RSP, rsp + 8);
  SetReg(UC_X86_REG_RIP, ret);
}

// Turns a stop into the message of a crash and ends the run. The place named is the function
// holding RIP; for data accesses the address is also described, if the platform knows it.
[[noreturn]] void Emulator::Fault(const Stop &stop) {
  const uint64_t rip = Reg(UC_X86_REG_RIP);
  std::string text;
  if (stop.kind == Stop::Fetch) {
    text = std::string(stop.executeData ? "execution of data" : "jump") + " at address " + Hex(stop.address) +
           ", which holds no code the image may run (from " + image_.NameOf(rip) + ")";
  } else {
    text = std::string(stop.write ? "write" : "read") + " of " + std::to_string(stop.size) + " bytes at address " +
           Hex(stop.address) + ", outside what the platform handed the image (in " + image_.NameOf(rip) + ")";
    if (p_.memory.TouchesSmram(stop.address, std::max(stop.size, 1u))) {
      text += " (inside SMRAM)";
    } else if (const std::string where = p_.DescribeAddress(stop.address); !where.empty()) {
      text += " (" + where + ")";
    }
  }
  AbortRun(Outcome::Crashed, std::move(text));  // no destructor runs past the jump
}

std::vector<std::string> Emulator::Callers() const {
  std::vector<std::string> names;
  auto add = [&](uint64_t address) {
    if (!image_.Contains(address)) return;
    // A named caller by its function; an unnamed one by where in the image the call is.
    std::string n = image_.NameAt(address);
    n = n.empty() ? image_.NameOf(address) : n.substr(0, n.find('+'));
    if (names.empty() || names.back() != n) names.push_back(n);
  };
  for (auto it = trapReturns_.rbegin(); it != trapReturns_.rend(); ++it) add(*it);
  for (auto it = entered_.rbegin(); it != entered_.rend(); ++it) add(*it);
  return names;
}

// The stack grows down, so the scan starts at its low end and stops at the first byte that lost
// its paint; with 100 untouched bytes of 1000 the answer is 900. The paint is laid once in the
// constructor, so the result covers all calls since then.
uint64_t Emulator::DeepestStack() const {
  uint64_t i = 0;
  while (i < kFirmwareStackSize && stack_[i] == kStackPaint) ++i;
  return kFirmwareStackSize - i;
}

}  // namespace sim

namespace sim {

DriverImage &ShippedImage(const std::string &path) { return EfiImage::Get(path); }

// Gives null for an image of another kind. The crossing keeps references to the platform and the
// image, so both must outlive it.
std::unique_ptr<DriverCrossing> MakeCrossing(Platform &platform, DriverImage &image) {
  auto *efi = dynamic_cast<EfiImage *>(&image);
  if (efi == nullptr) return nullptr;
  return std::make_unique<Emulator>(platform, *efi);
}

}  // namespace sim
