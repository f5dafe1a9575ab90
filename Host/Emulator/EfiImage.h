// The shipped DisplayConfigDxe.efi loaded as a DXE dispatcher loads it: headers
// checked, sections placed at the image's section alignment, base relocations applied
// at a load address the platform chooses (never the preferred base), an image with
// imports refused by name. No signature or checksum is required, as on a platform
// without secure boot. The host never executes these bytes: the image's pages carry no
// execute permission, and every call into it crosses through the emulator.
//
// Names: the linker's map (given with --map, or X.map beside X.efi) lists the functions
// and globals the link kept, by their decorated names; callers are named by the plain
// name, without scope or the anonymous namespace's hash. An image runs without one:
// code is then named by the file and its offset in the image, DisplayConfigDxe.efi+0x17C7,
// the same for one image wherever it was built.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "Host/Platform/DriverImage.h"

namespace sim {

struct EfiSection {
  std::string name;
  uint64_t address, size;  // in the loaded image, size rounded up to the section alignment
  bool execute, write;
};

class EfiImage : public DriverImage {
 public:
  // Loaded once per path and process; throws std::runtime_error naming the problem.
  static EfiImage &Get(const std::string &path);
  // The map to read for the image at path instead of the one beside it; before Get.
  static void UseMap(const std::string &path, const std::string &mapPath);
  // Loads from bytes; mapFile may be empty (no names).
  EfiImage(const std::string &path, const std::vector<uint8_t> &file, const std::string &mapText);
  ~EfiImage() override;

  void Reset(const ARCH_HOST_OPS *ops) override;
  bool Shipped() const override { return true; }
  bool HasNames() const override { return !byRva_.empty(); }
  void *Symbol(const char *name) const override;
  std::string NameAt(uint64_t address) const override;

  uint64_t EntryAddress() const { return base_ + entryRva_; }
  uint64_t PreferredBase() const { return preferredBase_; }
  const std::vector<EfiSection> &Sections() const { return sections_; }
  // The function holding address, by the map: "name+0x12", or the file and the offset
  // in the image: "DisplayConfigDxe.efi+0x17C7".
  std::string NameOf(uint64_t address) const;
  // The function starting exactly at address, or empty.
  std::string FunctionAt(uint64_t address) const;

 private:
  // The linker's map: the names of the image's functions and data, by RVA.
  void ReadMap(const std::string &mapText, uint64_t imageBase, uint32_t imageSize);
  std::string Offset(uint64_t address) const;

  uint32_t entryRva_ = 0;
  uint64_t preferredBase_ = 0;
  std::vector<EfiSection> sections_;
  std::map<std::string, uint32_t> symbols_;  // name -> RVA
  std::map<uint32_t, std::string> byRva_;
};

// Refusal text for an image that is not a loadable x64 EFI driver, or empty.
std::string CheckEfiImage(const std::vector<uint8_t> &file);

}  // namespace sim
