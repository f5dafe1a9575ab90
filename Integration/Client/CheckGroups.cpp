// The one list of check groups. Each area of the driver that can be seen from outside
// adds its group here, with its checks in a file of its own. A group that runs no
// check counts as a failure, so a group cannot pass by doing nothing.
#include "CheckContext.h"

VOID RunStartupChecks(const CheckContext &Context, CheckGroup &Group);
VOID RunConfigurationChecks(const CheckContext &Context, CheckGroup &Group);
VOID PrepareDebugMaskChecks(const CheckContext &Context);
VOID RunDebugMaskChecks(const CheckContext &Context, CheckGroup &Group);
VOID RunTscTableChecks(const CheckContext &Context, CheckGroup &Group);
VOID RunBootScriptChecks(const CheckContext &Context, CheckGroup &Group);
VOID RunSharedListChecks(const CheckContext &Context, CheckGroup &Group);
VOID RunFlashMapChecks(const CheckContext &Context, CheckGroup &Group);
VOID RunFlashPartChecks(const CheckContext &Context, CheckGroup &Group);
VOID PrepareBootManagerStringChecks(const CheckContext &Context);
VOID RunBootManagerStringChecks(const CheckContext &Context, CheckGroup &Group);

const CheckGroupEntry kCheckGroups[] = {
    {"start-up", nullptr, RunStartupChecks},
    {"configuration", nullptr, RunConfigurationChecks},
    {"debug mask", PrepareDebugMaskChecks, RunDebugMaskChecks},
    {"TSC table", nullptr, RunTscTableChecks},
    {"boot script", nullptr, RunBootScriptChecks},
    {"shared lists", nullptr, RunSharedListChecks},
    {"flash map", nullptr, RunFlashMapChecks},
    {"flash part", nullptr, RunFlashPartChecks},
    {"boot-manager strings", PrepareBootManagerStringChecks, RunBootManagerStringChecks},
};
const UINTN kCheckGroupCount = sizeof kCheckGroups / sizeof kCheckGroups[0];
