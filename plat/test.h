// The stand-in layer's test kit, whole: fault injection by call name or path, a clock offset, a
// sleep scale, a fresh state root per test, the scripted console and the scripted resolver, what
// the host reports about itself and the accounts the process plays. The
// kit is linked only into the tests, the helper programs and the peers; with nothing set the
// layer behaves like a real host.
#pragma once

#include "plat/testkit/clock.h"
#include "plat/testkit/console.h"
#include "plat/testkit/faults.h"
#include "plat/testkit/host.h"
#include "plat/testkit/resolver.h"
#include "plat/testkit/root.h"
#include "plat/testkit/sec.h"
