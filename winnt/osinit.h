// System start-up of the Windows layer.
#pragma once

namespace qrn {

// Starts the layer once (Winsock, the channel table, the process manager, COM); 0, or -1.
int osInit_();

}  // namespace qrn
