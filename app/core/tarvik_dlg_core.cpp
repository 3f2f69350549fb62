#include "app/core/tarvik_dlg_core.h"

#include <cstdio>
#include <utility>

#include "app/core/image_file_name.h"

// The update procedure's view of the dialog: the progress bar and the boxes.
class CTarvikDlgCore::CFaceUpdateView final : public CUpdateView {
 public:
  explicit CFaceUpdateView(CTarvikDlgCore& core) : m_core(core) {}

  void SetProgressRange(std::uint32_t count) override { m_core.m_face.SetProgressRange(count); }
  void SetProgressPos(std::uint32_t pos) override { m_core.m_face.SetProgressPos(pos); }
  std::uint32_t GetProgressPos() override { return m_core.m_face.GetProgressPos(); }
  void ShowMessage(const char* text) override { m_core.ShowBox(text); }
  // A controller whose port another program holds cannot be reached, and on
  // Windows another program that shares the port may have disturbed the
  // transfer: the box says so on a second line, after the usual text.
  void ShowFailure(const char* text, const CUpdateReport& report) override {
    std::string box = text;
    if (report.m_eFault == StepFault::PortInUse) box += std::string("\n") + MSG_PORT_IN_USE;
    if (const std::string other = OtherSenderNote(report); !other.empty()) box += "\n" + other;
    if (const std::string note = m_core.m_face.FailureNote(report); !note.empty()) box += "\n\n" + note;
    m_core.ShowBox(box);
  }
  // The user decides: "No" ends the command with nothing sent and no further box.
  bool GoOnWithLowBattery(double percent) override {
    if (m_core.m_stop.Requested() != 0) return false;
    char text[512];
    std::snprintf(text, sizeof text, MSG_LOW_BATTERY_QUESTION_FORMAT, static_cast<int>(percent));
    return m_core.m_face.AskYesNo(text);
  }

 private:
  CTarvikDlgCore& m_core;
};

CTarvikDlgCore::CTarvikDlgCore(CDlgFace& face) : m_face(face) {}

CTarvikDlgCore::~CTarvikDlgCore() {
  m_pImage.reset();
  m_nImageLen = 0;
}

void CTarvikDlgCore::OnBnClickedBrowse() {
  if (const std::optional<std::string> path = m_face.ChooseImageFile()) LoadFirmware(*path);
}

void CTarvikDlgCore::LoadFirmware(const std::string& path) {
  LoadFirmwareFile(ApplyDefaultExtension(path), m_pImage, m_nImageLen, *this);
}

bool CTarvikDlgCore::LoadChosenElsewhere(const std::string& path) {
  if (m_bBusy) return false;
  LoadFirmware(FullPath(path));
  return true;
}

CUpdateDone CTarvikDlgCore::OnBnClickedUpdate() {
  m_bBusy = true;
  m_bEndedFromWithin = false;
  m_face.BeginBusy();
  CFaceUpdateView view(*this);
  CUpdateReport report = RunUpdateCommand(m_trans, view, m_pImage.get(), m_nImageLen);
  if (!m_bEndedFromWithin) {
    if (report.m_eOutcome == UpdateOutcome::Interrupted) LeaveStopLine(report, StopLine(report));
    // The controller holds this image now: an older stop is no longer true.
    if (report.m_eOutcome == UpdateOutcome::Success && m_pLastStopLog != nullptr) m_pLastStopLog->Clear();
    m_face.EndBusy();
  }
  m_bBusy = false;
  const CDialogDecision next = DecideAfterUpdate(report, m_stop.Requested());
  return {std::move(report), next};
}

void CTarvikDlgCore::EndForSessionFromWithin() {
  m_stop.Request(STOP_SESSION_END);
  if (!m_bBusy || m_bEndedFromWithin) return;
  m_bEndedFromWithin = true;
  // Nothing else is dispatched from here on: the face stops pumping.
  m_face.EndBusy();
  const CUpdateReport report = EndUpdateFromWithin();
  std::string line = StopLine(report);
  if (report.m_eOutcome == UpdateOutcome::Success) {
    line = "pyrlen-updater: the session ended after the controller accepted the image; power cycle it to complete "
           "the update";
  } else if (report.m_eOutcome == UpdateOutcome::Unconfirmed) {
    line = "pyrlen-updater: the session ended after the controller accepted the image, but packet " +
           std::to_string(report.m_nResentPacket) +
           " had been sent again after silence, so it cannot be confirmed: update it again before you power-cycle it";
  }
  if (report.m_eOutcome == UpdateOutcome::Success) {
    m_face.LeaveLine(line);
    if (m_pLastStopLog != nullptr) m_pLastStopLog->Clear();
  } else {
    LeaveStopLine(report, line);
  }
}

void CTarvikDlgCore::LeaveStopLine(const CUpdateReport& report, const std::string& line) {
  m_face.LeaveLine(line);
  // A stop before the first packet left the controller as it was: nothing to
  // warn about at the next start, and an older stop stays true.
  if (m_pLastStopLog == nullptr || report.m_nPacket == 0) return;
  m_pLastStopLog->Write(FormatLastStop({report.m_nPacket, report.m_nPackets, line}));
}

void CTarvikDlgCore::ShowLastStop() {
  if (m_pLastStopLog == nullptr || m_stop.Requested() != 0) return;
  const std::optional<std::string> entry = m_pLastStopLog->Read();
  if (!entry) return;
  // An entry that cannot be read back is dropped too, so that it is not
  // looked at at every start.
  if (const std::optional<CLastStop> stop = ParseLastStop(*entry)) ShowBox(LastStopBoxText(*stop));
  m_pLastStopLog->Clear();
}

void CTarvikDlgCore::SetPathText(const std::string& path) { m_face.SetPathText(path); }

void CTarvikDlgCore::ShowMessage(const std::string& text) { ShowBox(text); }

void CTarvikDlgCore::ShowBox(const std::string& text) {
  if (m_stop.Requested() != 0) return;
  m_face.ShowOkBox(text);
}

std::string StopLine(const CUpdateReport& report) { return InterruptedUpdateLine(report); }
