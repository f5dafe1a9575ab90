#include "Host/Platform/DriverImage.h"

#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "Host/Memory/RawMemory.h"
#include "Host/Record/Digest.h"
#include "Host/Scenario/InputFile.h"
#include "Host/Report/Status.h"

namespace sim {
namespace {

struct SegmentSearch {
  const char *path;
  std::vector<std::pair<uint64_t, uint64_t>> writable;
  uint64_t low = UINT64_MAX, high = 0;
};

int FindSegments(dl_phdr_info *info, size_t, void *data) {
  auto *search = static_cast<SegmentSearch *>(data);
  if (info->dlpi_name == nullptr || std::strcmp(info->dlpi_name, search->path) != 0) return 0;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr) &ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_LOAD) continue;
    const uint64_t start = info->dlpi_addr + ph.p_vaddr;
    search->low = std::min<uint64_t>(search->low, start);
    search->high = std::max<uint64_t>(search->high, start + ph.p_memsz);
    if (ph.p_flags & PF_W) search->writable.emplace_back(start, ph.p_memsz);
  }
  return 1;
}

}  // namespace

const char *VariantFileName(DriverVariant variant) {
  return variant == DriverVariant::Override ? "libDisplayConfigDxe.so" : "libDisplayConfigDxeNoOverride.so";
}

std::string DriverImageDirectory() {
  char buf[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return ".";
  std::string exe(buf, static_cast<size_t>(n));
  return exe.substr(0, exe.rfind('/'));
}

DriverImage &DriverImage::Get(DriverVariant variant) {
  static std::unique_ptr<DriverImage> images[2];
  auto &slot = images[variant == DriverVariant::Override ? 0 : 1];
  if (!slot) slot.reset(new DriverImage(variant, DriverImageDirectory() + "/" + VariantFileName(variant)));
  return *slot;
}

void DriverImage::RecordFile(const std::vector<uint8_t> &bytes) {
  fileSize_ = bytes.size();
  fileSha256_ = Sha256Text(bytes.data(), bytes.size());
}

DriverImage::DriverImage(DriverVariant, const std::string &path) : path_(path) {
  RecordFile(ReadInputFile(path, "driver image", kDriverImageLimit));
  // Local binding keeps the two variants' globals apart in one process.
  handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle_ == nullptr) throw std::runtime_error(std::string("cannot load driver image: ") + dlerror());
  entry_ = reinterpret_cast<EFI_IMAGE_ENTRY_POINT>(dlsym(handle_, "_ModuleEntryPoint"));
  attach_ = reinterpret_cast<void (*)(const ARCH_HOST_OPS *)>(dlsym(handle_, "ArchHostAttach"));
  if (entry_ == nullptr || attach_ == nullptr) throw std::runtime_error(path + " lacks _ModuleEntryPoint");

  SegmentSearch search{path_.c_str(), {}};
  dl_iterate_phdr(FindSegments, &search);
  if (search.writable.empty()) throw std::runtime_error(path + ": no writable segment found");
  writable_ = search.writable;
  base_ = search.low;
  size_ = search.high - search.low;
  for (const auto &[start, size] : writable_) {
    pristine_.emplace_back(size);
    RawCopy(pristine_.back().data(), reinterpret_cast<const void *>(start), size);
  }
}

void DriverImage::Reset(const ARCH_HOST_OPS *ops) {
  for (size_t i = 0; i < writable_.size(); ++i) {
    RawCopy(reinterpret_cast<void *>(writable_[i].first), pristine_[i].data(), pristine_[i].size());
  }
  attach_(ops);
}

void *DriverImage::Symbol(const char *name) const { return dlsym(handle_, name); }

std::string DriverImage::NameAt(uint64_t address) const {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void *>(address), &info) == 0 || info.dli_sname == nullptr) return "";
  const uint64_t start = reinterpret_cast<uint64_t>(info.dli_saddr);
  if (start == address) return info.dli_sname;
  return std::string(info.dli_sname) + "+" + Hex(address - start);
}

}  // namespace sim
