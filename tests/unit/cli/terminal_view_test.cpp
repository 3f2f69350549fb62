// What pyrlen-flash prints after a failure text: where the update stopped and
// why, including the reason the MIDI service kept. The real procedure, port
// layer and service core over the scripted backend, with a virtual controller.
#include "cli/terminal_view.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "midi/testing/scripted_backend.h"
#include "midi/testing/service_control.h"
#include "midi/service.h"
#include "protocol/midi_trans.h"
#include "protocol/sysex_messages.h"
#include "protocol/update_procedure.h"
#include "sim/controller.h"

namespace {

using pyrlen::midi::ScriptedBackend;
using pyrlen::midi::ScriptedReply;
using pyrlen::sim::Controller;
using pyrlen::sim::Faults;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

// Everything the view writes, read back after the run.
class CapturedOutput {
 public:
  CapturedOutput() : file_(std::tmpfile()) {}
  ~CapturedOutput() { std::fclose(file_); }
  std::FILE* File() const { return file_; }
  std::string Text() const {
    std::fflush(file_);
    std::string text;
    std::rewind(file_);
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, file_)) > 0;) text.append(buf, n);
    return text;
  }

 private:
  std::FILE* file_;
};

class FailureDetail : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(AllocPacketBuffer(), 1);
    backend_->SetPieceSize(4);
  }

  std::string Run(Faults faults, pyrlen::cli::Verbosity verbosity = pyrlen::cli::Verbosity::Normal) {
    auto controller = std::make_shared<Controller>(faults);
    backend_->AddPort("Pyrlen");
    backend_->AttachPeer("Pyrlen", [this, controller](std::span<const std::uint8_t> message) {
      if (controller->Vanished()) {
        backend_->RemovePort("Pyrlen");
        return std::vector<ScriptedReply>{};
      }
      std::vector<ScriptedReply> out;
      for (auto& r : controller->OnMessage(message)) out.push_back({std::move(r.bytes), r.delay});
      return out;
    });
    std::vector<unsigned char> image(3000, 0x5A);
    CapturedOutput out;
    {
      pyrlen::cli::TerminalView view(out.File(), pyrlen::cli::ProgressStyle::Lines, verbosity, image.size());
      if (verbosity == pyrlen::cli::Verbosity::Verbose)
        pyrlen::midi::SetMessageObserver([&view](bool o, std::span<const std::uint8_t> m) { view.TraceMessage(o, m); });
      CMidiTrans trans;
      RunUpdateCommand(trans, view, image.data(), static_cast<std::int32_t>(image.size()));
      pyrlen::midi::SetMessageObserver({});
      pyrlen::midi::WaitForDeliveryIdle(std::chrono::seconds(2));
    }
    return out.Text();
  }

  std::shared_ptr<ScriptedBackend> backend_ = std::make_shared<ScriptedBackend>();
  pyrlen::midi::ScopedBackend scoped_{backend_};
};

TEST_F(FailureDetail, EachFailureTextIsFollowedByWhereAndWhy) {
  struct Case {
    const char* description;
    Faults faults;
    std::string expected;
  };
  Faults refuseWrite;
  refuseWrite.refuse_write = true;
  Faults nakPacket2;
  nakPacket2.nak_packets = {2};
  nakPacket2.always = true;
  Faults badVerdict;
  badVerdict.verdict = pyrlen::sim::VerdictFault::kAlwaysBad;
  Faults noVerdict;
  noVerdict.verdict = pyrlen::sim::VerdictFault::kNoVerdict;
  Faults vanish;
  vanish.vanish_after_packets = 2;
  Faults silent;
  silent.probe = pyrlen::sim::ProbeAnswer::kIgnore;
  const std::vector<Case> cases = {
      // Support's first question: which ports did it see?
      {"no answer to the probe", silent,
       "No device found!\n  search: no port pair answered the probe as a Pyrlen controller; input ports seen: "
       "\"Pyrlen\"; output ports seen: \"Pyrlen\"\n"},
      {"write request refused", refuseWrite,
       "Write request error!\n  write request (3000 bytes): the controller refused it\nUpdate failed!\n"},
      {"packet refused six times", nakPacket2,
       "Send packet error!\n  packet 2 of 6 (byte offset 512): the controller refused it, the last of 6 attempts\n"
       "Update failed!\n"},
      {"image rejected", badVerdict,
       "Checksum error!\n  after packet 6 of 6: the controller rejected the image: its length or byte sum did not "
       "match\nUpdate failed!\n"},
      {"no verdict", noVerdict, "Checksum error!\n  after packet 6 of 6: no verdict from the controller\nUpdate failed!\n"},
      // The controller's ports go away after it answered packet 2: the next
      // sends fail in the service, which names the operation and the reason.
      {"controller vanished", vanish,
       "Send packet error!\n  packet 3 of 6 (byte offset 1024): the MIDI service could not send it, the last of 6 "
       "attempts; MIDI: midiOutPrepareHeader: the port is gone (MIDIERR_NODEVICE)\nUpdate failed!\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.description);
    const std::string text = Run(c.faults);
    EXPECT_THAT(text, HasSubstr(c.expected)) << text;
    backend_->RemovePort("Pyrlen");
  }
}

// A port pair another program holds open (Windows opens a port for one
// program at a time): the same text, and a reason that says what to do.
TEST_F(FailureDetail, APortHeldByAnotherProgramIsNamedWithWhatToDo) {
  backend_->InjectResult("midiInOpen", MMSYSERR_ALLOCATED, 1);
  const std::string text = Run({});
  EXPECT_THAT(text, HasSubstr("No device found!\n  search: the port pair \"Pyrlen\" is held open by another program (a "
                              "DAW, editor or MIDI monitor): close it and run the update again; input ports seen: "
                              "\"Pyrlen\"; output ports seen: \"Pyrlen\""))
      << text;
}

// -v: every whole message in both directions, each with its time.
TEST_F(FailureDetail, VerboseTracesEveryMessageWithItsTime) {
  const std::string text = Run({}, pyrlen::cli::Verbosity::Verbose);
  std::vector<std::string> lines;
  for (std::size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
    lines.push_back(text.substr(at, end - at));
  int sent = 0;
  int received = 0;
  for (const auto& line : lines) {
    if (line.find("] sent ") != std::string::npos) {
      ++sent;
      EXPECT_THAT(line, MatchesRegex(R"(  \[ *[0-9]+\.[0-9]{3}\] sent     F0 00 20 2B 4D 49 44 49 7F 0[123] .* \([0-9]+ bytes\))"));
    }
    if (line.find("] received ") != std::string::npos) {
      ++received;
      EXPECT_THAT(line, MatchesRegex(R"(  \[ *[0-9]+\.[0-9]{3}\] received F0 00 20 2B 4D 49 44 49 7F 0[2467] .*F7 \([0-9]+ bytes\))"));
    }
  }
  // Probe, write request, 6 packets; ACK and device info, ACK, 6 ACKs, verdict.
  EXPECT_EQ(sent, 1 + 1 + 6) << text;
  EXPECT_EQ(received, 2 + 1 + 6 + 1) << text;
  EXPECT_THAT(text, HasSubstr("received F0 00 20 2B 4D 49 44 49 7F 02 04 00 01 00 00 00 F7 (17 bytes)"));
  EXPECT_THAT(text, HasSubstr("sent     F0 00 20 2B 4D 49 44 49 7F 03 04 08 5A 00 5A 00 ... (1041 bytes)"));
}

}  // namespace
