// Waiting in a test for what another thread or process does. The wait is long enough that no load
// on the machine makes a working system miss it: only a hang comes near the limit, and a test that
// goes well never waits that long.
#pragma once

#include <algorithm>
#include <chrono>
#include <thread>

namespace test_support {

// How long a test waits for something that takes moments on an idle machine.
inline constexpr std::chrono::seconds kPatience{120};

// Polls `done` until it holds or `limit` has passed; whether it held. The polls grow apart, from
// a millisecond to 50 ms, so that a long wait costs the machine little.
template <class F>
bool eventually(F&& done, std::chrono::milliseconds limit = kPatience) {
  const auto end = std::chrono::steady_clock::now() + limit;
  std::chrono::milliseconds pause{1};
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return done();
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
  return true;
}

}  // namespace test_support
