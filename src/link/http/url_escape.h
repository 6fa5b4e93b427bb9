// Moved to the connection layer; kept for the callers of the old path.
#pragma once

#include "net/http/url_escape.h"
