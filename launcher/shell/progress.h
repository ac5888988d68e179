// The progress record of the long game operations (install, repair, launch): one record per
// step or per chunk of a transfer, sent to the page as one compact JSON message.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/json/json.h"

struct Progress {
  // The four phase words. `phase` always views one of these literals (or another string
  // literal), never a text built at run time, so a record can be copied freely.
  static constexpr std::string_view kDownload = "download";    // bytes of the package
  static constexpr std::string_view kVerify = "verify";        // start marker of a check
  static constexpr std::string_view kInstall = "install";      // start marker of extraction
  static constexpr std::string_view kIntegrity = "integrity";  // files of the tree checked

  std::string_view phase;
  uint64_t received = 0;              // bytes or files done
  uint64_t total = 0;                 // bytes or files expected; 0 when unknown
  double bytesPerSec = 0;             // smoothed transfer rate; 0 outside downloads
  std::optional<double> etaSecs;      // seconds left; none when there is no estimate

  // A record without rate or estimate: the start markers ("verify" 0/0 or 0/1, "install" 0/1)
  // and the file counts of a tree check ("integrity" done/total).
  static Progress step(std::string_view phase, uint64_t done, uint64_t total) {
    return Progress{phase, done, total, 0.0, std::nullopt};
  }

  // The compact JSON form, members in this order and no white space:
  // {"phase":"download","received":300,"total":900,"bytesPerSec":150.0,"etaSecs":4.0}.
  // Integers in full (the whole unsigned 64-bit range); floats as the shortest text that reads
  // back to the same value, integral ones with ".0"; a rate that is not finite is null.
  std::string serialize() const;

  // Writes the estimate as the next value: null when absent or not finite, else as a float.
  static void serialize_eta(json::Writer& w, const std::optional<double>& eta);

  bool operator==(const Progress&) const = default;
};
