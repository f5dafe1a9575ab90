// The highest TPL each boot or runtime service may be called at, as the UEFI TPL
// restriction table gives it. A call above it is flagged as a debug firmware would.
#include <string_view>
#include <unordered_map>

#include "Host/Report/Status.h"
#include "Service.h"

namespace sim {
namespace {

struct TplRule {
  const char *service;
  EFI_TPL highest;
};
constexpr TplRule kTplRules[] = {
    {"AllocatePool", TPL_NOTIFY},
    {"FreePool", TPL_NOTIFY},
    {"AllocatePages", TPL_NOTIFY},
    {"FreePages", TPL_NOTIFY},
    {"GetMemoryMap", TPL_NOTIFY},
    {"CreateEvent", TPL_NOTIFY},
    {"CreateEventEx", TPL_NOTIFY},
    {"CloseEvent", TPL_NOTIFY},
    {"CheckEvent", TPL_NOTIFY},
    {"SignalEvent", TPL_HIGH_LEVEL},
    {"SetTimer", TPL_HIGH_LEVEL},
    {"WaitForEvent", TPL_APPLICATION},
    {"InstallProtocolInterface", TPL_NOTIFY},
    {"ReinstallProtocolInterface", TPL_NOTIFY},
    {"UninstallProtocolInterface", TPL_NOTIFY},
    {"InstallMultipleProtocolInterfaces", TPL_NOTIFY},
    {"UninstallMultipleProtocolInterfaces", TPL_NOTIFY},
    {"HandleProtocol", TPL_NOTIFY},
    {"RegisterProtocolNotify", TPL_NOTIFY},
    {"LocateHandle", TPL_NOTIFY},
    {"LocateHandleBuffer", TPL_NOTIFY},
    {"LocateProtocol", TPL_NOTIFY},
    {"LocateDevicePath", TPL_NOTIFY},
    {"OpenProtocol", TPL_NOTIFY},
    {"CloseProtocol", TPL_NOTIFY},
    {"OpenProtocolInformation", TPL_NOTIFY},
    {"ProtocolsPerHandle", TPL_NOTIFY},
    {"InstallConfigurationTable", TPL_NOTIFY},
    {"LoadImage", TPL_APPLICATION},
    {"StartImage", TPL_APPLICATION},
    {"Exit", TPL_CALLBACK},
    {"UnloadImage", TPL_CALLBACK},
    {"ExitBootServices", TPL_APPLICATION},
    {"ConnectController", TPL_CALLBACK},
    {"DisconnectController", TPL_CALLBACK},
    {"SetWatchdogTimer", TPL_CALLBACK},
    {"GetVariable", TPL_CALLBACK},
    {"GetNextVariableName", TPL_CALLBACK},
    {"SetVariable", TPL_CALLBACK},
    {"QueryVariableInfo", TPL_CALLBACK},
    {"GetTime", TPL_CALLBACK},
    {"SetTime", TPL_CALLBACK},
};

}  // namespace

void CheckTpl(const char *service) {
  static const std::unordered_map<std::string_view, EFI_TPL> kHighest = [] {
    std::unordered_map<std::string_view, EFI_TPL> m;
    for (const TplRule &r : kTplRules) m.emplace(r.service, r.highest);
    return m;
  }();
  const auto rule = kHighest.find(service);
  if (rule == kHighest.end()) return;
  const EFI_TPL current = P().events.Current();
  if (current > rule->second) {
    P().Flag(MisuseId::TplTooHigh, {.service = service},
             std::string(service) + " called at TPL " + std::to_string(current) + ", above the highest it allows, " +
                 std::to_string(rule->second));
  }
}

}  // namespace sim
