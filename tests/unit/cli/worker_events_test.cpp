// A parallel station's worker's lines are written from values and read back
// into the same values: the controller it found, its progress and its
// outcome, each line in the form scripts read, and a line that does not fit
// counts as none rather than half read.
#include "cli/worker_events.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <variant>

namespace {

using pyrlen::cli::DecodeWorkerEvent;
using pyrlen::cli::FoundEvent;
using pyrlen::cli::JsonText;
using pyrlen::cli::ProgressEvent;
using pyrlen::cli::WorkerEvent;

const FoundEvent kUsbUnit{.port = "Pyrlen P1 MIDI 1 24:0", .input = 2, .output = 3,
                          .unit = pyrlen::midi::UnitIdentity{.usb_path = "1-1.3", .serial = "PYR-0003"}};
const FoundEvent kJackPort{.port = "Pyrlen Virtual Controller", .input = 0, .output = 0, .unit = {}};
const ProgressEvent kProgress{.packet = 3, .packets = 10, .bytes = 1536, .total = 5000};

TEST(WorkerEvents, EachLineReadsAsScriptsSeeItAndComesBackAsItWent) {
  const std::pair<WorkerEvent, std::string> cases[] = {
      {kUsbUnit, R"({"event":"found","port":"Pyrlen P1 MIDI 1 24:0","input":2,"output":3,"identity":"usb:1-1.3",)"
                 R"("usb_path":"1-1.3","serial":"PYR-0003"})"},
      {kJackPort, R"({"event":"found","port":"Pyrlen Virtual Controller","input":0,"output":0,"identity":null})"},
      {kProgress, R"({"event":"progress","packet":3,"packets":10,"bytes":1536,"total":5000})"},
      {ProgressEvent{.packet = 0, .packets = 4294967295u, .bytes = 0, .total = 1ull << 40},
       R"({"event":"progress","packet":0,"packets":4294967295,"bytes":0,"total":1099511627776})"},
  };
  for (const auto& [event, text] : cases) {
    const auto encoded = std::holds_alternative<FoundEvent>(event)
                             ? pyrlen::cli::EncodeFoundEvent(std::get<FoundEvent>(event))
                             : pyrlen::cli::EncodeProgressEvent(std::get<ProgressEvent>(event));
    EXPECT_EQ(JsonText(encoded), text);
    EXPECT_EQ(DecodeWorkerEvent(text), std::optional<WorkerEvent>(event)) << text;
  }
  // The outcome line comes back through the same decoder.
  const pyrlen::cli::OutcomeLine outcome{.outcome = UpdateOutcome::NoImage, .exit_code = 3, .reason = "x", .detail = {}};
  EXPECT_EQ(DecodeWorkerEvent(JsonText(pyrlen::cli::EncodeOutcomeLine(outcome))), std::optional<WorkerEvent>(outcome));
}

TEST(WorkerEvents, ALineThatDoesNotFitIsNone) {
  const std::pair<const char*, const char*> cases[] = {
      {"not JSON", R"({"event":"found")"},
      {"no object", R"(["found"])"},
      {"the image line", R"({"event":"image","path":"fw.bin","bytes":5000,"packets":10})"},
      {"a message line", R"({"event":"message","text":"Send packet error!"})"},
      {"a port that is no text", R"({"event":"found","port":7,"input":0,"output":0,"identity":null})"},
      {"no identity", R"({"event":"found","port":"P","input":0,"output":0})"},
      {"an identity without its socket", R"({"event":"found","port":"P","input":0,"output":0,"identity":"usb:1-1"})"},
      {"an identity of another socket",
       R"({"event":"found","port":"P","input":0,"output":0,"identity":"usb:1-2","usb_path":"1-1","serial":""})"},
      {"a port id beyond its type", R"({"event":"found","port":"P","input":2147483648,"output":0,"identity":null})"},
      {"a negative packet", R"({"event":"progress","packet":-1,"packets":10,"bytes":0,"total":5000})"},
      {"a packet count beyond its type", R"({"event":"progress","packet":1,"packets":4294967296,"bytes":0,"total":1})"},
      {"a fraction", R"({"event":"progress","packet":1.5,"packets":10,"bytes":0,"total":5000})"},
      {"no total", R"({"event":"progress","packet":1,"packets":10,"bytes":512})"},
      {"an outcome of no table", R"({"event":"outcome","outcome":"Success","exit":0,"reason":""})"},
  };
  for (const auto& [what, text] : cases) EXPECT_FALSE(DecodeWorkerEvent(text).has_value()) << what << ": " << text;
}

}  // namespace
