// The service calls of opening and closing the controller's port pair, in
// the search (a probe between open and close) and around an update, when all
// goes well and when each step fails: the exact order of the calls is what
// the MIDI service (and a Windows driver) sees, so it must not drift.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "midi/midi_device.h"
#include "midi/testing/scripted_backend.h"
#include "midi/testing/service_control.h"
#include "protocol/midi_trans.h"
#include "protocol/sysex_messages.h"
#include "sim/controller.h"
#include "tests/unit/protocol/stepped_service.h"

namespace {

using pyrlen::midi::ScriptedBackend;
using pyrlen::midi::ScriptedReply;
using ::testing::ElementsAreArray;
using Calls = std::vector<std::string>;
using Injections = std::vector<std::pair<std::string, MMRESULT>>;

Calls Join(std::initializer_list<Calls> parts) {
  Calls all;
  for (const Calls& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

const Calls kEnumerate = {"midiInGetNumDevs", "midiOutGetNumDevs", "midiInGetDevCapsA(0)", "midiOutGetDevCapsA(0)"};
const Calls kOpen = {"midiInOpen(0)", "midiOutOpen(0)"};
const Calls kStart = {"midiInPrepareHeader", "midiInAddBuffer", "midiInStart"};
const Calls kProbe = {"midiOutPrepareHeader", "midiOutLongMsg(22)", "midiOutUnprepareHeader", "AwaitChange(100)"};
const Calls kStop = {"midiInStop", "midiInReset"};
const Calls kCloseOut = {"midiOutClose"};
const Calls kCloseIn = {"midiInUnprepareHeader", "midiInClose"};
// A header still queued (its start was refused) is freed only by the reset
// between the first refused close and the next.
const Calls kCloseQueuedIn = {"midiInUnprepareHeader", "midiInClose", "midiInReset", "Sleep(10)", "midiInClose"};

struct PairCase {
  const char* description;
  Injections inject;
  Calls calls;
  int result;
};

class PairCalls : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(AllocPacketBuffer(), 1);
    backend_->SetPieceSize(4);
    backend_->AddPort("Pyrlen");
    backend_->AttachPeer("Pyrlen", [this](std::span<const std::uint8_t> message) {
      std::vector<ScriptedReply> out;
      for (auto& r : controller_.OnMessage(message)) out.push_back({std::move(r.bytes), r.delay});
      return out;
    });
  }
  void Inject(const Injections& inject) {
    for (const auto& [operation, result] : inject) backend_->InjectResult(operation, result);
  }

  std::shared_ptr<ScriptedBackend> backend_ = std::make_shared<ScriptedBackend>();
  pyrlen::midi::ScopedBackend scoped_{backend_};
  pyrlen::test::SteppedService stepped_{*backend_};
  pyrlen::sim::Controller controller_;
};

TEST_F(PairCalls, TheSearchOpensProbesAndClosesThePair) {
  const std::vector<PairCase> cases = {
      {"the pair answers", {}, Join({kEnumerate, kOpen, kStart, kProbe, kStop, kCloseOut, kCloseIn}), 1},
      {"input refused", {{"midiInOpen", MMSYSERR_ALLOCATED}}, Join({kEnumerate, {"midiInOpen(0)"}}), 0},
      {"output refused", {{"midiOutOpen", MMSYSERR_ALLOCATED}}, Join({kEnumerate, kOpen, kCloseIn}), 0},
      {"header not prepared", {{"midiInPrepareHeader", MMSYSERR_ERROR}},
       Join({kEnumerate, kOpen, {"midiInPrepareHeader"}, kCloseOut, kCloseIn}), 0},
      {"header not queued", {{"midiInAddBuffer", MMSYSERR_ERROR}},
       Join({kEnumerate, kOpen, {"midiInPrepareHeader", "midiInAddBuffer"}, kCloseOut, kCloseIn}), 0},
      {"input not started", {{"midiInStart", MMSYSERR_ERROR}},
       Join({kEnumerate, kOpen, kStart, kCloseOut, kCloseQueuedIn}), 0},
      {"the stop refused once: closing the input stops it again", {{"midiInStop", MMSYSERR_ERROR}},
       Join({kEnumerate, kOpen, kStart, kProbe, {"midiInStop"}, kCloseOut, kStop, kCloseIn}), 1},
      {"the input's close refused twice", {{"midiInClose", MIDIERR_STILLPLAYING}, {"midiInClose", MIDIERR_STILLPLAYING}},
       Join({kEnumerate, kOpen, kStart, kProbe, kStop, kCloseOut,
             {"midiInUnprepareHeader", "midiInClose", "midiInReset", "Sleep(10)", "midiInClose", "midiInReset",
              "Sleep(10)", "midiInClose"}}),
       1},
  };
  for (const PairCase& c : cases) {
    SCOPED_TRACE(c.description);
    CMidiTrans trans;
    backend_->ClearLog();
    Inject(c.inject);
    EXPECT_EQ(trans.FindDevice(), c.result);
    EXPECT_THAT(backend_->Log(), ElementsAreArray(c.calls));
    EXPECT_EQ(g_pMidiDevice->m_nInState, IN_CLOSED);
    EXPECT_EQ(g_pMidiDevice->m_nOutState, OUT_CLOSED);
  }
}

TEST_F(PairCalls, AnUpdateOpensThePairAndClosesIt) {
  const std::vector<PairCase> cases = {
      {"opened and closed", {}, Join({kOpen, kStart, kStop, kCloseOut, kCloseIn}), 1},
      {"input refused", {{"midiInOpen", MMSYSERR_ALLOCATED}}, {"midiInOpen(0)"}, 0},
      {"output refused", {{"midiOutOpen", MMSYSERR_ALLOCATED}}, Join({kOpen, kCloseIn}), 0},
      {"header not prepared", {{"midiInPrepareHeader", MMSYSERR_ERROR}},
       Join({kOpen, {"midiInPrepareHeader"}, kCloseOut, kCloseIn}), 0},
      {"header not queued", {{"midiInAddBuffer", MMSYSERR_ERROR}},
       Join({kOpen, {"midiInPrepareHeader", "midiInAddBuffer"}, kCloseOut, kCloseIn}), 0},
      {"input not started", {{"midiInStart", MMSYSERR_ERROR}}, Join({kOpen, kStart, kCloseOut, kCloseQueuedIn}), 0},
      {"the stop refused once: closing the input stops it again", {{"midiInStop", MMSYSERR_ERROR}},
       Join({kOpen, kStart, {"midiInStop"}, kCloseOut, kStop, kCloseIn}), 1},
      {"the input's close refused twice", {{"midiInClose", MIDIERR_STILLPLAYING}, {"midiInClose", MIDIERR_STILLPLAYING}},
       Join({kOpen, kStart, kStop, kCloseOut,
             {"midiInUnprepareHeader", "midiInClose", "midiInReset", "Sleep(10)", "midiInClose", "midiInReset",
              "Sleep(10)", "midiInClose"}}),
       1},
  };
  for (const PairCase& c : cases) {
    SCOPED_TRACE(c.description);
    CMidiTrans trans;
    ASSERT_EQ(trans.FindDevice(), 1);
    backend_->ClearLog();
    Inject(c.inject);
    const int opened = trans.OpenDevice();
    EXPECT_EQ(opened, c.result);
    if (opened) {
      EXPECT_EQ(trans.CloseDevice(), 1);
    }
    EXPECT_THAT(backend_->Log(), ElementsAreArray(c.calls));
    EXPECT_EQ(g_pMidiDevice->m_nInState, IN_CLOSED);
    EXPECT_EQ(g_pMidiDevice->m_nOutState, OUT_CLOSED);
  }
}

}  // namespace
