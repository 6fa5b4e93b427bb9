// Moved with the tests of the connection layer.
#pragma once

#include "net/http/test_server.h"
