// The driver's globals by name, for tests of the driver's own state in the host build
// (or of an image whose map names them). Reports never read them: a platform cannot.
#pragma once

#include <type_traits>

#include "Host/Platform/DriverImage.h"

template <typename T>
T *DriverGlobal(const sim::DriverImage &image, const char *name) {
  return static_cast<T *>(image.Symbol(name));
}

#define DRIVER_VAR(image, name) (*DriverGlobal<std::remove_reference_t<decltype(::name)>>((image), #name))
