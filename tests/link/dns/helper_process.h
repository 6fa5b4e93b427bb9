// Moved with the tests of the connection layer.
#pragma once

#include "net/dns/helper_process.h"
