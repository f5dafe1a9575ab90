// Loading further images from the volume the client itself was started from.
#pragma once

#include "Uefi/Tables.h"

// LoadImage through a file device path on the client's boot volume: the device path of
// that volume followed by one file path node for Path. Image is NULL on failure.
EFI_STATUS LoadImageFromBootVolume(EFI_BOOT_SERVICES *BootServices, EFI_HANDLE ClientImage, const CHAR16 *Path,
                                   EFI_HANDLE *Image);
