// Puts together the platform a scenario describes: the firmware's own content, the
// device models and the components of other firmware that the driver meets.
#pragma once

namespace sim {

class Platform;
struct Scenario;

void BuildPlatform(Platform &p, const Scenario &s);

// One per platform area; called in order by BuildPlatform.
void BuildFirmwareCore(Platform &p, const Scenario &s);
void BuildDisplayPlatform(Platform &p, const Scenario &s);
void BuildSpiFlash(Platform &p, const Scenario &s);
void BuildDiagnostics(Platform &p, const Scenario &s);
void BuildSharedServices(Platform &p, const Scenario &s);
// Installs the address registration protocol that a scenario made late.
void InstallLateAddressRegistration(Platform &p);
void BuildS3Resume(Platform &p, const Scenario &s);
void BuildFlash(Platform &p, const Scenario &s);
void BuildHii(Platform &p, const Scenario &s);
void BuildBootManagerComponents(Platform &p, const Scenario &s);

}  // namespace sim
