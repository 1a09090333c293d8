// Master candidate list and parameter switches.
#pragma once

namespace qrn {

// 1 when the system uses non-privileged ports only (decided on the first call and kept).
int nonPrivilegedPorts();
// 1 when the switch is on and the caller runs as user id 0.
int keepPrivPortIfRoot();
int forcePrivPortIfRoot();
// The IPv6 switch of the configuration (0 or 1).
int isIPv6Supported();

}  // namespace qrn
