// Interim definitions of calls whose modules come later.
#include <strings.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cstdint>

#include "base/error.h"
#include "base/log.h"
#include "plat/fs.h"
#include "plat/sec.h"
#include "plat/thread.h"
#include "winnt/jobobj.h"
#include "winnt/osinit.h"
#include "winnt/proc.h"
#include "winnt/select.h"
#include "winnt/signal.h"
#include "winnt/thrwrap.h"
