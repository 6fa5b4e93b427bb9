// The server link's stop signal. Closing it makes a running connection
// return as soon as its current step is over, and a later one return
// without connecting.
#pragma once

#include "common/sync.h"

namespace vorlix::server {

const Signal& StopSignal();

// Closes the stop signal (once; later calls do nothing) and returns at once.
void RequestStop();

}  // namespace vorlix::server
