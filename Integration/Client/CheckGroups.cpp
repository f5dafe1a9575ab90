// The one list of check groups. Each area of the driver that can be seen from outside
// adds its group here, with its checks in a file of its own. A group that runs no
// check counts as a failure, so a group cannot pass by doing nothing.
#include "CheckContext.h"

VOID RunStartupChecks(const CheckContext &Context, CheckGroup &Group);
VOID RunConfigurationChecks(const CheckContext &Context, CheckGroup &Group);

const CheckGroupEntry kCheckGroups[] = {
    {"start-up", RunStartupChecks},
    {"configuration", RunConfigurationChecks},
};
const UINTN kCheckGroupCount = sizeof kCheckGroups / sizeof kCheckGroups[0];
