// The lines a worker of the parallel station says while it works, besides
// its outcome line: the controller it found, and how far the packets have
// got. Each is a value that the --json view writes with one encoder and the
// station reads back with one decoder, as the outcome line is
// (cli/outcome_line.h); no member is read by its name anywhere else.
//   {"event":"found","port":"Pyrlen P1 MIDI 1 24:0","input":2,"output":2,"identity":"usb:1-1.3",
//    "usb_path":"1-1.3","serial":"PYR-0003"}       ("identity":null for a port with no device behind it)
//   {"event":"progress","packet":3,"packets":10,"bytes":1536,"total":5000}
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "cli/json_lines.h"
#include "cli/outcome_line.h"

namespace pyrlen::cli {

// The pair the search found: its name, its ids in the port tables, and the
// unit behind it (none for a JACK port or a program's own client).
struct FoundEvent {
  std::string port;
  std::int32_t input = -1;
  std::int32_t output = -1;
  std::optional<midi::UnitIdentity> unit;

  bool operator==(const FoundEvent&) const = default;
};

// Packets acknowledged so far of all, and the image's bytes they carried.
struct ProgressEvent {
  std::uint32_t packet = 0;
  std::uint32_t packets = 0;
  std::uint64_t bytes = 0;
  std::uint64_t total = 0;

  bool operator==(const ProgressEvent&) const = default;
};

FoundEvent FoundEventOf(const CUpdateReport& report);

Json EncodeFoundEvent(const FoundEvent& found);
Json EncodeProgressEvent(const ProgressEvent& progress);

// One line of a worker, read back into its value: nothing for a line that is
// none of these (the "service", "image" and "message" lines, text that is not
// JSON) or whose members do not fit, which then counts as no line.
using WorkerEvent = std::variant<FoundEvent, ProgressEvent, OutcomeLine>;
std::optional<WorkerEvent> DecodeWorkerEvent(std::string_view text);

}  // namespace pyrlen::cli
