// The port tables and the control of the input and output port, over the
// scripted service: results, states and the exact sequence of service calls.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <span>
#include <string>
#include <vector>

#include "midi/close_retry.h"
#include "platform/clock.h"
#include "tests/support/stepped_clock.h"
#include "tests/unit/midi/port_layer_fixture.h"

namespace pyrlen::midi::test {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// The calls of n refused closes: close, then reset, sleep and close again.
std::vector<std::string> CloseSequence(const std::string& close, const std::string& reset, int closes) {
  std::vector<std::string> calls{close};
  for (int i = 1; i < closes; ++i) {
    calls.push_back(reset);
    calls.push_back("Sleep(10)");
    calls.push_back(close);
  }
  return calls;
}

// The names of a table's entries, in order; each entry's id is its place.
std::vector<std::string> Names(std::span<const MIDI_PORT_ENTRY> ports) {
  std::vector<std::string> names;
  for (std::size_t i = 0; i < ports.size(); ++i) {
    EXPECT_EQ(ports[i].nId, static_cast<std::int32_t>(i)) << ports[i].strName;
    names.push_back(ports[i].strName);
  }
  return names;
}

std::vector<std::string> Concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

class PortTableTest : public PortLayerTest {};

TEST_F(PortTableTest, AcquireTwiceSharesOneObjectAndAllocatesBuffersOnce) {
  CMidiDevice* first = AcquireMidiDevice();
  unsigned char* chunk = g_pInChunk;
  unsigned char* assembly = g_pInAssembly;
  CMidiDevice* second = AcquireMidiDevice();

  EXPECT_NE(first, nullptr);
  EXPECT_EQ(first, second);
  EXPECT_EQ(g_pMidiDevice, first);
  EXPECT_EQ(g_nTransCount, 2);
  EXPECT_NE(chunk, nullptr);
  EXPECT_NE(assembly, nullptr);
  EXPECT_EQ(g_pInChunk, chunk);
  EXPECT_EQ(g_pInAssembly, assembly);

  ReleaseMidiDevice();
  EXPECT_EQ(g_pMidiDevice, first) << "one user is left";
  ReleaseMidiDevice();
  EXPECT_EQ(g_nTransCount, 0);
  EXPECT_EQ(g_pMidiDevice, nullptr);
  EXPECT_EQ(g_pInChunk, nullptr);
  EXPECT_EQ(g_pInAssembly, nullptr);
  EXPECT_THAT(backend_->Log(), IsEmpty()) << "neither acquiring nor releasing touches a port";
}

TEST_F(PortTableTest, NewObjectHasEmptyTablesAndClosedPorts) {
  CMidiDevice& device = Device();
  EXPECT_THAT(device.InPorts(), IsEmpty());
  EXPECT_THAT(device.OutPorts(), IsEmpty());
  EXPECT_EQ(device.m_nInState, IN_CLOSED);
  EXPECT_EQ(device.m_nOutState, OUT_CLOSED);
}

TEST_F(PortTableTest, EnumDevicesFillsThreeInputsAndTwoOutputs) {
  for (const char* name : {"In A", "In B", "In C"}) backend_->AddInputPort(name);
  for (const char* name : {"Out A", "Out B"}) backend_->AddOutputPort(name);
  CMidiDevice& device = Device();

  device.EnumDevices();

  EXPECT_THAT(Names(device.InPorts()), ElementsAre("In A", "In B", "In C"));
  EXPECT_THAT(Names(device.OutPorts()), ElementsAre("Out A", "Out B"));
  EXPECT_THAT(backend_->Log(),
              ElementsAre("midiInGetNumDevs", "midiOutGetNumDevs", "midiInGetDevCapsA(0)", "midiInGetDevCapsA(1)",
                          "midiInGetDevCapsA(2)", "midiOutGetDevCapsA(0)", "midiOutGetDevCapsA(1)"));
}

TEST_F(PortTableTest, EnumDevicesWithNoPortsLeftListsNone) {
  backend_->AddPort("stale");
  CMidiDevice& device = Device();
  device.EnumDevices();
  ASSERT_THAT(Names(device.InPorts()), ElementsAre("stale"));
  backend_->RemovePort("stale");

  device.EnumDevices();

  EXPECT_THAT(device.InPorts(), IsEmpty());
  EXPECT_THAT(device.OutPorts(), IsEmpty());
}

TEST_F(PortTableTest, TablesHoldTheFirst64PortsAndIgnoreTheRest) {
  for (int i = 0; i < 70; ++i) backend_->AddInputPort("in " + std::to_string(i));
  for (int i = 0; i < 65; ++i) backend_->AddOutputPort("out " + std::to_string(i));
  CMidiDevice& device = Device();

  device.EnumDevices();

  ASSERT_EQ(Names(device.InPorts()).size(), 64u);
  ASSERT_EQ(Names(device.OutPorts()).size(), 64u);
  EXPECT_EQ(device.InPorts()[63].strName, "in 63");
  EXPECT_EQ(device.OutPorts()[63].strName, "out 63");
  const auto log = backend_->Log();
  EXPECT_EQ(std::count(log.begin(), log.end(), "midiInGetDevCapsA(63)"), 1);
  EXPECT_EQ(std::count(log.begin(), log.end(), "midiInGetDevCapsA(64)"), 0) << "ports past the table are not asked";
  EXPECT_EQ(log.size(), 2u + 64u + 64u);
}

TEST_F(PortTableTest, PortWhoseNameCannotBeLearntNeverPairs) {
  backend_->AddPort("Pyrlen P61");
  backend_->InjectResult("midiInGetDevCapsA", MMSYSERR_ERROR);
  backend_->InjectResult("midiOutGetDevCapsA", MMSYSERR_ERROR);
  CMidiDevice& device = Device();

  device.EnumDevices();

  EXPECT_THAT(Names(device.InPorts()), ElementsAre("<unknown input 0>"));
  EXPECT_THAT(Names(device.OutPorts()), ElementsAre("<unknown output 0>"));
}

TEST_F(PortTableTest, LongNamesAreCutTo31Characters) {
  backend_->AddPort("Pyrlen Series Controller With A Long Name");
  CMidiDevice& device = Device();
  device.EnumDevices();
  EXPECT_THAT(Names(device.InPorts()), ElementsAre("Pyrlen Series Controller With A"));
  EXPECT_THAT(Names(device.OutPorts()), ElementsAre("Pyrlen Series Controller With A"));
}

TEST_F(PortTableTest, EnumDevicesClosesTheInputPortFirstThenTheOutputPort) {
  backend_->AddPort("A");
  CMidiDevice& device = Device();
  device.EnumDevices();
  ASSERT_EQ(OpenInputPort(device, 0), MMSYSERR_NOERROR);
  ASSERT_EQ(OpenOutputPort(device, 0), MMSYSERR_NOERROR);
  backend_->ClearLog();

  device.EnumDevices();

  EXPECT_EQ(device.m_nInState, IN_CLOSED);
  EXPECT_EQ(device.m_nOutState, OUT_CLOSED);
  EXPECT_THAT(backend_->Log(),
              ElementsAre("midiInUnprepareHeader", "midiInClose", "midiOutClose", "midiInGetNumDevs",
                          "midiOutGetNumDevs", "midiInGetDevCapsA(0)", "midiOutGetDevCapsA(0)"));
}

TEST_F(PortTableTest, PortIdOpensThePortListedAtTheLastEnumerationEvenAfterTheOrderChanged) {
  backend_->AddPort("A");
  backend_->AddPort("B");
  CMidiDevice& device = Device();
  device.EnumDevices();
  ASSERT_THAT(Names(device.OutPorts()), ElementsAre("A", "B"));
  // The service's own order changes: B first, A second.
  backend_->RemovePort("A");
  backend_->AddPort("A");

  ASSERT_EQ(OpenOutputPort(device, 0), MMSYSERR_NOERROR);
  const Bytes probe{0xF0, 0x01, 0xF7};
  EXPECT_EQ(device.SendSysEx(probe.data(), 3), 1);

  EXPECT_THAT(backend_->Sent("A"), ElementsAre(probe));
  EXPECT_THAT(backend_->Sent("B"), IsEmpty());
}

// ---- CloseInput ----

struct CloseInputCase {
  const char* description;
  int state;  // IN_OPEN or IN_STARTED when the call is made
  std::vector<std::pair<std::string, MMRESULT>> inject;
  std::vector<std::string> calls;
  int result;
  int state_after;
  bool handle_kept;
  std::vector<std::string> shown;
};

void PrintTo(const CloseInputCase& c, std::ostream* os) { *os << c.description; }

class CloseInputTest : public PortLayerTest, public ::testing::WithParamInterface<CloseInputCase> {};

TEST_P(CloseInputTest, Sequence) {
  const CloseInputCase& c = GetParam();
  SCOPED_TRACE(c.description);
  backend_->AddPort("A");
  CMidiDevice& device = Device();
  device.EnumDevices();
  ASSERT_EQ(OpenInputPort(device, 0), MMSYSERR_NOERROR);
  if (c.state == IN_STARTED) {
    ASSERT_EQ(device.StartInput(), 1);
  }
  const HMIDIIN handle = g_hInPort;
  backend_->ClearLog();
  for (const auto& [operation, result] : c.inject) backend_->InjectResult(operation, result);

  EXPECT_EQ(device.CloseInput(), c.result);

  EXPECT_THAT(backend_->Log(), ElementsAreArray(c.calls));
  EXPECT_EQ(device.m_nInState, c.state_after);
  EXPECT_EQ(g_hInPort.load(), c.handle_kept ? handle : nullptr);
  EXPECT_THAT(shown_.Texts(), ElementsAreArray(c.shown));
}

std::vector<std::pair<std::string, MMRESULT>> Times(const std::string& operation, MMRESULT result, int n) {
  return std::vector<std::pair<std::string, MMRESULT>>(n, {operation, result});
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CloseInputTest,
    ::testing::Values(
        CloseInputCase{"started port: stop, reset, unprepare and close in one call", IN_STARTED, {},
                       {"midiInStop", "midiInReset", "midiInUnprepareHeader", "midiInClose"}, 1, IN_CLOSED, false,
                       {}},
        CloseInputCase{"open port closes at once", IN_OPEN, {}, {"midiInUnprepareHeader", "midiInClose"}, 1,
                       IN_CLOSED, false, {}},
        CloseInputCase{"three closes answer 65, the fourth 0: three resets with a 10 ms sleep each", IN_OPEN,
                       Times("midiInClose", MIDIERR_STILLPLAYING, 3),
                       Concat({"midiInUnprepareHeader"}, CloseSequence("midiInClose", "midiInReset", 4)), 1,
                       IN_CLOSED, false, {}},
        CloseInputCase{"twelve closes answer 65: 12 closes, 11 resets, 11 sleeps, the port stays open", IN_OPEN,
                       Times("midiInClose", MIDIERR_STILLPLAYING, 12),
                       Concat({"midiInUnprepareHeader"}, CloseSequence("midiInClose", "midiInReset", 12)), 0,
                       IN_OPEN, true, {"midiInClose failed"}},
        CloseInputCase{"a close that answers another error counts as closed", IN_OPEN,
                       {{"midiInClose", MMSYSERR_ERROR}}, {"midiInUnprepareHeader", "midiInClose"}, 1, IN_CLOSED,
                       false, {}},
        CloseInputCase{"a failed unprepare is shown and the port still closes", IN_OPEN,
                       {{"midiInUnprepareHeader", MMSYSERR_INVALPARAM}}, {"midiInUnprepareHeader", "midiInClose"}, 1,
                       IN_CLOSED, false, {"midiInUnprepareHeader failed"}},
        CloseInputCase{"a failed stop ends the close, the port stays started", IN_STARTED,
                       {{"midiInStop", MMSYSERR_ERROR}}, {"midiInStop"}, 0, IN_STARTED, true, {}},
        CloseInputCase{"a failed reset ends the close, the port stays started", IN_STARTED,
                       {{"midiInReset", MMSYSERR_ERROR}}, {"midiInStop", "midiInReset"}, 0, IN_STARTED, true, {}}),
    [](const auto& param) { return "Case" + std::to_string(param.index); });

// After "midiInClose failed" the port is still open in the service and may
// record into the header's buffer: the last release must not free it.
TEST_F(PortTableTest, BuffersOutliveAnInputPortWhoseCloseWasRefused) {
  backend_->AddPort("A");
  CMidiDevice& device = Device();
  device.EnumDevices();
  ASSERT_EQ(OpenInputPort(device, 0), MMSYSERR_NOERROR);
  ASSERT_EQ(device.StartInput(), 1);
  backend_->InjectResult("midiInClose", MIDIERR_STILLPLAYING, 12);
  ASSERT_EQ(device.CloseInput(), 0);
  ASSERT_THAT(shown_.Texts(), ElementsAre("midiInClose failed"));
  // The port records again, as a port that would not close may (with the
  // stopping flag clear, the service fills headers).
  g_bInStopping = 0;
  ASSERT_EQ(midiInPrepareHeader(g_hInPort, &g_inHeader, sizeof(MIDIHDR)), MMSYSERR_NOERROR);
  ASSERT_EQ(midiInAddBuffer(g_hInPort, &g_inHeader, sizeof(MIDIHDR)), MMSYSERR_NOERROR);
  ASSERT_EQ(midiInStart(g_hInPort), MMSYSERR_NOERROR);
  unsigned char* const chunk = g_pInChunk;

  ReleaseMidiDevice();  // the last user
  device_ = nullptr;
  EXPECT_EQ(g_pInChunk, chunk);
  EXPECT_NE(g_pInAssembly, nullptr);
  backend_->DeliverInput("A", {0xF0, 0x11, 0x22});
  ASSERT_TRUE(backend_->WaitUntilDelivered(std::chrono::seconds(5)));
  ASSERT_TRUE(pyrlen::midi::WaitForDeliveryIdle(std::chrono::seconds(5)));
  EXPECT_EQ(chunk[0], 0xF0) << "the service records into the kept buffer";

  // The next user takes the object over; once the port is closed, the last
  // release frees everything.
  CMidiDevice* again = AcquireMidiDevice();
  EXPECT_EQ(again, &device);
  EXPECT_EQ(again->CloseInput(), 1);
  EXPECT_EQ(again->m_nInState, IN_CLOSED);
  ReleaseMidiDevice();
  EXPECT_EQ(g_pInChunk, nullptr);
  EXPECT_EQ(g_pMidiDevice, nullptr);
}

// An open never goes on over a close that was refused: the old port still
// holds the input header (on Windows, all of them), and opening another one
// would queue it with two ports at once, so that the old port could never be
// closed. The open says so, its answer is the close's, and the old port stays
// as it was. The same for output: a port that would not close keeps its handle.
TEST_F(PortTableTest, AnOpenStopsWhenTheCloseBeforeItWasRefused) {
  backend_->AddPort("A");
  backend_->AddPort("B");
  CMidiDevice& device = Device();
  device.EnumDevices();
  ASSERT_EQ(OpenInputPort(device, 0), MMSYSERR_NOERROR);
  ASSERT_EQ(device.StartInput(), 1);
  ASSERT_EQ(OpenOutputPort(device, 0), MMSYSERR_NOERROR);
  const HMIDIIN hIn = g_hInPort;
  const HMIDIOUT hOut = g_hOutPort;
  backend_->InjectResult("midiInClose", MIDIERR_STILLPLAYING, CLOSE_ATTEMPTS);
  backend_->InjectResult("midiOutClose", MMSYSERR_ERROR, CLOSE_ATTEMPTS);
  backend_->ClearLog();

  EXPECT_EQ(OpenInputPort(device, 1), MIDIERR_STILLPLAYING);
  EXPECT_EQ(OpenOutputPort(device, 1), MIDIERR_STILLPLAYING);

  const std::vector<std::string> log = backend_->Log();
  EXPECT_EQ(std::count(log.begin(), log.end(), "midiInOpen(1)"), 0);
  EXPECT_EQ(std::count(log.begin(), log.end(), "midiOutOpen(1)"), 0);
  EXPECT_EQ(device.m_nInState, IN_OPEN);
  EXPECT_EQ(g_hInPort.load(), hIn);
  EXPECT_EQ(device.m_nOutState, OUT_OPEN);
  EXPECT_EQ(g_hOutPort, hOut);
  EXPECT_THAT(shown_.Texts(),
              ElementsAre("midiInClose failed", "midiInOpen not tried: the input port before it is still open",
                          "midiOutOpen not tried: the output port before it is still open"));
}

TEST_F(PortTableTest, CloseInputOnAClosedPortReturns1AndCallsNothing) {
  EXPECT_EQ(Device().CloseInput(), 1);
  EXPECT_THAT(backend_->Log(), IsEmpty());
}

TEST_F(PortTableTest, StoppingSetsTheFlagBeforeStopAndKeepsItAcrossClose) {
  backend_->AddPort("A");
  CMidiDevice& device = Device();
  device.EnumDevices();
  ASSERT_EQ(OpenInputPort(device, 0), MMSYSERR_NOERROR);
  ASSERT_EQ(device.StartInput(), 1);
  EXPECT_EQ(g_bInStopping.load(), 0);
  backend_->InjectResult("midiInStop", MMSYSERR_ERROR);

  EXPECT_EQ(device.CloseInput(), 0);
  EXPECT_EQ(g_bInStopping.load(), 1) << "set before the stop that failed";
  EXPECT_EQ(device.CloseInput(), 1);
  EXPECT_EQ(g_bInStopping.load(), 1) << "cleared only by a successful start";
}

TEST_F(PortTableTest, CloseInputAfterAStartThatFailedUnqueuesTheHeaderThroughResets) {
  backend_->AddPort("A");
  CMidiDevice& device = Device();
  device.EnumDevices();
  ASSERT_EQ(OpenInputPort(device, 0), MMSYSERR_NOERROR);
  backend_->InjectResult("midiInStart", MMSYSERR_ERROR);
  ASSERT_EQ(device.StartInput(), 0);
  backend_->ClearLog();

  EXPECT_EQ(device.CloseInput(), 1);

  // The header is still queued: the unprepare fails with its message, the
  // first close is refused, and the reset between the closes frees the header.
  EXPECT_THAT(backend_->Log(), ElementsAre("midiInUnprepareHeader", "midiInClose", "midiInReset", "Sleep(10)",
                                           "midiInClose"));
  EXPECT_THAT(shown_.Texts(), ElementsAre("midiInUnprepareHeader failed"));
  EXPECT_EQ(device.m_nInState, IN_CLOSED);
}

// ---- CloseOutput ----

struct CloseOutputCase {
  const char* description;
  int refused;  // closes that answer an error before one answers 0
  std::vector<std::string> calls;
  int result;
  int state_after;
};

void PrintTo(const CloseOutputCase& c, std::ostream* os) { *os << c.description; }

class CloseOutputTest : public PortLayerTest, public ::testing::WithParamInterface<CloseOutputCase> {};

TEST_P(CloseOutputTest, Sequence) {
  const CloseOutputCase& c = GetParam();
  SCOPED_TRACE(c.description);
  backend_->AddPort("A");
  CMidiDevice& device = Device();
  device.EnumDevices();
  ASSERT_EQ(OpenOutputPort(device, 0), MMSYSERR_NOERROR);
  const HMIDIOUT handle = g_hOutPort;
  backend_->ClearLog();
  backend_->InjectResult("midiOutClose", MMSYSERR_ERROR, c.refused);

  EXPECT_EQ(device.CloseOutput(), c.result);

  EXPECT_THAT(backend_->Log(), ElementsAreArray(c.calls));
  EXPECT_EQ(device.m_nOutState, c.state_after);
  EXPECT_EQ(g_hOutPort, c.state_after == OUT_OPEN ? handle : nullptr);
  EXPECT_THAT(shown_.Texts(), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CloseOutputTest,
    ::testing::Values(
        CloseOutputCase{"closes at once", 0, {"midiOutClose"}, 1, OUT_CLOSED},
        CloseOutputCase{"two refused closes, then closed", 2, CloseSequence("midiOutClose", "midiOutReset", 3), 1,
                        OUT_CLOSED},
        CloseOutputCase{"twelve refused closes: 12 closes, 11 resets, 11 sleeps, nothing shown", 12,
                        CloseSequence("midiOutClose", "midiOutReset", 12), 0, OUT_OPEN}),
    [](const auto& param) { return "Case" + std::to_string(param.index); });

TEST_F(PortTableTest, CloseOutputOnAClosedPortReturns1AndCallsNothing) {
  EXPECT_EQ(Device().CloseOutput(), 1);
  EXPECT_THAT(backend_->Log(), IsEmpty());
}

// ---- StartInput and StopInput ----

struct StartInputCase {
  const char* description;
  const char* failing;  // the operation that fails, or nullptr
  std::vector<std::string> calls;
  int result;
  int state_after;
};

void PrintTo(const StartInputCase& c, std::ostream* os) { *os << c.description; }

class StartInputTest : public PortLayerTest, public ::testing::WithParamInterface<StartInputCase> {};

TEST_P(StartInputTest, Sequence) {
  const StartInputCase& c = GetParam();
  SCOPED_TRACE(c.description);
  backend_->AddPort("A");
  CMidiDevice& device = Device();
  device.EnumDevices();
  ASSERT_EQ(OpenInputPort(device, 0), MMSYSERR_NOERROR);
  g_bInStopping = 1;
  backend_->ClearLog();
  if (c.failing != nullptr) backend_->InjectResult(c.failing, MMSYSERR_ERROR);

  EXPECT_EQ(device.StartInput(), c.result);

  EXPECT_THAT(backend_->Log(), ElementsAreArray(c.calls));
  EXPECT_EQ(device.m_nInState, c.state_after);
  EXPECT_EQ(g_bInStopping.load(), c.result == 1 ? 0 : 1);
  EXPECT_EQ(g_inHeader.lpData, reinterpret_cast<char*>(g_pInChunk));
  EXPECT_EQ(g_inHeader.dwBufferLength, 4u) << "4 bytes, not the 1100 allocated";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StartInputTest,
    ::testing::Values(StartInputCase{"prepares, queues and starts", nullptr,
                                     {"midiInPrepareHeader", "midiInAddBuffer", "midiInStart"}, 1, IN_STARTED},
                      StartInputCase{"failed prepare", "midiInPrepareHeader", {"midiInPrepareHeader"}, 0, IN_OPEN},
                      StartInputCase{"failed queue", "midiInAddBuffer", {"midiInPrepareHeader", "midiInAddBuffer"}, 0,
                                     IN_OPEN},
                      StartInputCase{"failed start", "midiInStart",
                                     {"midiInPrepareHeader", "midiInAddBuffer", "midiInStart"}, 0, IN_OPEN}),
    [](const auto& param) { return "Case" + std::to_string(param.index); });

TEST_F(PortTableTest, StartInputOnAClosedOrStartedPortReturns0AndCallsNothing) {
  backend_->AddPort("A");
  CMidiDevice& device = Device();
  device.EnumDevices();
  backend_->ClearLog();
  EXPECT_EQ(device.StartInput(), 0) << "closed";
  ASSERT_EQ(OpenInputPort(device, 0), MMSYSERR_NOERROR);
  ASSERT_EQ(device.StartInput(), 1);
  backend_->ClearLog();
  EXPECT_EQ(device.StartInput(), 0) << "started";
  EXPECT_THAT(backend_->Log(), IsEmpty());
}

struct StopInputCase {
  const char* description;
  const char* failing;
  std::vector<std::string> calls;
  int result;
  int state_after;
};

void PrintTo(const StopInputCase& c, std::ostream* os) { *os << c.description; }

class StopInputTest : public PortLayerTest, public ::testing::WithParamInterface<StopInputCase> {};

TEST_P(StopInputTest, Sequence) {
  const StopInputCase& c = GetParam();
  SCOPED_TRACE(c.description);
  backend_->AddPort("A");
  CMidiDevice& device = Device();
  device.EnumDevices();
  ASSERT_EQ(OpenInputPort(device, 0), MMSYSERR_NOERROR);
  ASSERT_EQ(device.StartInput(), 1);
  backend_->ClearLog();
  if (c.failing != nullptr) backend_->InjectResult(c.failing, MMSYSERR_ERROR);

  EXPECT_EQ(device.StopInput(), c.result);

  EXPECT_THAT(backend_->Log(), ElementsAreArray(c.calls));
  EXPECT_EQ(device.m_nInState, c.state_after);
  EXPECT_EQ(g_bInStopping.load(), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StopInputTest,
    ::testing::Values(StopInputCase{"stops and resets", nullptr, {"midiInStop", "midiInReset"}, 1, IN_OPEN},
                      StopInputCase{"failed stop", "midiInStop", {"midiInStop"}, 0, IN_STARTED},
                      StopInputCase{"failed reset", "midiInReset", {"midiInStop", "midiInReset"}, 0, IN_STARTED}),
    [](const auto& param) { return "Case" + std::to_string(param.index); });

TEST_F(PortTableTest, StopInputOnAClosedOrOpenPortReturns1AndCallsNothing) {
  backend_->AddPort("A");
  CMidiDevice& device = Device();
  device.EnumDevices();
  backend_->ClearLog();
  EXPECT_EQ(device.StopInput(), 1) << "closed";
  ASSERT_EQ(OpenInputPort(device, 0), MMSYSERR_NOERROR);
  backend_->ClearLog();
  EXPECT_EQ(device.StopInput(), 1) << "open";
  EXPECT_THAT(backend_->Log(), IsEmpty());
}

// ---- SendSysEx ----

class SendSysExTest : public PortLayerTest {
 protected:
  void OpenOutput() {
    backend_->AddPort("A");
    Device().EnumDevices();
    ASSERT_EQ(OpenOutputPort(Device(), 0), MMSYSERR_NOERROR);
    backend_->ClearLog();
  }
  // The 22-byte probe of the message tables.
  const Bytes probe_{0xF0, 0x00, 0x20, 0x2B, 0x4D, 0x49, 0x44, 0x49, 0x7F, 0x01, 0x00,
                     0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xF7};
};

TEST_F(SendSysExTest, ClosedOutputOrNullDataReturns0AndCallsNothing) {
  EXPECT_EQ(Device().SendSysEx(probe_.data(), 22), 0) << "closed";
  OpenOutput();
  EXPECT_EQ(Device().SendSysEx(nullptr, 22), 0) << "null data";
  EXPECT_THAT(backend_->Log(), IsEmpty());
}

TEST_F(SendSysExTest, SendsTheWholeMessage) {
  OpenOutput();
  EXPECT_EQ(Device().SendSysEx(probe_.data(), 22), 1);
  EXPECT_THAT(backend_->Log(), ElementsAre("midiOutPrepareHeader", "midiOutLongMsg(22)", "midiOutUnprepareHeader"));
  EXPECT_THAT(backend_->Sent("A"), ElementsAre(probe_));
}

TEST_F(SendSysExTest, WaitsIn10MsStepsWhileTheServiceStillSends) {
  OpenOutput();
  backend_->InjectResult("midiOutUnprepareHeader", MIDIERR_STILLPLAYING, 3);
  EXPECT_EQ(Device().SendSysEx(probe_.data(), 22), 1);
  EXPECT_THAT(backend_->Log(),
              ElementsAre("midiOutPrepareHeader", "midiOutLongMsg(22)", "midiOutUnprepareHeader", "Sleep(10)",
                          "midiOutUnprepareHeader", "Sleep(10)", "midiOutUnprepareHeader", "Sleep(10)",
                          "midiOutUnprepareHeader"));
}

// A driver that never finishes a send (hung, or its device unplugged
// mid-send) does not hold the update for ever: after a few seconds plus the
// message's time on a MIDI cable the output is reset, which hands the header
// back, it is unprepared and the send counts as failed. In haste (the console
// window closed: a few seconds left in all) the bound is a quarter of a second
// plus that time. The stepped clock makes the bound exact and costs no real
// time.
TEST_F(SendSysExTest, ASendThatNeverFinishesEndsAfterItsBoundWithAReset) {
  struct Case {
    const char* description;
    int haste;
    std::chrono::milliseconds bound;
  };
  OpenOutput();
  for (const Case c : {Case{"3000 ms + 333 ms, in 10 ms steps", 0, std::chrono::milliseconds(3340)},
                       Case{"in haste: 250 ms + 333 ms, in 10 ms steps", 1, std::chrono::milliseconds(590)}}) {
    SCOPED_TRACE(c.description);
    backend_->ClearLog();
    const std::size_t sent = backend_->Sent("A").size();
    pyrlen::test::SteppedClock clock;
    const pyrlen::platform::ScopedClock use(clock);
    g_bPortsInHaste = c.haste;
    backend_->StallSends("A", 1);
    const Bytes packet(1041, 0x00);  // a whole data packet: 333 ms on a cable
    EXPECT_EQ(Device().SendSysEx(packet.data(), 1041), 0);
    g_bPortsInHaste = 0;
    EXPECT_EQ(clock.Now(), c.bound);
    const std::vector<std::string> log = backend_->Log();
    ASSERT_GE(log.size(), 4U);
    EXPECT_THAT(std::vector<std::string>(log.end() - 3, log.end()),
                ElementsAre("midiOutUnprepareHeader", "midiOutReset", "midiOutUnprepareHeader"));
    EXPECT_EQ(backend_->Sent("A").size(), sent);
    // The port is whole again: the next message goes out.
    EXPECT_EQ(Device().SendSysEx(probe_.data(), 22), 1);
    EXPECT_EQ(backend_->Sent("A").size(), sent + 1);
    EXPECT_EQ(backend_->Sent("A").back(), probe_);
  }
  EXPECT_EQ(Device().CloseOutput(), 1);
}

// A driver that keeps the header through the resets as well: Microsoft's
// "midiOutUnprepareHeader function" has a header unprepared only once the
// driver is done with it, and the driver may still read its bytes and write
// into it. Header and bytes stay with the driver, in the port layer's storage;
// the port sends nothing more (nothing is prepared or sent, the header is
// not used again) until it has been closed, and a port opened afterwards
// sends again.
TEST_F(SendSysExTest, AHeaderTheDriverKeepsLeavesThePortUnusableUntilItHasClosed) {
  OpenOutput();
  pyrlen::test::SteppedClock clock;
  const pyrlen::platform::ScopedClock use(clock);
  backend_->StallSends("A", 1);
  // The reset after the bound and those between the unprepares do nothing.
  backend_->InjectResult("midiOutReset", MMSYSERR_NOERROR, CLOSE_ATTEMPTS);
  const Bytes packet(1041, 0x00);
  EXPECT_EQ(Device().SendSysEx(packet.data(), 1041), 0);
  EXPECT_EQ(g_hOutHeaderHeld, g_hOutPort);
  backend_->ClearLog();
  EXPECT_EQ(Device().SendSysEx(probe_.data(), 22), 0);
  EXPECT_THAT(backend_->Log(), IsEmpty()) << "the held header is not prepared or sent again";
  // The close's own reset hands the header back at last.
  EXPECT_EQ(Device().CloseOutput(), 1);
  EXPECT_EQ(g_hOutHeaderHeld, nullptr);
  ASSERT_EQ(OpenOutputPort(Device(), 0), MMSYSERR_NOERROR);
  EXPECT_EQ(Device().SendSysEx(probe_.data(), 22), 1);
  EXPECT_THAT(backend_->Sent("A"), ElementsAre(probe_));
}

struct SendFailureCase {
  const char* description;
  const char* failing;
  MMRESULT answer;
  std::vector<std::string> calls;
  int result;
};

void PrintTo(const SendFailureCase& c, std::ostream* os) { *os << c.description; }

class SendSysExFailureTest : public SendSysExTest, public ::testing::WithParamInterface<SendFailureCase> {};

TEST_P(SendSysExFailureTest, Result) {
  const SendFailureCase& c = GetParam();
  SCOPED_TRACE(c.description);
  OpenOutput();
  backend_->InjectResult(c.failing, c.answer);
  EXPECT_EQ(Device().SendSysEx(probe_.data(), 22), c.result);
  EXPECT_THAT(backend_->Log(), ElementsAreArray(c.calls));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SendSysExFailureTest,
    ::testing::Values(
        SendFailureCase{"failed prepare", "midiOutPrepareHeader", MMSYSERR_ERROR, {"midiOutPrepareHeader"}, 0},
        SendFailureCase{"failed send: the header is unprepared before it goes", "midiOutLongMsg", MMSYSERR_ERROR,
                        {"midiOutPrepareHeader", "midiOutLongMsg(22)", "midiOutUnprepareHeader"}, 0},
        SendFailureCase{"an unprepare that answers an error still means the send is over", "midiOutUnprepareHeader",
                        MMSYSERR_ERROR, {"midiOutPrepareHeader", "midiOutLongMsg(22)", "midiOutUnprepareHeader"}, 1}),
    [](const auto& param) { return "Case" + std::to_string(param.index); });

}  // namespace
}  // namespace pyrlen::midi::test
