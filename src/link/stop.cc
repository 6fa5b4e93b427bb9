#include "link/stop.h"

namespace vorlix::server {
namespace {

Signal& stopSignal() {
  static Signal signal;
  return signal;
}

// Created with the library, so the exports never race its construction.
[[maybe_unused]] const Signal& kCreatedAtLoad = stopSignal();

}  // namespace

const Signal& StopSignal() { return stopSignal(); }

void RequestStop() { stopSignal().Close(); }

}  // namespace vorlix::server
