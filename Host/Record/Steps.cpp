#include "Host/Record/Steps.h"

namespace sim {

const std::vector<EntryStep> &EntrySteps() {
  static const std::vector<EntryStep> steps = {
      {StepKind::StartUp, 1, "RecordServicePointers", "", "global service pointers"},
      {StepKind::StartUp, 2, "LocateHobList", "LocateHobList", "caches the HOB list"},
      {StepKind::StartUp, 3, "InitializeDebugMask", "InitializeDebugMask", "debug mask protocol and EFIDebug"},
      {StepKind::StartUp, 4, "InitializeTscFrequency", "InitializeTscFrequency", "TSC frequency table"},
      {StepKind::StartUp, 5, "BootScriptInitialize", "BootScriptInitialize", "boot script table state"},
      {StepKind::StartUp, 6, "S3SaveLibraryInitialize", "S3SaveLibraryInitialize", "AMD S3 save library"},
      {StepKind::StartUp, 7, "InitializeSharedList", "InitializeSharedList", "shared list protocol"},
      {StepKind::StartUp, 8, "InitializeHeapList", "InitializeHeapList", "heap list protocol"},
      {StepKind::StartUp, 9, "FlashMapInitialize", "FlashMapInitialize", "SMM test, ExitBootServices event"},
      {StepKind::StartUp, 10, "InitializeRuntimeRegistration", "InitializeRuntimeRegistration",
       "address registration"},
      {StepKind::StartUp, 11, "FlashRegionServiceInitialize", "FlashRegionServiceInitialize",
       "flash region service"},
      {StepKind::StartUp, 12, "SelectFlashPart", "SelectFlashPart", "flash part selection"},
      {StepKind::StartUp, 13, "LocateHiiProtocols", "LocateHiiProtocols", "HII protocol pointers"},
      {StepKind::StartUp, 14, "BdsStringsInitialize", "BdsStringsInitialize", "boot-manager string package"},
      {StepKind::ModuleEntry, 0, "DisplayConfigEntryPoint", "DisplayConfigEntryPoint",
       "installs the configuration protocol"},
      {StepKind::Finaliser, 1, "BdsStringsFinalize", "BdsStringsFinalize", "closes the string package event"},
      {StepKind::Finaliser, 2, "UnregisterActiveFlashPart", "UnregisterActiveFlashPart",
       "withdraws the active part's address"},
      {StepKind::Finaliser, 3, "FlashRegionCloseExitBootServicesEvent", "FlashRegionCloseExitBootServicesEvent",
       "closes the region service's event"},
      {StepKind::Finaliser, 4, "FlashRegionUnregisterAddresses", "FlashRegionUnregisterAddresses",
       "withdraws the region service's addresses"},
      {StepKind::Finaliser, 5, "FlashRegionCancelSmmNotify", "FlashRegionCancelSmmNotify",
       "cancels the SMM notification"},
      {StepKind::Finaliser, 6, "FinalizeRuntimeRegistration", "FinalizeRuntimeRegistration",
       "address registration event or address"},
      {StepKind::Finaliser, 7, "FlashMapFinalize", "FlashMapFinalize", "closes the flash map's event"},
      {StepKind::Finaliser, 8, "S3SaveLibraryFinalize", "S3SaveLibraryFinalize", "closes the S3 library's events"},
      {StepKind::Finaliser, 9, "BootScriptFinalize", "BootScriptFinalize", "boot script events, page and pool"},
      {StepKind::Finaliser, 10, "FinalizeDebugMask", "FinalizeDebugMask", "uninstalls the debug mask protocol"},
  };
  return steps;
}

const EntryStep *StepOfCallers(const std::vector<std::string> &callers, const EntryStep *last) {
  // The sequence runner is the outermost frame the step hangs from; the step is the
  // frame called from it. Further in, a step may call another step's function
  // (LocateHobList, say), which is not a step of its own there.
  const std::vector<EntryStep> &steps = EntrySteps();
  auto find = [&](StepKind kind, const std::string &fn) -> const EntryStep * {
    for (const EntryStep &s : steps) {
      if (s.kind == kind && fn == s.function) return &s;
    }
    return nullptr;
  };
  for (size_t i = callers.size(); i-- > 0;) {
    const std::string &fn = callers[i];
    StepKind kind;
    if (fn == "RunLibraryInitializers") {
      kind = StepKind::StartUp;
    } else if (fn == "RunLibraryFinalizers") {
      kind = StepKind::Finaliser;
    } else if (fn == "DisplayConfigEntryPoint") {
      return find(StepKind::ModuleEntry, fn);
    } else {
      continue;
    }
    for (size_t k = i; k-- > 0;) {
      if (const EntryStep *s = find(kind, callers[k])) return s;
    }
    return nullptr;
  }
  // Only the image entry's own frame after a sequence's runner was seen: the runner's
  // last step was tail-called, and its last call too. (Where the steps were inlined into
  // the entry, no runner is ever seen and no step is named.)
  if (!callers.empty() && callers.back() == "_ModuleEntryPoint" && last != nullptr &&
      last->kind != StepKind::ModuleEntry) {
    const EntryStep *lastOfKind = nullptr;
    for (const EntryStep &s : steps) {
      if (s.kind == last->kind) lastOfKind = &s;
    }
    return lastOfKind;
  }
  return nullptr;
}

std::string StepLabel(const EntryStep &s) {
  switch (s.kind) {
    case StepKind::StartUp:
      return "start-up step " + std::to_string(s.number) + " " + s.name;
    case StepKind::ModuleEntry:
      return std::string("module entry ") + s.name;
    case StepKind::Finaliser:
      return "finaliser step " + std::to_string(s.number) + " " + s.name;
  }
  return s.name;
}

bool IsStepLabel(const std::string &text) {
  for (const EntryStep &s : EntrySteps()) {
    if (text == StepLabel(s)) return true;
  }
  return false;
}

}  // namespace sim
