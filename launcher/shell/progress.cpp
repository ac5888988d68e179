/*
 * Writes a Progress record as compact JSON through json::Writer, in a fixed member order, and
 * turns a rate or estimate that is not finite into null.
 */
#include "launcher/shell/progress.h"

#include <cmath>

void Progress::serialize_eta(json::Writer& w, const std::optional<double>& eta) {
  if (eta && std::isfinite(*eta)) {
    w.number(*eta);
  } else {
    w.null();
  }
}

std::string Progress::serialize() const {
  json::Writer w;
  w.begin_object();
  w.key("phase");
  w.string(phase);
  w.key("received");
  w.number(received);
  w.key("total");
  w.number(total);
  w.key("bytesPerSec");
  // NaN and both infinities fail isfinite.
  if (std::isfinite(bytesPerSec)) {
    w.number(bytesPerSec);
  } else {
    w.null();
  }
  w.key("etaSecs");
  serialize_eta(w, etaSecs);
  w.end_object();
  return w.take();
}
