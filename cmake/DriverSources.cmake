# The driver's sources: the same list in both builds; only Arch/ differs.
set(DRIVER_SOURCES
    Driver/DriverEntry.cpp
    Driver/PlatformToDriverConfig.cpp
    Driver/DisplayOutputPriority.cpp
    Library/Environment/ConfigurationTable.cpp
    Library/Environment/DevicePath.cpp
    Library/Environment/Events.cpp
    Library/Environment/HiiProtocols.cpp
    Library/Environment/LoadedImage.cpp
    Library/Environment/Pcd.cpp
    Library/Environment/Pool.cpp
    Library/Environment/Registers.cpp
    Library/Environment/RuntimeRegistration.cpp
    Library/Environment/SharedLists.cpp
    Library/Environment/Smm.cpp
    Library/Environment/Variables.cpp
    Library/Diagnostics/AssertHalt.cpp
    Library/Diagnostics/DebugMask.cpp
    Library/Diagnostics/DebugPrint.cpp
    Library/Diagnostics/TscTimer.cpp
    Library/SpiFlash/SpiCommandEngine.cpp
    Library/SpiFlash/FlashArbitration.cpp
    Library/SpiFlash/FlashIdentify.cpp
    Library/SpiFlash/Sfdp.cpp
    Library/SpiFlash/FlashCatalogue.cpp
    Library/S3Support/BootScript.cpp
    Library/S3Support/LockBox.cpp
    Library/S3Support/SmmSnapshot.cpp
    Library/S3Support/S3SaveLibrary.cpp
    Library/FlashMap/FlashMap.cpp
    Library/FlashMap/FlashRegionService.cpp
    Library/BdsStrings/BdsStrings.cpp
    Library/BdsStrings/BootManagerStrings.cpp
)
list(TRANSFORM DRIVER_SOURCES PREPEND "${CMAKE_SOURCE_DIR}/")
set(DRIVER_INCLUDE_DIRS "${CMAKE_SOURCE_DIR}/Include")
