// Moved with the tests of the connection layer.
#pragma once

#include "net/dns/local_dns_server.h"
