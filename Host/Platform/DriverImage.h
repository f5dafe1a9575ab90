// A driver image loaded into the simulator: one of the two build variants of the
// driver as a shared object. Reset() brings its writable memory back to the state it
// had right after loading, so every boot starts from a fresh instance, as a firmware
// dispatcher loading the image anew would give.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "Uefi/Tables.h"

struct ARCH_HOST_OPS;

namespace sim {

enum class DriverVariant { Override, NoOverride };

class DriverImage {
 public:
  // Loaded once per process and kept; throws std::runtime_error when it cannot be.
  static DriverImage &Get(DriverVariant variant);
  virtual ~DriverImage() = default;

  virtual void Reset(const ARCH_HOST_OPS *ops);
  EFI_IMAGE_ENTRY_POINT Entry() const { return entry_; }
  const std::string &Path() const { return path_; }
  // The file the image was loaded from, as the report names it: its size and SHA-256.
  uint64_t FileSize() const { return fileSize_; }
  const std::string &FileSha256() const { return fileSha256_; }
  // The shipped image runs under the emulator; the host build is a shared object.
  virtual bool Shipped() const { return false; }
  // Whether its functions have names (the host build's symbols, the image's map); an
  // image without names shows code as file and offset, DisplayConfigDxe.efi+0x17C7.
  virtual bool HasNames() const { return true; }
  const std::vector<std::pair<uint64_t, uint64_t>> &WritableRanges() const { return writable_; }
  uint64_t Base() const { return base_; }
  uint64_t Size() const { return size_; }
  bool Contains(uint64_t address) const { return address >= base_ && address - base_ < size_; }

  // A function (or, for tests, a variable) of the driver, by its unmangled name; null if absent.
  virtual void *Symbol(const char *name) const;
  // The driver symbol holding address, as "name" or "name+0x10"; empty if none does.
  virtual std::string NameAt(uint64_t address) const;
  template <typename T>
  T Fn(const char *name) const {
    return reinterpret_cast<T>(Symbol(name));
  }

 protected:
  DriverImage() = default;
  std::string path_;
  EFI_IMAGE_ENTRY_POINT entry_ = nullptr;
  std::vector<std::pair<uint64_t, uint64_t>> writable_;
  std::vector<std::vector<uint8_t>> pristine_;
  uint64_t base_ = 0, size_ = 0;
  uint64_t fileSize_ = 0;
  std::string fileSha256_;
  void RecordFile(const std::vector<uint8_t> &bytes);

 private:
  DriverImage(DriverVariant variant, const std::string &path);
  void *handle_ = nullptr;
  void (*attach_)(const ARCH_HOST_OPS *) = nullptr;
};

// The directory holding the driver images: next to the running executable.
std::string DriverImageDirectory();
const char *VariantFileName(DriverVariant variant);

}  // namespace sim

// Driver functions reached by name, for tests: DRIVER_FN(image, FillDisplayOutputPriority)(ids).
// A report reads nothing of the driver by name: a platform sees only what the driver does.
#define DRIVER_FN(image, name) ((image).Fn<decltype(&::name)>(#name))
