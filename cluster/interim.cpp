// Interim definitions of calls whose modules come later.

namespace qrn {}  // namespace qrn
